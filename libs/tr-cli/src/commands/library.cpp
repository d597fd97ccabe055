// `tr library`: each action is one call of the library command interface, printed as text.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "commands/team.hpp"
#include "team/open.hpp"
#include "tr_cli/library.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_library/api.hpp"
#include "tr_memory/config.hpp"

namespace tr_cli::team {

namespace {

using Json = tr_core::json::Value;

std::string text_of(const Json& v, std::string_view key) {
  const Json& m = tr_core::json::member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

// A member printed as compact JSON; "null" when missing.
std::string json_of(const Json& v, std::string_view key) { return tr_core::json::write(tr_core::json::member(v, key)); }

std::uint64_t count_of(const Json& v, std::string_view key) {
  const Json& m = tr_core::json::member(v, key);
  if (m.is_number_unsigned()) return m.get<std::uint64_t>();
  if (m.is_number_integer() && m.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m.get<std::int64_t>());
  return 0;
}

std::uint64_t kb_of(const Json& v, std::string_view key) { return count_of(v, key) / 1024; }

const Json& list_of(const Json& v, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json& m = tr_core::json::member(v, key);
  return m.is_array() ? m : kEmpty;
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string utf8_arg(const std::filesystem::path& p) {
  if (!tr_core::text::valid_utf8(p.native())) throw tr_core::Error("path contains invalid UTF-8 characters");
  return p.native();
}

Json call(std::string_view name, const Json& args) { return tr_library::api::dispatch(home(), name, args); }

void print_pushed(const Json& pushed) {
  if (pushed.is_null()) {
    std::cout << "Team library sync is not configured (tr team cloud set \u2026); kept locally, uploaded once it is.\n";
    return;
  }
  for (const auto& c : list_of(pushed, "collections"))
    std::cout << "Uploaded " << (c.is_string() ? c.get<std::string>() : "") << "\n";
  if (count_of(pushed, "blobs_uploaded") + count_of(pushed, "blobs_already_there") != 0)
    std::cout << fmt::format("  {} file(s) uploaded ({} KB), {} already in the team library, {} index(es)\n",
                             json_of(pushed, "blobs_uploaded"), kb_of(pushed, "bytes_uploaded"),
                             json_of(pushed, "blobs_already_there"), json_of(pushed, "indexes_uploaded"));
  for (const auto& q : list_of(pushed, "queued"))
    std::cout << "Queued (offline?): " << (q.is_string() ? q.get<std::string>() : "") << "\n";
}

// "40:80" gives 40 and 80, "40:" 40 and null; anything without a colon gives neither.
std::pair<Json, Json> line_bounds(const std::optional<std::string>& lines) {
  if (!lines) return {nullptr, nullptr};
  auto colon = lines->find(':');
  if (colon == std::string::npos) return {nullptr, nullptr};
  auto bound = [](std::string_view s) -> Json {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 20) return nullptr;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return nullptr;
      std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (next / 10 != v) return nullptr;
      v = next;
    }
    return v;
  };
  return {bound(std::string_view(*lines).substr(0, colon)), bound(std::string_view(*lines).substr(colon + 1))};
}

void print_snippet(const std::string& snippet) {
  std::size_t start = 0;
  while (start < snippet.size()) {
    std::size_t end = snippet.find('\n', start);
    std::string_view line =
        std::string_view(snippet).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r' && end != std::string::npos) line.remove_suffix(1);
    std::cout << "    " << line << "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// The library travels with each team's sync, teammate by teammate.
void sync_with_teammates() {
  const Json results = teams::answer(teams::open_teams(home()), "teams_sync", Json::object())["results"];
  if (results.empty()) {
    std::cout << "No teammates to sync with yet.\n";
    return;
  }
  std::vector<std::string> failed;
  for (const auto& item : results) {
    const std::string who = text_of(item, "peer").substr(0, 8);
    if (item["ok"] == true) {
      const Json& report = item["report"];
      const Json& library_error = tr_core::json::member(report, "library_error");
      std::cout << fmt::format(
          "\u2713 {}\u2026: {} updated, {} sent{}\n", who, counted(count_of(report, "collections"), "collection"),
          count_of(report, "collections_sent"),
          library_error.is_string() ? fmt::format(" (library: {})", library_error.get<std::string>()) : std::string());
    } else {
      std::cout << fmt::format("\u2717 {}\u2026: {}\n", who, text_of(item, "error"));
      failed.push_back(who + "\u2026");
    }
  }
  // As with the team sync: reaching nobody is a failure, one teammate off line among others is not.
  if (failed.size() == results.size()) tr_core::fail("could not sync with {}", fmt::join(failed, ", "));
}

struct LibraryRunner {
  void operator()(const LibraryAction::Add& a) const {
    Json team = nullptr;
    if (a.team) {
      auto teams = teams::open_teams(home());
      team = opt_text(teams->team_for_learning(a.team));
    }
    std::cerr << "Indexing " << a.path.string() << "…\n";
    std::string path = utf8_arg(a.path);
    Json reply =
        call("library_add", {{"path", path}, {"id", opt_text(a.id)}, {"title", opt_text(a.title)}, {"team", team}});
    const Json& added = tr_core::json::member(reply, "added");
    std::cout << fmt::format("Added {}: {}, {} KB, {} newly indexed ({})\n", text_of(added, "collection"),
                             counted(count_of(added, "files"), "file"), kb_of(added, "bytes"),
                             json_of(added, "newly_indexed"), counted(count_of(added, "chunks"), "chunk"));
    for (const auto& s : list_of(added, "skipped"))
      std::cout << "  skipped " << (s.is_string() ? s.get<std::string>() : "") << "\n";
    print_pushed(tr_core::json::member(reply, "pushed"));
  }
  void operator()(const LibraryAction::List&) const {
    Json reply = call("library_list", Json::object());
    for (const auto& c : list_of(reply, "collections")) {
      std::cout << fmt::format("{:<24} {:>5} files {:>8} KB  by {:<10} {}{}\n", text_of(c, "id"), json_of(c, "files"),
                               kb_of(c, "bytes"), text_of(c, "author"), text_of(c, "title"),
                               tr_core::json::member(c, "pending") == true ? "  (not uploaded yet)" : "");
    }
    std::cout << fmt::format("{} chunk(s) searchable\n", json_of(reply, "chunks"));
  }
  void operator()(const LibraryAction::Sync&) const {
    const auto settings = tr_memory::config::Config::load(home());
    if (settings.team_id && settings.worker_url && settings.token) {
      Json reply = call("library_sync", Json::object());
      print_pushed(tr_core::json::member(reply, "pushed"));
      const Json& synced = tr_core::json::member(reply, "synced");
      std::cout << fmt::format("Synced: {} version(s) listed; updated {}; removed {}; {} index(es) downloaded\n",
                               json_of(synced, "versions_seen"), json_of(synced, "collections_updated"),
                               json_of(synced, "collections_removed"), json_of(synced, "indexes_downloaded"));
      for (const auto& e : list_of(synced, "errors"))
        std::cout << "  error: " << (e.is_string() ? e.get<std::string>() : "") << "\n";
      return;
    }
    sync_with_teammates();
  }
  void operator()(const LibraryAction::Search& s) const {
    Json reply =
        call("library_search", {{"query", s.query}, {"limit", s.count}, {"collection", opt_text(s.collection)}});
    for (const auto& h : list_of(reply, "hits")) {
      const Json& start = tr_core::json::member(h, "start_line");
      std::string range;
      if (start.is_number_integer() && start.get<std::int64_t>() > 0)
        range = fmt::format(":{}-{}", json_of(h, "start_line"), json_of(h, "end_line"));
      std::cout << fmt::format("{}/{}{}\n", text_of(h, "collection"), text_of(h, "path"), range);
      print_snippet(text_of(h, "snippet"));
    }
  }
  void operator()(const LibraryAction::Read& r) const {
    auto [start, end] = line_bounds(r.lines);
    Json reply = call("library_read",
                      {{"collection", r.collection}, {"path", r.path}, {"start_line", start}, {"end_line", end}});
    std::cout << text_of(reply, "text") << "\n";
  }
  void operator()(const LibraryAction::Pull& p) const {
    std::string dest = utf8_arg(p.dest);
    Json reply = call("library_pull", {{"collection", p.collection}, {"dest", dest}, {"subdir", opt_text(p.subdir)}});
    std::cout << fmt::format("Wrote {} file(s) to {} ({} unchanged, {} KB downloaded)\n", json_of(reply, "written"),
                             p.dest.string(), json_of(reply, "unchanged"), kb_of(reply, "bytes_downloaded"));
  }
  void operator()(const LibraryAction::Remove& r) const {
    Json reply = call("library_remove", {{"id", r.id}});
    std::cout << fmt::format("Removed {} from the library.\n", r.id);
    print_pushed(tr_core::json::member(reply, "pushed"));
  }
};

}  // namespace

void library_blocking(const LibraryAction& action) { std::visit(LibraryRunner{}, action.value); }

}  // namespace tr_cli::team
