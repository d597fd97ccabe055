/*
 * Turns a command name and its JSON arguments into calls on the team settings, the team worker or
 * the library, and returns the answer as JSON. dispatch picks the function by name, and the small
 * readers at the top fetch and check the arguments. Nothing is kept here between commands:
 * settings are loaded and the library is opened anew for each one. Adding or removing a collection
 * is followed by a push if the settings allow it, while push_and_sync pushes without that check.
 */
#include "tr_library/api.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "blobs.hpp"
#include "build.hpp"
#include "exchange.hpp"
#include "library.hpp"
#include "search.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/stack.hpp"
#include "tr_memory/sync/worker.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_library::api {

namespace json = tr_core::json;
namespace config = tr_memory::config;
using json::Value;

namespace {

// Gives a reference, not a copy, so the result should be used only while args is alive.
const Value& arg(const Value& args, std::string_view key) { return json::member(args, key); }

// A value that is not a string, or is only white space, counts as not given: "  docs " gives
// "docs" and "   " gives nothing. The trimmed view points into args, which is why a copy is
// returned.
std::optional<std::string> text_arg(const Value& args, std::string_view key) {
  const Value& v = arg(args, key);
  if (!v.is_string()) return std::nullopt;
  std::string_view t = tr_core::text::trim_unicode(v.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Fails for a blank or wrongly typed value just as for a missing one, since text_arg makes no
// difference between them.
std::string required_text(const Value& args, std::string_view key) {
  auto t = text_arg(args, key);
  if (!t) tr_core::fail("`{}` is required", key);
  return *t;
}

// "~/" at the start stands for the user's home folder, when one is known.
std::string expand_home(const tr_core::Home& home, std::string text) {
  // With the home folder /h, "~/docs" becomes "/h/docs". A lone "~" and "~name/x" are left as they
  // are.
  if (text.starts_with("~/") && !home.user.home.empty()) return home.user.home.string() + "/" + text.substr(2);
  return text;
}

// A negative number, a fraction or a number sent as text is treated as not given and raises no
// error, so the caller's default applies. The second test is for values built in code from a
// signed integer, which the JSON library does not store as unsigned.
std::optional<std::uint64_t> count_arg(const Value& args, std::string_view key) {
  const Value& v = arg(args, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Only a JSON true counts; 1 and "true" are read as false.
bool flag_arg(const Value& args, std::string_view key) {
  const Value& v = arg(args, key);
  return v.is_boolean() && v.get<bool>();
}

// A file name may hold any bytes, but JSON text has to be UTF-8, so such a path is refused here,
// before it gets into an answer.
std::string utf8_path(const std::filesystem::path& p) {
  if (!tr_core::text::valid_utf8(p.native())) throw tr_core::Error("path contains invalid UTF-8 characters");
  return p.native();
}

// The settings shown are read from the env file itself, not from the Config passed in, which
// supplies just the path.
Value settings_answer(const config::Config& settings) {
  Value v = Value::object();
  v["env_file"] = utf8_path(settings.env_file);
  v["settings"] = config::team_settings(settings.env_file);
  return v;
}

// All the values are checked and collected before the env file is updated, so one bad URL leaves
// the whole set unwritten.
Value team_set(const tr_core::Home& home, const Value& args) {
  auto settings = config::Config::load(home);
  const Value& values = arg(args, "values");
  if (!values.is_object()) throw tr_core::Error("`values` is required");
  config::Updates updates;
  for (const auto& [key, raw] : values.items()) {
    // Anything but a string becomes empty text, so for most keys a number or null has the same
    // effect as "".
    std::string value =
        raw.is_string() ? std::string(tr_core::text::trim_unicode(raw.get_ref<const std::string&>())) : std::string();
    // A blank secret means "keep the one there is", so it is left out of the updates. For the
    // other keys a blank value is passed on as an update.
    if ((key == "TR_MEMORY_TOKEN" || key == "LLM_API_KEY" || key == "EMBEDDER_API_KEY") && value.empty()) continue;
    if (key == "TR_TEAM_ID" || key == "TR_USER_ID") value = config::sanitize_id(value);
    if (key == "TR_MEMORY_WORKER_URL" && !value.empty() && !value.starts_with("https://") &&
        !value.starts_with("http://127.0.0.1") && !value.starts_with("http://localhost"))
      throw tr_core::Error("the Worker URL must use https");
    updates.emplace_back(key, value);
  }
  // Runs before the env file is touched and with the settings as they were loaded; if it throws,
  // the update below is not reached.
  tr_memory::stack::install(settings);
  config::update_env_file(settings.env_file, updates);
  // Loaded again so that the answer reflects the file after the update, not the values read at the
  // start.
  return settings_answer(config::Config::load(home));
}

// A team, a Worker URL and a token are all needed; with any of them unset, changes stay on this
// device.
bool push_configured(const config::Config& s) { return s.team_id && s.worker_url && s.token; }

// This device's team store, whose device key signs what goes up and whose teams say whom to trust.
tr_team::Teams device_teams(const tr_core::Home& home, const Library& library) {
  return tr_team::Teams::open(home, library.settings.ledger_path());
}

// The push after a change, when the library is configured for pushing; null otherwise.
Value push_after_change(const tr_core::Home& home, Library& library) {
  // The change itself has been made by now, so an error from the push reaches the caller although
  // the collection is already added or removed.
  if (!push_configured(library.settings)) return nullptr;
  return blobs::to_json(blobs::push(library, device_teams(home, library)));
}

Value library_add(const tr_core::Home& home, const Value& args) {
  auto library = Library::open(home);
  std::string path = expand_home(home, required_text(args, "path"));
  // The three options stay unset when blank, leaving it to build::add to decide what to use for
  // them.
  build::AddOptions options{
      .id = text_arg(args, "id"), .title = text_arg(args, "title"), .team = text_arg(args, "team")};
  auto report = build::add(library, path, options);
  Value v = Value::object();
  // The report is written out and parsed again, so that what goes into the answer is an ordinary
  // Value.
  v["added"] = json::parse(json::write(build::to_json(report)));
  v["pushed"] = push_after_change(home, library);
  return v;
}

Value library_list(const tr_core::Home& home) {
  auto library = Library::open(home);
  Value list = Value::array();
  for (const auto& c : library.store.collections()) list.push_back(json::parse(json::write(store::to_json(c))));
  Value v = Value::object();
  v["chunks"] = library.store.chunk_count();
  v["collections"] = std::move(list);
  v["home"] = utf8_path(library.home);
  return v;
}

Value library_read(const tr_core::Home& home, const Value& args) {
  auto library = Library::open(home);
  std::string collection = required_text(args, "collection");
  std::string path = required_text(args, "path");
  // A missing or malformed line number is passed on as unset, so a bad start_line does not stop
  // the read.
  auto start = count_arg(args, "start_line");
  auto end = count_arg(args, "end_line");
  return blobs::to_json(blobs::read(library, collection, path, start, end));
}

Value library_pull(const tr_core::Home& home, const Value& args) {
  auto library = Library::open(home);
  // Only dest is a path on this device that may start with "~/"; subdir is passed on as given,
  // apart from trimming.
  std::string dest = expand_home(home, required_text(args, "dest"));
  std::string collection = required_text(args, "collection");
  auto subdir = text_arg(args, "subdir");
  return blobs::to_json(blobs::pull(library, collection, dest, subdir));
}

Value library_search(const tr_core::Home& home, const Value& args) {
  auto library = Library::open(home);
  auto limit = count_arg(args, "limit");
  std::string query = required_text(args, "query");
  auto collection = text_arg(args, "collection");
  // Without a usable limit the answer has at most 10 hits. Others are forced into 1 to 50: 0
  // becomes 1 and 200 becomes 50, while -3 is already dropped by count_arg and so gives 10.
  std::size_t n = !limit ? 10 : std::clamp<std::uint64_t>(*limit, 1, 50);
  Value hits = Value::array();
  for (const auto& h : search::search(library, query, n, collection)) hits.push_back(search::to_json(h));
  Value v = Value::object();
  v["hits"] = std::move(hits);
  return v;
}

Value library_remove(const tr_core::Home& home, const Value& args) {
  auto library = Library::open(home);
  std::string id = required_text(args, "id");
  // Must come before the push, which should send the library as it is without the collection.
  build::remove(library, id);
  Value v = Value::object();
  v["pushed"] = push_after_change(home, library);
  v["removed"] = id;
  return v;
}

}  // namespace

Value push_and_sync(const tr_core::Home& home, bool and_sync) {
  auto library = Library::open(home);
  // One team store serves both steps, so the push and the sync work with the same device key and
  // teams.
  const auto teams = device_teams(home, library);
  Value v = Value::object();
  v["pushed"] = blobs::to_json(blobs::push(library, teams));
  // The sync runs only after the push has returned; if the push throws, there is no sync and no
  // partial answer.
  v["synced"] = and_sync ? blobs::to_json(blobs::sync(library, teams)) : Value(nullptr);
  return v;
}

// Names are compared exactly, including upper and lower case. The member commands create the
// worker before reading the arguments, so a failure to create it is reported ahead of a missing
// user.
Value dispatch(const tr_core::Home& home, std::string_view name, const Value& args) {
  using tr_memory::sync::worker::Worker;
  if (name == "team_get") return settings_answer(config::Config::load(home));
  if (name == "team_set") return team_set(home, args);
  if (name == "team_whoami") return Worker::make(config::Config::load(home)).whoami();
  if (name == "team_members") return Worker::make(config::Config::load(home)).members();
  if (name == "team_member_add") {
    auto worker = Worker::make(config::Config::load(home));
    bool admin = flag_arg(args, "admin");
    std::string user = required_text(args, "user");
    return worker.add_member(config::sanitize_id(user), admin);
  }
  if (name == "team_member_remove") {
    auto worker = Worker::make(config::Config::load(home));
    std::string user = required_text(args, "user");
    return worker.remove_member(user);
  }
  if (name == "library_add") return library_add(home, args);
  if (name == "library_list") return library_list(home);
  if (name == "library_sync") return push_and_sync(home, true);
  if (name == "library_read") return library_read(home, args);
  if (name == "library_pull") return library_pull(home, args);
  if (name == "library_search") return library_search(home, args);
  if (name == "library_remove") return library_remove(home, args);
  // Nothing is returned after this line, so fail has to throw.
  tr_core::fail("unknown team command `{}`", name);
}

}  // namespace tr_library::api
