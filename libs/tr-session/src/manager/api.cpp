/*
 * Turns a command name with JSON arguments into a call on the Manager and the result back into
 * JSON. dispatch finds the name in kCommands and runs its entry, which takes its arguments through
 * the typed readers below; a reader that meets a bad value throws an error of kind invalid that
 * names the key. File commands first ask the manager for the session's folder, then let workspace
 * do the work, and those that change files end in file_notes, so the manager learns which paths
 * changed. The code keeps no state between calls: what lasts is in the Manager and on disk.
 */
#include "tr_session/manager/api.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_session/agents/agents.hpp"
#include "tr_session/agents/history_search.hpp"
#include "tr_session/platform/power.hpp"
#include "tr_session/workspace/file_view.hpp"
#include "tr_session/workspace/workspace.hpp"

namespace tr_session::api {

using Json = nlohmann::json;

namespace {

// The value under the key; null when absent or when the arguments are not an object.
const Json& lookup(const Json& args, std::string_view key) { return tr_core::json::member(args, key); }

// Words for bad_type's messages. Floats are named apart so that 80.0 given for a whole number
// explains itself: "invalid type: a number with a fraction or exponent, expected a whole number
// from 0 to 65535". Signed and unsigned integers share the default.
std::string_view kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      return "a number with a fraction or exponent";
    default:
      return "a number";
  }
}

// The message holds just the key, and the reason goes into the list of causes, so a caller has to
// show the whole chain to tell the user what was wrong.
tr_core::Error bad(std::string_view key, std::string reason) {
  return tr_core::Error(tr_core::Error::Kind::invalid, fmt::format("bad `{}`", key), {std::move(reason)});
}

// An absent argument arrives here as null, so it reads "invalid type: null, expected a string".
tr_core::Error bad_type(std::string_view key, const Json& v, std::string_view expected) {
  return bad(key, fmt::format("invalid type: {}, expected {}", kind(v), expected));
}

Json session_reply(const SessionView& view) { return Json{{"session", to_json(view)}}; }

template <typename T>
Json list_of(const std::vector<T>& items) {
  // Made an array up front, so an empty list is sent as [] and not as null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Shared by list and set_settings, so both describe the state in the same shape.
Json sessions_and_settings(Manager& m) {
  Json reply = Json::object();
  reply["sessions"] = list_of(m.list());
  reply["settings"] = to_json(m.settings());
  return reply;
}

// The reply of commands that have nothing to report: {}, copied at each return.
const Json kDone = Json::object();

// The hits history_search asks for unless "limit" says otherwise.
constexpr std::uint64_t kHistoryLimit = 30;

// "limit" of history_search: absent or null is kHistoryLimit, else a JSON integer of at
// least 0 (the search itself keeps it between 1 and 100).
std::uint64_t limit_arg(const Json& args) {
  constexpr std::string_view key = "limit";
  const Json& v = lookup(args, key);
  if (v.is_null()) return kHistoryLimit;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Parsed text gives unsigned integers; values built in code may be signed.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  // Only negative integers are left at this point: -1 is reported as a bad value, while 2.0 or "2"
  // falls through to the type error.
  if (v.is_number_integer())
    throw bad(key, fmt::format("invalid value: {}, expected a whole number of at least 0", tr_core::json::write(v)));
  throw bad_type(key, v, "a whole number of at least 0");
}

// The bytes of a conversation file that chat_log reads unless the whole log is asked for.
constexpr std::uint64_t kChatLogBudget = 4194304;

// The root of the session folder joined with a request resolved in it, as text; nothing
// when either step fails.
std::optional<std::string> resolved_in(const std::string& folder, std::string_view request) {
  // Used after a file was already saved, so a path that can't be resolved costs the note and not
  // the command.
  try {
    return workspace::resolve(workspace::root_of(folder), request).string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What a successful file command tells the manager (the made, renamed or deleted paths),
// then that the session's files changed. A note that fails never fails the command.
template <class Note>
void file_notes(Manager& m, const std::string& id, Note&& note) {
  try {
    note();
  } catch (const std::exception&) {
  }
  // Outside the try, so it runs even when the note threw: the files did change.
  m.files_changed(id);
}

using Command = Json (*)(Manager&, const Json&);

// The commands this build runs; the other names of the interface are unknown to it.
const std::pair<std::string_view, Command> kCommands[] = {
    {"list",
     [](Manager& m, const Json&) {
       Json reply = sessions_and_settings(m);
       // With no active session the key is still sent, as null.
       auto active = m.active();
       reply["active"] = active ? Json(*active) : Json(nullptr);
       return reply;
     }},
    {"close",
     [](Manager& m, const Json& a) {
       m.close(string_arg(a, "id"));
       return kDone;
     }},
    {"write",
     [](Manager& m, const Json& a) {
       // Arguments are read into locals, not inside the call, because C++ leaves the order of
       // evaluating a call's arguments open. This way a request that lacks both always gets the
       // error for id.
       std::string id = string_arg(a, "id");
       std::string data = string_arg(a, "data");
       m.write(id, data);
       return kDone;
     }},
    {"create", [](Manager& m, const Json& a) { return session_reply(m.create(optional_path_arg(a, "cwd"))); }},
    {"ensure",
     [](Manager& m, const Json& a) {
       m.ensure(string_arg(a, "id"));
       return kDone;
     }},
    {"rename",
     [](Manager& m, const Json& a) {
       std::string id = string_arg(a, "id");
       std::string title = string_arg(a, "title");
       m.rename(id, title);
       return kDone;
     }},
    {"resize",
     [](Manager& m, const Json& a) {
       std::string id = string_arg(a, "id");
       std::uint16_t cols = number_arg(a, "cols");
       std::uint16_t rows = number_arg(a, "rows");
       m.resize(id, cols, rows);
       return kDone;
     }},
    {"answer",
     [](Manager& m, const Json& a) {
       std::string id = string_arg(a, "id");
       std::string key = string_arg(a, "key");
       m.answer(id, key);
       return kDone;
     }},
    {"reopen", [](Manager& m, const Json& a) { return session_reply(m.reopen(string_arg(a, "id"))); }},
    {"forget",
     [](Manager& m, const Json& a) {
       m.forget(string_arg(a, "id"));
       return kDone;
     }},
    {"restart",
     [](Manager& m, const Json& a) {
       // A restart is a launch of the existing session, the same call that Manager::answer makes
       // once a launch question is accepted.
       m.launch(string_arg(a, "id"));
       return kDone;
     }},
    {"history",
     [](Manager& m, const Json&) {
       return Json{{"entries", list_of(m.history())}};
     }},
    {"set_active",
     [](Manager& m, const Json& a) {
       m.set_active(string_arg(a, "id"));
       return kDone;
     }},
    {"pty_screen", [](Manager& m, const Json& a) { return to_json(m.pty_screen(string_arg(a, "id"))); }},
    {"permissions", [](Manager& m, const Json& a) { return m.permissions(optional_path_arg(a, "cwd")); }},
    {"create_shell",
     [](Manager& m, const Json& a) { return session_reply(m.create_shell(optional_path_arg(a, "cwd"))); }},
    {"create_agent",
     [](Manager& m, const Json& a) {
       auto agent = optional_string_arg(a, "agent");
       auto cwd = optional_path_arg(a, "cwd");
       // Without an agent name this does the same as the create command.
       return session_reply(agent ? m.create_claude_agent(cwd, *agent) : m.create(cwd));
     }},
    {"revoke_trust",
     [](Manager& m, const Json& a) {
       // The folder goes through path_arg for its NUL check; the signature is plain text and does
       // not.
       std::string cwd = path_arg(a, "cwd");
       std::string signature = string_arg(a, "signature");
       m.revoke_trust(cwd, signature);
       return kDone;
     }},
    {"pty_snapshot", [](Manager& m, const Json& a) { return to_json(m.pty_snapshot(string_arg(a, "id"))); }},
    {"set_settings",
     [](Manager& m, const Json& a) {
       const Json& v = lookup(a, "settings");
       // Absent or null settings are refused here, before the parser sees them, so a forgotten key
       // gets the usual type error.
       if (v.is_null()) throw bad_type("settings", v, "the settings");
       Settings settings;
       try {
         settings = settings_from_json(v);
       } catch (const std::exception& e) {
         tr_core::Error cause = tr_core::Error::from(e);
         // The parser's error is flattened under one heading: a message M with causes A and B
         // becomes "bad `settings`" with causes M, A, B.
         std::vector<std::string> causes{cause.message()};
         causes.insert(causes.end(), cause.causes().begin(), cause.causes().end());
         throw tr_core::Error(tr_core::Error::Kind::invalid, "bad `settings`", std::move(causes));
       }
       // Reached only once the whole value has parsed, so bad settings change nothing. The reply
       // is then read back from the manager, not echoed from the request.
       m.set_settings(std::move(settings));
       return sessions_and_settings(m);
     }},
    {"send",
     [](Manager& m, const Json& a) {
       std::string id = string_arg(a, "id");
       std::string text = string_arg(a, "text");
       m.send(id, text);
       return kDone;
     }},
    {"interrupt",
     [](Manager& m, const Json& a) {
       m.interrupt(string_arg(a, "id"));
       return kDone;
     }},
    {"respond",
     [](Manager& m, const Json& a) {
       std::string id = string_arg(a, "id");
       std::string request_id = string_arg(a, "request_id");
       chat::Decision decision = decision_arg(a, "decision");
       m.respond(id, request_id, decision);
       return kDone;
     }},
    {"chat_log",
     [](Manager& m, const Json& a) {
       // Only JSON true asks for the whole log; anything else reads the tail.
       const bool full = lookup(a, "full") == Json(true);
       std::string id = string_arg(a, "id");
       // For a full log only the items are filled in, so truncated keeps its default; the tail
       // sets both.
       chat::Tail log;
       if (full)
         log.items = m.chat_log(id);
       else
         log = m.chat_log_tail(id, kChatLogBudget);
       return Json{{"items", list_of(log.items)}, {"truncated", log.truncated}};
     }},
    {"engines",
     [](Manager& m, const Json&) {
       return Json{{"engines", list_of(m.engines())}};
     }},
    {"agents",
     [](Manager& m, const Json&) {
       return Json{{"agents", list_of(agents::list(m.user()))}};
     }},
    {"wake_info",
     [](Manager&, const Json&) {
       return Json{{"targets", list_of(power::wake_targets())}};
     }},
    {"create_engine",
     [](Manager& m, const Json& a) {
       auto cwd = optional_path_arg(a, "cwd");
       // cwd is read on its own line so that a bad folder is reported before a bad engine name.
       return session_reply(m.create_engine(cwd, string_arg(a, "engine")));
     }},
    {"create_command",
     [](Manager& m, const Json& a) {
       auto cwd = optional_path_arg(a, "cwd");
       return session_reply(m.create_command(cwd, string_arg(a, "id")));
     }},
    {"create_worktree",
     [](Manager& m, const Json& a) { return session_reply(m.create_worktree(optional_path_arg(a, "cwd"))); }},
    {"dir_list",
     [](Manager& m, const Json& a) {
       const std::string folder = m.cwd(string_arg(a, "id"));
       const std::string path = optional_path_arg(a, "path").value_or("");
       return to_json(workspace::list(m.login()->path(), folder, path));
     }},
    {"files",
     [](Manager& m, const Json& a) {
       return Json{{"files", list_of(m.files(string_arg(a, "id")))}};
     }},
    {"file_view",
     [](Manager& m, const Json& a) {
       // The path is read before the session is looked for.
       const auto id = string_arg(a, "id");
       const auto path = path_arg(a, "path");
       return to_json(m.file_view(id, path));
     }},
    {"file_search",
     [](Manager& m, const Json& a) {
       std::vector<workspace::SearchFile> files;
       // The files are collected before the query and the flags are read, so a bad id is reported
       // ahead of those.
       for (auto& f : m.files_plain(string_arg(a, "id"))) files.emplace_back(std::move(f.path), std::move(f.display));
       const auto query = string_arg(a, "query");
       const auto contents = flag_arg(a, "contents");
       const auto match_case = flag_arg(a, "case");
       const auto regex = flag_arg(a, "regex");
       return to_json(workspace::search_in(files, query, contents, match_case, regex));
     }},
    {"file_version",
     [](Manager& m, const Json& a) {
       const std::string folder = m.cwd(string_arg(a, "id"));
       const std::filesystem::path root = workspace::root_of(folder);
       const std::string path = path_arg(a, "path");
       const std::optional<std::string> version = workspace::version_of(workspace::resolve(root, path));
       // The key is always present; null stands for a file that has no version to give.
       return Json{{"version", version ? Json(*version) : Json()}};
     }},
    {"file_save",
     [](Manager& m, const Json& a) {
       const auto id = string_arg(a, "id");
       const auto folder = m.cwd(id);
       const auto path = path_arg(a, "path");
       const auto text = string_arg(a, "text");
       // Absent or null base stays apart from an empty one: the first is nothing, the second is a
       // text of length zero.
       const auto base = optional_text_arg(a, "base");
       const auto force = flag_arg(a, "force");
       const auto saved = workspace::save(folder, path, text, base, force);
       Json reply = Json::object();
       reply["saved"] = saved.saved;
       // All three keys are always sent, with null where workspace::save gave nothing, so a caller
       // can read them without testing for presence.
       reply["conflict"] = saved.conflict ? Json(*saved.conflict) : Json();
       reply["version"] = saved.version ? Json(*saved.version) : Json();
       // When nothing was saved there is neither a note nor a files_changed call.
       if (saved.saved) {
         file_notes(m, id, [&] {
           if (auto p = resolved_in(folder, path)) m.note_made(id, {std::move(*p)});
         });
       }
       return reply;
     }},
    {"file_create",
     [](Manager& m, const Json& a) {
       const auto id = string_arg(a, "id");
       const auto folder = m.cwd(id);
       const auto path = path_arg(a, "path");
       const auto dir = flag_arg(a, "dir");
       auto made = workspace::create(folder, path, dir);
       // made is copied into the note, since it is moved into the reply on the next line; swapping
       // the two would note an emptied string.
       file_notes(m, id, [&] { m.note_made(id, {made}); });
       return Json{{"path", std::move(made)}};
     }},
    {"file_rename",
     [](Manager& m, const Json& a) {
       const auto id = string_arg(a, "id");
       const auto folder = m.cwd(id);
       const auto from = path_arg(a, "from");
       const auto to = path_arg(a, "to");
       auto moved = workspace::rename(folder, from, to);
       file_notes(m, id, [&] {
         std::string old;
         try {
           // Plain joining: root /p and "a.txt" give /p/a.txt, while an absolute from replaces the
           // root. If the root can't be found, old stays empty and the rename is still noted.
           old = (workspace::root_of(folder) / from).string();
         } catch (const std::exception&) {
         }
         m.note_renamed(id, old, moved);
       });
       return Json{{"path", std::move(moved)}};
     }},
    {"history_search",
     [](Manager& m, const Json& a) {
       const auto query = string_arg(a, "query");
       const auto limit = limit_arg(a);
       return history_search::to_json(m.history_search(query, static_cast<std::size_t>(limit)));
     }},
    {"file_delete",
     [](Manager& m, const Json& a) {
       const auto id = string_arg(a, "id");
       const auto folder = m.cwd(id);
       const auto paths = path_list_arg(a, "paths");
       const auto permanent = flag_arg(a, "permanent");
       // Comes before the notes, so a removal that throws reports no path as deleted.
       workspace::remove(m.user(), folder, paths, permanent);
       file_notes(m, id, [&] {
         // The made list holds absolute paths; the request's are the session folder's.
         const std::filesystem::path root = workspace::root_of(folder);
         std::vector<std::string> gone;
         // Each path has its own try, so one that can't be resolved is left out and the others are
         // still noted.
         for (const auto& p : paths) {
           try {
             gone.push_back(workspace::resolve(root, p).string());
           } catch (const std::exception&) {
           }
         }
         m.note_deleted(id, gone);
       });
       return kDone;
     }},
    {"file_upload",
     [](Manager& m, const Json& a) {
       const auto id = string_arg(a, "id");
       const auto folder = m.cwd(id);
       const auto path = path_arg(a, "path");
       const auto data = string_arg(a, "data");
       const auto on_conflict = on_conflict_arg(a, "on_conflict");
       const auto uploaded = workspace::upload(folder, path, data, on_conflict);
       if (!uploaded.conflict) {
         file_notes(m, id, [&] {
           std::vector<std::string> made;
           // An upload without a path gives an empty list; the files are still announced as
           // changed.
           if (uploaded.path) made.push_back(*uploaded.path);
           m.note_made(id, made);
         });
       }
       return to_json(uploaded);
     }},
    {"file_import",
     [](Manager& m, const Json& a) {
       const auto id = string_arg(a, "id");
       const auto folder = m.cwd(id);
       const auto dir = optional_path_arg(a, "dir").value_or("");
       const auto sources = path_list_arg(a, "sources");
       const auto on_conflict = on_conflict_arg(a, "on_conflict");
       const auto done = workspace::import(folder, dir, sources, on_conflict);
       // Nothing was written when every item (or none at all) is a conflict.
       const bool wrote = std::any_of(done.begin(), done.end(), [](const auto& u) { return !u.conflict; });
       Json reply{{"done", list_of(done)}};
       // The paths are taken from the finished reply, so the notes name just what the caller is
       // told.
       if (wrote) file_notes(m, id, [&] { m.note_made(id, imported_paths(reply)); });
       return reply;
     }},
};

}  // namespace

// Nothing is converted: the number 5 is refused and not read as "5". An empty string is accepted.
std::string string_arg(const Json& args, std::string_view key) {
  const Json& v = lookup(args, key);
  if (!v.is_string()) throw bad_type(key, v, "a string");
  return v.get<std::string>();
}

// Absent and null both mean nothing, but an empty string is a value. A wrong type still throws; it
// is not treated as absent.
std::optional<std::string> optional_string_arg(const Json& args, std::string_view key) {
  const Json& v = lookup(args, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw bad_type(key, v, "a string");
  return v.get<std::string>();
}

// For file text, which may hold a NUL character; optional_path_arg is the variant that refuses
// one.
std::optional<std::string> optional_text_arg(const Json& args, std::string_view key) {
  return optional_string_arg(args, key);
}

// Absent means false, but a value of the wrong type throws: 1 and "true" are not flags. This is
// stricter than chat_log's "full", which takes anything but true as false.
bool flag_arg(const Json& args, std::string_view key) {
  const Json& v = lookup(args, key);
  if (v.is_null()) return false;
  if (!v.is_boolean()) throw bad_type(key, v, "a boolean");
  return v.get<bool>();
}

// The list itself is required: an absent one throws, while [] gives an empty vector.
std::vector<std::string> string_list_arg(const Json& args, std::string_view key) {
  const Json& v = lookup(args, key);
  if (!v.is_array()) throw bad_type(key, v, "an array of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // One wrong item refuses the whole list, and the message names the type of that item.
    if (!item.is_string()) throw bad_type(key, item, "a string in the array");
    out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

// A JSON string may hold a NUL, but system calls end a path at the first one, so "a\0b" would be
// checked as one name and opened as "a".
void check_path(std::string_view key, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw bad(key, "a path can't hold a NUL character");
}

}  // namespace

std::string path_arg(const Json& args, std::string_view key) {
  std::string path = string_arg(args, key);
  check_path(key, path);
  return path;
}

std::optional<std::string> optional_path_arg(const Json& args, std::string_view key) {
  std::optional<std::string> path = optional_string_arg(args, key);
  if (path) check_path(key, *path);
  return path;
}

// All paths are checked before the list is returned, so a command never acts on the first few and
// then fails on a malformed one.
std::vector<std::string> path_list_arg(const Json& args, std::string_view key) {
  std::vector<std::string> paths = string_list_arg(args, key);
  for (const auto& path : paths) check_path(key, path);
  return paths;
}

std::uint16_t number_arg(const Json& args, std::string_view key) {
  const Json& v = lookup(args, key);
  constexpr auto kMax = std::numeric_limits<std::uint16_t>::max();
  // Parsed text gives unsigned integers; values built in code may be signed.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= kMax)
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  // is_number_integer is also true for unsigned values, so those are excluded here: one too large
  // for int64_t would not survive the conversion and could pass as small.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= kMax)
    return static_cast<std::uint16_t>(v.get<std::int64_t>());
  // Whole numbers out of range, such as -1 or 70000, get a message with the value; 80.0 and "80"
  // get the type error below.
  if (v.is_number_integer())
    throw bad(key,
              fmt::format("invalid value: {}, expected a whole number from 0 to {}", tr_core::json::write(v), kMax));
  throw bad_type(key, v, fmt::format("a whole number from 0 to {}", kMax));
}

// Only the type is checked. Any text is passed on as it is, and judging the word is left to the
// workspace call; absent or null becomes "ask".
std::string on_conflict_arg(const Json& args, std::string_view key) {
  const Json& v = lookup(args, key);
  if (v.is_null()) return "ask";
  if (!v.is_string()) throw bad_type(key, v, "a string");
  return v.get<std::string>();
}

chat::Decision decision_arg(const Json& args, std::string_view key) {
  const Json& v = lookup(args, key);
  if (!v.is_string()) throw bad_type(key, v, "one of `allow`, `allow_session`, `deny`");
  const auto& text = v.get_ref<const std::string&>();
  // The names come from chat::name, but this list and the two messages are written out by hand, so
  // a new decision has to be added in all three places.
  for (chat::Decision d : {chat::Decision::allow, chat::Decision::allow_session, chat::Decision::deny})
    if (text == chat::name(d)) return d;
  throw bad(key, fmt::format("unknown variant `{}`, expected one of `allow`, `allow_session`, `deny`", text));
}

// Never throws over the shape of the reply: without a "done" array the result is empty, and items
// whose path is absent or null are skipped. For paths "/p/a", null, "/p/b" it gives the first and
// the last.
std::vector<std::string> imported_paths(const Json& reply) {
  std::vector<std::string> out;
  const Json& done = lookup(reply, "done");
  if (!done.is_array()) return out;
  for (const Json& item : done) {
    const Json& path = lookup(item, "path");
    if (path.is_string()) out.push_back(path.get<std::string>());
  }
  return out;
}

// Names match exactly, upper and lower case included. An unknown name throws a plain error, not
// one of kind invalid as for bad arguments; errors from the command itself pass through unchanged.
Json dispatch(Manager& manager, std::string_view name, const Json& args) {
  for (const auto& [command, run] : kCommands)
    if (command == name) return run(manager, args);
  throw tr_core::Error(fmt::format("unknown session command `{}`", name));
}

}  // namespace tr_session::api
