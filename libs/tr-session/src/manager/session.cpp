/*
 * Turns the session records into JSON trees and reads them back. Reading goes through the decode
 * overloads, which take each field from a json::Fields and settle what a missing one becomes; the
 * from_json and from_text functions at the end are the entry points to them. Writing goes through
 * the to_json overloads, which nest the trees of worktrees, prompts and engines built elsewhere.
 * Enum values travel as words from the tables below, used in both directions. No state is kept and
 * no lock taken here, so a caller passing a live record must guard it.
 */
#include "tr_session/manager/session.hpp"

#include <array>
#include <string>

#include "manager/record_readers.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"

namespace tr_session {

namespace grade = tr_grade::grade;
namespace json = tr_core::json;
using json::Value;

namespace {

// In these tables a word's position is the number of its enumerator: name() indexes with the enum
// value and decode casts the found position back. Status value 3, for example, is written as
// "busy". Reordering a table or its enum alone would change the meaning of files already saved.
constexpr std::array<std::string_view, 6> kStatus = {"stopped", "starting", "ready", "busy", "waiting", "exited"};
constexpr std::array<std::string_view, 2> kMode = {"terminal", "chat"};
constexpr std::array<std::string_view, 4> kTitleSource = {"folder", "prompt", "generated", "manual"};
constexpr std::array<std::string_view, 3> kTheme = {"system", "light", "dark"};
// Serves both read_grade and the Settings writer, so a saved permission level reads back as the
// same one.
constexpr std::array<std::string_view, 5> kGrade = {"shadow", "careful", "balanced", "autonomous", "yolo"};
// Used for writing only, for the engine of a tab's cli_agent.
constexpr std::array<std::string_view, 3> kCliEngine = {"claude", "kiro", "antigravity"};

}  // namespace

// The at() call throws std::out_of_range for an enum value beyond its table instead of reading
// past the end. The returned view points at a string literal, so it stays valid for the whole run.
std::string_view name(Status s) { return kStatus.at(static_cast<std::size_t>(s)); }
std::string_view name(Mode m) { return kMode.at(static_cast<std::size_t>(m)); }
std::string_view name(TitleSource t) { return kTitleSource.at(static_cast<std::size_t>(t)); }
std::string_view name(Theme t) { return kTheme.at(static_cast<std::size_t>(t)); }

void decode(const json::Node& n, Status& out) { out = static_cast<Status>(json::read_enum(n, kStatus)); }
void decode(const json::Node& n, Mode& out) { out = static_cast<Mode>(json::read_enum(n, kMode)); }
void decode(const json::Node& n, TitleSource& out) { out = static_cast<TitleSource>(json::read_enum(n, kTitleSource)); }
void decode(const json::Node& n, Theme& out) { out = static_cast<Theme>(json::read_enum(n, kTheme)); }

namespace records {

grade::Mode read_grade(const json::Node& n) { return static_cast<grade::Mode>(json::read_enum(n, kGrade)); }

// An absent key and an explicit null both give no worktree, which matters because the two writers
// differ: to_json of a RecentSession leaves the key out, while the saved tab tree writes null. Any
// other value has to decode as a Worktree.
std::optional<worktree::Worktree> read_optional_worktree(json::Fields& f) {
  auto n = f.maybe_node("worktree");
  if (!n || n->value().is_null()) return std::nullopt;
  worktree::Worktree w;
  decode(*n, w);
  return w;
}

// Only id and label are required. Missing acp or pty become empty lists, and missing instructions
// stay unset.
engines::Engine read_engine(const json::Node& n) {
  json::Fields f(n, "Engine", {"id", "label", "acp", "pty", "instructions"});
  engines::Engine e;
  e.id = f.required<std::string>("id");
  e.label = f.required<std::string>("label");
  e.acp = f.with_default<std::vector<std::string>>("acp", {});
  e.pty = f.with_default<std::vector<std::string>>("pty", {});
  e.instructions = f.optional<std::string>("instructions");
  return e;
}

}  // namespace records

void decode(const json::Node& n, CustomCommand& c) {
  json::Fields f(n, "CustomCommand", {"id", "label", "command", "cwd"});
  c.id = f.required<std::string>("id");
  c.label = f.required<std::string>("label");
  c.command = f.required<std::string>("command");
  c.cwd = f.optional<std::string>("cwd");
}

void decode(const json::Node& n, RecentSession& r) {
  // This list holds every key read below. A new field needs its name here, a read below and a line
  // in the matching to_json.
  json::Fields f(n, "RecentSession",
                 {"id", "title", "title_source", "cwd", "closed_at", "agent", "engine", "engine_session", "worktree",
                  "claude_agent"});
  r.id = f.required<std::string>("id");
  r.title = f.required<std::string>("title");
  r.title_source = f.with_default<TitleSource>("title_source", TitleSource::folder);
  r.cwd = f.required<std::string>("cwd");
  r.closed_at = f.required<std::uint64_t>("closed_at");
  r.agent = f.with_default<bool>("agent", false);
  r.engine = f.optional<std::string>("engine");
  r.engine_session = f.optional<std::string>("engine_session");
  r.worktree = records::read_optional_worktree(f);
  r.claude_agent = f.optional<std::string>("claude_agent");
}

void decode(const json::Node& n, Settings& s) {
  json::Fields f(n, "Settings",
                 {"mode", "theme", "default_cwd", "claude_path", "model", "permission_mode", "auto_titles",
                  "keep_awake", "open_at_login", "engines", "custom_commands", "permissions", "phone_web_url", "agent",
                  "app_url", "app_start", "allow_home"});
  // The reset is needed because engines are appended and permissions are assigned only when
  // present; without it, decoding into a used Settings would keep old values and double the list.
  s = Settings{};
  s.mode = f.with_default<Mode>("mode", Mode::terminal);
  s.theme = f.with_default<Theme>("theme", Theme::system);
  s.default_cwd = f.optional<std::string>("default_cwd");
  s.claude_path = f.optional<std::string>("claude_path");
  s.model = f.optional<std::string>("model");
  s.permission_mode = f.optional<std::string>("permission_mode");
  // An empty object gives terminal mode, the system theme, these three switches on, allow_home off
  // and no engines or commands.
  s.auto_titles = f.with_default<bool>("auto_titles", true);
  s.keep_awake = f.with_default<bool>("keep_awake", true);
  s.open_at_login = f.with_default<bool>("open_at_login", true);
  if (auto engines = f.maybe_node("engines")) {
    // The shape is checked before the loop, which relies on size() and at(i) addressing list
    // elements.
    json::detail::expect_list(*engines, "a sequence");
    for (std::size_t i = 0; i < engines->value().size(); ++i) s.engines.push_back(records::read_engine(engines->at(i)));
  }
  s.custom_commands = f.with_default<std::vector<CustomCommand>>("custom_commands", {});
  // Without the key, the level set by Settings{} above stays.
  if (auto p = f.maybe_node("permissions")) s.permissions = records::read_grade(*p);
  s.phone_web_url = f.optional<std::string>("phone_web_url");
  s.agent = f.optional<std::string>("agent");
  s.app_url = f.optional<std::string>("app_url");
  s.app_start = f.optional<std::string>("app_start");
  s.allow_home = f.with_default<bool>("allow_home", false);
}

// The first eight keys are always present and the optional ones appear only when set, so a reader
// must test for the key and not for null. The view's engine_session is not put in this tree,
// though the saved state does write it.
Value to_json(const SessionView& v) {
  Value out{{"id", v.id},       {"title", v.title},     {"title_source", name(v.title_source)},
            {"cwd", v.cwd},     {"mode", name(v.mode)}, {"status", name(v.status)},
            {"agent", v.agent}, {"shell", v.shell}};
  if (v.engine) out["engine"] = *v.engine;
  if (v.prompt) out["prompt"] = terminal::to_json(*v.prompt);
  if (v.worktree) out["worktree"] = worktree::to_json(*v.worktree);
  // Written as an object with a single key, so engine value 1 gives {"engine": "kiro"}.
  if (v.cli_agent) out["cli_agent"] = Value{{"engine", kCliEngine.at(static_cast<std::size_t>(v.cli_agent->engine))}};
  if (v.claude_agent) out["claude_agent"] = *v.claude_agent;
  if (v.custom_command) out["custom_command"] = *v.custom_command;
  return out;
}

// Also used for the recent list of the saved state. Leaving out an unset field loses nothing,
// since decode reads a missing one as unset.
Value to_json(const RecentSession& r) {
  Value out{{"id", r.id},   {"title", r.title},         {"title_source", name(r.title_source)},
            {"cwd", r.cwd}, {"closed_at", r.closed_at}, {"agent", r.agent}};
  if (r.engine) out["engine"] = *r.engine;
  if (r.engine_session) out["engine_session"] = *r.engine_session;
  if (r.worktree) out["worktree"] = worktree::to_json(*r.worktree);
  if (r.claude_agent) out["claude_agent"] = *r.claude_agent;
  return out;
}

Value to_json(const HistoryEntry& h) {
  Value out = TR_JSON_MEMBERS(Value, h, id, title, cwd, open, last_active, preview, shell, engine);
  // The status is added by hand because it needs its word from name(). With no status the key is
  // still there, holding null.
  out["status"] = h.status ? Value(name(*h.status)) : Value(nullptr);
  return out;
}

// As pty_snapshot fills it, data is the base64 of the kept output and offset counts all bytes fed
// since launch. With offset 5000 and 3000 decoded bytes, the first kept byte is number 2000 of the
// stream.
Value to_json(const Snapshot& s) { return Value{{"data", s.data}, {"offset", s.offset}}; }

Value to_json(const ScreenText& s) { return Value{{"text", s.text}, {"cols", s.cols}, {"rows", s.rows}}; }

Value to_json(const CustomCommand& c) {
  Value out{{"id", c.id}, {"label", c.label}, {"command", c.command}};
  if (c.cwd) out["cwd"] = *c.cwd;
  return out;
}

// Unlike the session views, every key is written and an unset text becomes null, so a client sees
// the full set of settings.
Value to_json(const Settings& s) {
  // Starting from an array value keeps an empty list as [] in the output.
  Value engines = Value::array();
  for (const auto& e : s.engines) engines.push_back(engines::to_json(e));
  Value commands = Value::array();
  for (const auto& c : s.custom_commands) commands.push_back(to_json(c));
  return Value{{"mode", name(s.mode)},
               {"theme", name(s.theme)},
               {"default_cwd", records::text_or_null(s.default_cwd)},
               {"claude_path", records::text_or_null(s.claude_path)},
               {"model", records::text_or_null(s.model)},
               {"permission_mode", records::text_or_null(s.permission_mode)},
               {"auto_titles", s.auto_titles},
               {"keep_awake", s.keep_awake},
               {"open_at_login", s.open_at_login},
               {"engines", engines},
               {"custom_commands", commands},
               {"permissions", kGrade.at(static_cast<std::size_t>(s.permissions))},
               {"phone_web_url", records::text_or_null(s.phone_web_url)},
               {"agent", records::text_or_null(s.agent)},
               {"app_url", records::text_or_null(s.app_url)},
               {"app_start", records::text_or_null(s.app_start)},
               {"allow_home", s.allow_home}};
}

Settings settings_from_json(const Value& v) { return json::read_value<Settings>(v); }

// Works on the raw text because a repeated key can be noticed only while the text is being parsed.
Settings settings_from_text(std::string_view text) { return json::read_text<Settings>(text); }

RecentSession recent_from_json(const Value& v) { return json::read_value<RecentSession>(v); }

CustomCommand custom_command_from_json(const Value& v) { return json::read_value<CustomCommand>(v); }

Mode mode_from_json(const Value& v) { return json::read_value<Mode>(v); }

}  // namespace tr_session
