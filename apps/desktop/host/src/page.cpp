/*
 * Serves a single built-in HTML page, for the empty path and "index.html". find gives views of
 * constant text, and file wraps it to return copies.
 */
#include "page.hpp"

namespace tr_desktop_lib::page {

namespace {

constexpr const char* kIndex =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Tallowreach</title></head>\n"
    "<body><p>The Tallowreach front end is not part of this build yet.</p></body></html>\n";

}  // namespace

bool find(const std::string& path, std::string_view& data, std::string_view& mime) {
  if (path.empty() || path == "index.html") {
    // The view points at a string literal, so it stays valid for the whole run.
    data = kIndex;
    mime = "text/html";
    return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> file(const std::string& path) {
  std::string_view data, mime;
  if (!find(path, data, mime)) return std::nullopt;
  return std::make_pair(std::string(data), std::string(mime));
}

}  // namespace tr_desktop_lib::page
