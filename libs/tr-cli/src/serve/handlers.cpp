// The handlers of `tr serve`: the token, the host check, the actions and the static files.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "serve.hpp"
#include "tr_cli/routes.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"
#include "tr_webtest/actions.hpp"

namespace tr_cli::serve {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJson = "application/json";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Visible ASCII and tabs only.
bool plain_header_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
}

bool token_matches(const AppState& state, const Headers& headers) {
  const std::string* sent = find_header(headers, kTokenHeader);
  if (!sent || !plain_header_text(*sent)) return false;
  if (sent->size() != state.token.size() || state.token.empty()) return false;
  return sodium_memcmp(sent->data(), state.token.data(), state.token.size()) == 0;
}

Reply envelope(int status, const tr_core::json::Value& body) {
  Reply r;
  r.status = status;
  r.content_type = kJson;
  r.body = tr_core::json::write(body);
  return r;
}

Reply failure(int status, const std::string& error) {
  tr_core::json::Value body = tr_core::json::Value::object();
  body["ok"] = false;
  body["error"] = tr_core::text::lossy_utf8(error);
  return envelope(status, body);
}

Reply success(tr_core::json::Value value) {
  tr_core::json::Value body = tr_core::json::Value::object();
  body["ok"] = true;
  body["value"] = std::move(value);
  return envelope(200, body);
}

Reply bare(int status) {
  Reply r;
  r.status = status;
  return r;
}

std::string_view content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes{{
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
  }};
  const std::string ext = file.extension().string();
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

// Whether `inner` is `root` or lies below it; both already resolved.
bool contained(const fs::path& root, const fs::path& inner) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == inner.end() || *r != *i) return false;
  return true;
}

// The page with the token written into every placeholder element.
std::string with_token(std::string_view page, std::string_view token) {
  const std::string filled =
      std::string(kTokenElement.substr(0, kTokenElement.size() - 2)) + std::string(token) + "\">";
  std::string out;
  out.reserve(page.size() + filled.size());
  std::size_t from = 0;
  for (std::size_t at; (at = page.find(kTokenElement, from)) != std::string_view::npos;
       from = at + kTokenElement.size()) {
    out.append(page.substr(from, at - from));
    out.append(filled);
  }
  out.append(page.substr(from));
  return out;
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return &v;
  return nullptr;
}

std::string make_token() {
  if (sodium_init() < 0) throw tr_core::Error("making the serve token", {"the secure random generator is unavailable"});
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::array<char, 33> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  std::string token(hex.data(), 32);
  sodium_memzero(hex.data(), hex.size());
  return token;
}

bool local_host(const Headers& headers) {
  std::string_view host;
  if (const std::string* h = find_header(headers, "host"); h && plain_header_text(*h)) host = *h;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return host == "127.0.0.1" || host == "localhost";
}

bool json_content_type(const Headers& headers) {
  const std::string* value = find_header(headers, "content-type");
  if (!value) return false;
  std::string_view mime = *value;
  mime = mime.substr(0, mime.find(';'));
  mime = tr_core::text::trim_ascii(mime);
  const auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = mime.substr(0, slash);
  const auto sub = mime.substr(slash + 1);
  if (!same_name(type, "application")) return false;
  if (same_name(sub, "json")) return true;
  return sub.size() > 5 && same_name(sub.substr(sub.size() - 5), "+json");
}

Reply api(const AppState& state, std::string_view name, const Headers& headers, const nlohmann::json& body) {
  if (!token_matches(state, headers) || !local_host(headers)) return failure(403, "forbidden");

  if (routes::find(name) != nullptr) {
    const routes::Services services{
        .home = state.home, .teams = state.teams, .team_network = state.team_network, .sync = state.sync_node};
    try {
      return success(*routes::dispatch(services, name, body));
    } catch (const std::exception& e) {
      return failure(200, tr_core::Error::from(e).chain(": "));
    }
  }

  try {
    tr_core::json::Value value;
    {
      std::lock_guard hold(state.store->lock);
      value = tr_webtest::actions::dispatch(*state.store->store, *state.router, state.home, name, body);
    }
    return success(std::move(value));
  } catch (const std::exception& e) {
    return failure(200, tr_core::Error::from(e).chain(": "));
  }
}

namespace {

// The request path as plain names below the folder: empty ones and "." after the first are
// dropped; a leading ".", a ".." or a NUL gives nothing.
std::optional<fs::path> relative_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  while (path.starts_with('/')) path.remove_prefix(1);
  fs::path relative;
  bool first = true;
  while (!path.empty() || first) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part == "." && first) return std::nullopt;
    first = false;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    relative /= fs::path(std::string(part));
  }
  return relative;
}

Reply file_reply(const AppState& state, const fs::path& name, std::string bytes) {
  Reply r;
  r.content_type = content_type_for(name);
  if (name.filename() == "index.html") {
    r.body = with_token(tr_core::text::lossy_utf8(bytes), state.token);
    r.headers.emplace_back("cache-control", "no-store");
  } else {
    r.body = std::move(bytes);
  }
  return r;
}

// A file of the page the executable carries, else its index page.
Reply page_file(const AppState& state, const fs::path& relative) {
  fs::path key = "/index.html";
  std::optional<std::string> bytes;
  if (!relative.empty()) {
    key = "/" + relative.generic_string();
    bytes = state.page(key.string());
  }
  if (!bytes) {
    key = "/index.html";
    bytes = state.page(key.string());
  }
  if (!bytes) return bare(404);
  return file_reply(state, key, std::move(*bytes));
}

}  // namespace

Reply static_file(const AppState& state, const Headers& headers, std::string_view target) {
  if (!local_host(headers)) return bare(403);
  if (!state.static_dir && !state.page) {
    Reply r;
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    r.body = kNoStatic;
    return r;
  }

  const std::optional<fs::path> relative = relative_path(target);
  if (!relative) return bare(400);
  if (!state.static_dir) return page_file(state, *relative);

  const fs::path& folder = *state.static_dir;
  std::error_code ec;
  fs::path chosen = folder / *relative;
  if (relative->empty() || !fs::is_regular_file(chosen, ec)) chosen = folder / "index.html";

  // What is served must lie inside the folder once links are followed.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return bare(404);
  const fs::path real = fs::canonical(chosen, ec);
  if (ec) return bare(404);
  if (!contained(root, real)) return bare(403);
  if (!fs::is_regular_file(real, ec)) return bare(404);

  std::string bytes;
  try {
    bytes = tr_core::platform::read_whole(real, tr_core::platform::FinalLink::follow);
  } catch (const std::exception&) {
    return bare(404);
  }
  return file_reply(state, chosen, std::move(bytes));
}

}  // namespace tr_cli::serve
