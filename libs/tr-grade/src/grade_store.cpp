// The grading store: trust earned per project and signature in "trust.json", the log of decided
// requests in "grades.jsonl", and the asks that wait for the user's answer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/home.hpp"
#include "tr_grade/grade.hpp"

namespace tr_grade::grade {

namespace paths = tr_core::paths;

namespace {

namespace json = tr_core::json;
using Json = nlohmann::json;

// The position in these three lists is cast to the enum in read_log_line, so their order must
// follow the enums, and their texts must equal what name() writes.
constexpr std::string_view kGrades[] = {"G0", "G1", "G2", "G3", "G4", "G5"};
constexpr std::string_view kVerdicts[] = {"allow", "ask", "deny"};
constexpr std::string_view kAnswers[] = {"allow", "allow_always", "deny"};

Json optional_text(const std::optional<std::string_view>& text) {
  return text ? Json(std::string(*text)) : Json(nullptr);
}

template <class E>
std::optional<std::string_view> optional_name(const std::optional<E>& e) {
  if (!e) return std::nullopt;
  return name(*e);
}

// The two counts must be present; a record without "always" reads as false.
TrustRecord read_record(const json::Node& n) {
  json::Fields f(n, "TrustRecord", {"approvals", "denials", "last_approved_at", "always"});
  TrustRecord r;
  r.approvals = f.required<std::uint32_t>("approvals");
  r.denials = f.required<std::uint32_t>("denials");
  r.last_approved_at = f.optional<std::string>("last_approved_at");
  r.always = f.with_default<bool>("always", false);
  return r;
}

// The members of an object node with their positions kept; fails on any other value.
template <class F>
void each_member(const json::Node& n, F&& f) {
  if (!n->is_object()) n.fail_type("a map");
  for (const auto& member : n->items()) f(member.key(), *n.find(member.key()));
}

// A missing file and a text that cannot be read as a table both give none.
std::optional<TrustTable> load_trust(const std::filesystem::path& file) {
  const std::optional<std::string> text = paths::read_file(file);
  return text ? read_trust(*text) : std::nullopt;
}

// Appends one line in a single write, so that lines of several processes do not mix. Throws
// tr_core::Error when the whole line was not written.
void append_log(const std::filesystem::path& file, const LogEntry& e) {
  // The line end is part of the same string, so one write carries both.
  const std::string line = write_log_line(e) + "\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw tr_core::Error(fmt::format("writing {}", file.string()), {tr_core::os_error(errno)});
  int err = 0;
  std::size_t done = 0;
  // A short write goes on where it stopped, and one interrupted by a signal is tried again. A
  // write of 0 bytes is turned into EIO, since the loop would otherwise never end.
  while (done < line.size() && err == 0) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else if (n == 0)
      err = EIO;
    else
      done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Reported after the file is closed, from the saved `err`, because close may change errno.
  if (err != 0) throw tr_core::Error(fmt::format("writing {}", file.string()), {tr_core::os_error(err)});
}

// Applies one change to the trust table and saves it when the change says it changed anything.
// The desktop and the permission hook's processes each hold a table of their own, so the change
// is made under "trust.json.lock" to the file's current table, never losing another process's
// update. A lock that cannot be taken still lets the change through. A save that fails throws
// tr_core::Error and leaves the table as the file holds it.
template <class Change>
bool change_trust(const std::filesystem::path& data_folder, const std::filesystem::path& file, TrustTable& table,
                  Change&& change) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  // Held until the function returns, so that loading, changing and saving all happen under the one
  // lock.
  std::optional<tr_core::platform::FileLock> lock;
  try {
    lock = tr_core::platform::lock_file(tr_core::home_file(data_folder, tr_core::Location::trust_lock));
  } catch (const std::exception&) {
  }
  // Takes over other processes' updates even when the change then does nothing. If the file gives
  // no table, the one in memory is kept and the next save writes it out.
  if (auto current = load_trust(file)) table = std::move(*current);
  // The change works on a copy, which becomes the table only after replace_file has succeeded.
  TrustTable changed = table;
  if (!change(changed)) return false;
  paths::replace_file(file, write_trust(changed));
  table = std::move(changed);
  return true;
}

}  // namespace

void to_json(Json& j, const LogEntry& e) {
  j = TR_JSON_MEMBERS(Json, e, at, session, project, tool, signature, reason);
  j["grade"] = name(e.grade);
  j["would"] = name(e.would);
  // "auto" is a C++ keyword, so the member is called `automatic` and the key is set by hand.
  j["auto"] = optional_text(optional_name(e.automatic));
  j["answer"] = optional_text(optional_name(e.answer));
}

void to_json(Json& j, const GradeStats& s) {
  j = TR_JSON_MEMBERS(Json, s, answered, would_save, false_allows, auto_allowed);
}

std::string time_text(tr_core::time::Time t) { return tr_core::time::format_store_t(t); }

// Writes project, then signature, then record, the nesting that read_trust expects.
std::string write_trust(const TrustTable& table) {
  json::Writer w(json::Layout::pretty);
  w.begin_object();
  for (const auto& [project, records] : table) {
    w.key(project).begin_object();
    for (const auto& [signature, r] : records) {
      TR_JSON_FIELDS(w.key(signature).begin_object(), r, approvals, denials, last_approved_at, always).end_object();
    }
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// All or nothing: one bad record makes the whole text unreadable, so that no half-read table is
// later saved over the file.
std::optional<TrustTable> read_trust(std::string_view text) {
  try {
    const json::Document doc = json::Document::parse(text);
    TrustTable table;
    each_member(doc.node(), [&](const std::string& project, const json::Node& records) {
      TrustMap map;
      each_member(records, [&](const std::string& signature, const json::Node& record) {
        map.insert_or_assign(signature, read_record(record));
      });
      table.insert_or_assign(project, std::move(map));
    });
    return table;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string write_log_line(const LogEntry& e) {
  json::Writer w(json::Layout::compact);
  TR_JSON_FIELDS(w.begin_object(), e, at, session, project, tool, signature)
      .field("grade", name(e.grade))
      .field("reason", e.reason)
      .field("would", name(e.would))
      .field("auto", optional_name(e.automatic))
      .field("answer", optional_name(e.answer))
      .end_object();
  return w.take();
}

// Any missing or malformed required member gives none, and log_entries then leaves that line out.
std::optional<LogEntry> read_log_line(std::string_view line) {
  try {
    const json::Document doc = json::Document::parse(line);
    json::Fields f(doc.node(), "LogEntry",
                   {"at", "session", "project", "tool", "signature", "grade", "reason", "would", "auto", "answer"});
    LogEntry e;
    e.at = f.required<std::string>("at");
    e.session = f.required<std::string>("session");
    e.project = f.required<std::string>("project");
    e.tool = f.required<std::string>("tool");
    e.signature = f.required<std::string>("signature");
    e.grade = static_cast<Grade>(json::read_enum(f.node("grade"), kGrades));
    e.reason = f.required<std::string>("reason");
    e.would = static_cast<Verdict>(json::read_enum(f.node("would"), kVerdicts));
    // An absent member and a null one both leave the value unset; any other text must be a known
    // name.
    if (const auto n = f.maybe_node("auto"); n && !n->value().is_null())
      e.automatic = static_cast<Verdict>(json::read_enum(*n, kVerdicts));
    if (const auto n = f.maybe_node("answer"); n && !n->value().is_null())
      e.answer = static_cast<Answer>(json::read_enum(*n, kAnswers));
    return e;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Lines that cannot be read are skipped, so one damaged line does not hide the rest. A last line
// without a line end is read too.
std::vector<LogEntry> log_entries(std::string_view text) {
  std::vector<LogEntry> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Strips the carriage return of a Windows line end.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto e = read_log_line(line)) out.push_back(std::move(*e));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Starts with an empty trust table when the file gives none. The log is not read here.
Store Store::open(const std::filesystem::path& data_folder, const std::filesystem::path& user_home) {
  Store s;
  s.data_folder_ = data_folder;
  s.user_home_ = user_home;
  s.trust_file_ = tr_core::home_file(data_folder, tr_core::Location::trust);
  s.log_file_ = tr_core::home_file(data_folder, tr_core::Location::grades);
  if (auto table = load_trust(s.trust_file_)) s.trust_ = std::move(*table);
  return s;
}

// Grades the call with the trust table in memory. An allow or deny is logged at once; an ask is
// kept in `pending_` until answered() completes its entry or dropped() discards it, so a dropped
// ask leaves no log line.
Judgement Store::judge(std::string_view session, std::string_view request, const std::filesystem::path& folder,
                       std::string_view tool, const nlohmann::json& input, Mode mode) {
  const std::string project = folder.string();
  const auto it = trust_.find(project);
  Judgement j =
      grade(tool, input, folder, mode, it == trust_.end() ? TrustMap{} : it->second, user_home_, data_folder_);

  LogEntry e;
  e.at = time_text(tr_core::time::now());
  e.session = session;
  e.project = project;
  e.tool = tool;
  e.signature = j.signature;
  e.grade = j.grade;
  e.reason = j.reason;
  e.would = j.would;
  // Set only when no user is asked, which lets stats() tell automatic decisions from answered
  // ones.
  if (j.verdict != Verdict::ask) e.automatic = j.verdict;

  switch (j.verdict) {
    case Verdict::ask:
      // A second ask with the same session and request replaces the first. `e` is moved from here
      // and must not be used afterwards.
      pending_.insert_or_assign({std::string(session), std::string(request)}, std::move(e));
      break;
    case Verdict::allow:
    case Verdict::deny:
      // The call is answered whether or not its record is written.
      try {
        // An allow keeps an existing record's last approval fresh; it earns no approval.
        if (j.verdict == Verdict::allow) {
          change_trust(data_folder_, trust_file_, trust_, [&](TrustTable& table) {
            const auto p = table.find(project);
            // Returning false skips the save, so an allow without a trust record does not rewrite
            // the file.
            if (p == table.end()) return false;
            const auto r = p->second.find(j.signature);
            if (r == p->second.end()) return false;
            r->second.last_approved_at = time_text(tr_core::time::now());
            return true;
          });
        }
      } catch (const std::exception&) {
      }
      // Kept apart from the block above, so that a failed trust save does not cost the log line.
      try {
        append_log(log_file_, e);
      } catch (const std::exception&) {
      }
      break;
  }
  return j;
}

// Takes the entry out of `pending_` first: a repeated or unknown answer finds nothing and changes
// neither trust nor log, even if saving fails below.
void Store::answered(std::string_view session, std::string_view request, Answer answer) {
  auto node = pending_.extract({std::string(session), std::string(request)});
  if (node.empty()) return;
  LogEntry& e = node.mapped();
  e.answer = answer;
  std::optional<tr_core::Error> failure;
  // Refused calls earn no trust.
  if (e.signature != "denied") {
    try {
      change_trust(data_folder_, trust_file_, trust_, [&](TrustTable& table) {
        // Creates the project and the record on the first answer. A denial wipes earned trust:
        // after 4 approvals it leaves 0 approvals, 1 denial and `always` off, and the next allow
        // counts from 1 again.
        TrustRecord& r = table[e.project][e.signature];
        if (answer == Answer::deny) {
          ++r.denials;
          r.approvals = 0;
          r.always = false;
        } else {
          ++r.approvals;
          r.last_approved_at = time_text(tr_core::time::now());
          if (answer == Answer::allow_always) r.always = true;
        }
        return true;
      });
    } catch (const std::exception& ex) {
      // Held back so that the log line is still written. If both steps fail, this first failure is
      // the one thrown.
      failure = tr_core::Error::from(ex);
    }
  }
  try {
    append_log(log_file_, e);
  } catch (const std::exception& ex) {
    if (!failure) failure = tr_core::Error::from(ex);
  }
  if (failure) throw *failure;
}

// Forgets a waiting ask without touching trust or the log.
void Store::dropped(std::string_view session, std::string_view request) {
  pending_.erase({std::string(session), std::string(request)});
}

// Looks in the file's current table, so it also finds records another process has added. False
// means there was nothing to remove.
bool Store::revoke(std::string_view project, std::string_view signature) {
  // The project's entry stays, even when its map is now empty.
  return change_trust(data_folder_, trust_file_, trust_, [&](TrustTable& table) {
    const auto p = table.find(project);
    if (p == table.end()) return false;
    const auto r = p->second.find(signature);
    if (r == p->second.end()) return false;
    p->second.erase(r);
    return true;
  });
}

// Returns a copy from the table in memory, empty for an unknown project; the file is not read
// again.
TrustMap Store::trusted(std::string_view project) const {
  const auto it = trust_.find(project);
  return it == trust_.end() ? TrustMap{} : it->second;
}

// Reads the whole log, turns it round so the newest entry comes first, and keeps at most `n`.
std::vector<LogEntry> Store::recent(std::size_t n) const {
  std::vector<LogEntry> entries = log_entries(paths::read_file(log_file_).value_or(""));
  std::reverse(entries.begin(), entries.end());
  if (entries.size() > n) entries.resize(n);
  return entries;
}

// Counts per grade; a grade without log entries has no item in the map.
std::map<Grade, GradeStats> Store::stats() const {
  std::map<Grade, GradeStats> out;
  for (const LogEntry& e : log_entries(paths::read_file(log_file_).value_or(""))) {
    GradeStats& s = out[e.grade];
    // Counted before the test for an answer, because automatic decisions carry none and would be
    // skipped.
    if (e.automatic == Verdict::allow) ++s.auto_allowed;
    if (!e.answer) continue;
    ++s.answered;
    // Compares the verdict grading would have given with the user's answer: would allow but denied
    // is a false allow, would allow and allowed is an ask that could have been saved. Other
    // answered entries count only in `answered`.
    if (e.would == Verdict::allow) {
      if (*e.answer == Answer::deny)
        ++s.false_allows;
      else
        ++s.would_save;
    }
  }
  return out;
}

}  // namespace tr_grade::grade
