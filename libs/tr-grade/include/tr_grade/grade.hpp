#pragma once
// Permission grading: the modes, the trust a kind of call earns in a project, and the store
// the manager keeps the current mode in.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/time.hpp"

namespace tr_grade::grade {

enum class Mode : std::uint8_t { shadow, careful, balanced, autonomous, yolo };

std::string_view name(Mode m);
// Exactly the lower-case names; fails with "invalid Mode: {}".
Mode parse_mode(std::string_view text);

enum class Grade : std::uint8_t { G0, G1, G2, G3, G4, G5 };
std::string_view name(Grade g);

enum class Verdict : std::uint8_t { allow, ask, deny };

// The trust one signature has earned in one project.
struct TrustRecord {
  std::uint32_t approvals = 0;                  // since the last denial
  std::uint32_t denials = 0;                    // ever, until the record is revoked
  std::optional<std::string> last_approved_at;  // RFC 3339, UTC
  bool always = false;                          // allow_always since the last denial

  // Whether a call of grade `g` may go through on this record at the time `now`: never G4 or
  // G5, never after a denial, and only within 30 days of the last approval.
  bool trusted(Grade g, tr_core::time::Time now) const;
  bool trusted(Grade g) const { return trusted(g, tr_core::time::now()); }
};

// The four keys, "last_approved_at" null when there is none.
void to_json(nlohmann::json& j, const TrustRecord& r);
// Counts must be unsigned 32-bit integers; "last_approved_at" may be a text, null or absent;
// "always" true or false or absent; other keys are ignored. Throws tr_core::Error (invalid).
void from_json(const nlohmann::json& j, TrustRecord& r);

// A project's trust records by signature.
using TrustMap = std::map<std::string, TrustRecord, std::less<>>;

struct Judgement {
  std::string signature;
  std::string reason;
  std::uint32_t approvals = 0;  // earlier approvals of the signature
  Verdict verdict = Verdict::ask;
  Grade grade = Grade::G0;
  Verdict would = Verdict::ask;  // the balanced mode's verdict
};

// One tool call judged under `mode`: its action rated with `folder` as the project, the trust
// its signature has earned in `trust`, and the verdict. `home` is the user's home folder and
// `own_home` the program's, both resolved by the caller. Never fails.
Judgement grade(std::string_view tool, const nlohmann::json& input, const std::filesystem::path& folder, Mode mode,
                const TrustMap& trust, const std::filesystem::path& home, const std::filesystem::path& own_home);

// The user's answer to a request that was put to them.
enum class Answer : std::uint8_t { allow, allow_always, deny };
std::string_view name(Answer a);

// One decided request, as the grade log and the pending asks keep it.
struct LogEntry {
  std::string at;  // when it was judged, in the store's time form
  std::string session;
  std::string project;
  std::string tool;
  std::string signature;
  Grade grade = Grade::G0;
  std::string reason;
  Verdict would = Verdict::ask;
  std::optional<Verdict> automatic;  // "auto": allow or deny applied without asking
  std::optional<Answer> answer;
};

// Counters of one grade over the grade log.
struct GradeStats {
  std::uint32_t answered = 0;
  std::uint32_t would_save = 0;    // answered other than deny where balanced would allow
  std::uint32_t false_allows = 0;  // answered deny where balanced would allow
  std::uint32_t auto_allowed = 0;
};

std::string_view name(Verdict v);

// The session commands' forms: every key present, null for none.
void to_json(nlohmann::json& j, const LogEntry& e);
void to_json(nlohmann::json& j, const GradeStats& s);

// The store's time form: RFC 3339 in UTC ending "+00:00".
std::string time_text(tr_core::time::Time t);

// Trust records by project key, then signature.
using TrustTable = std::map<std::string, TrustMap, std::less<>>;

// "trust.json": the pretty form, keys in ascending order.
std::string write_trust(const TrustTable& table);
// Nothing when anything in the text fails (a key twice in one record included).
std::optional<TrustTable> read_trust(std::string_view text);
// One line of "grades.jsonl": compact, keys in field order, no line break.
std::string write_log_line(const LogEntry& e);
std::optional<LogEntry> read_log_line(std::string_view line);
// The entries of a grade log's text in file order: lines end at "\n" (a "\r" before it is
// dropped), a last line without one counts, and lines that do not parse are skipped.
std::vector<LogEntry> log_entries(std::string_view text);

// The grading store of the data folder: the trust earned per project and signature
// ("trust.json"), the log of decided requests ("grades.jsonl"), the requests waiting for the
// user, and the mode the manager keeps here. A judgement is made even when its record cannot be
// written; an answer or a revocation whose record was not saved throws tr_core::Error, and the
// table in memory stays as the file holds it.
class Store {
 public:
  // `user_home` is the user's home folder (empty when there is none); the data folder itself
  // is protected from agents like the default one.
  static Store open(const std::filesystem::path& data_folder, const std::filesystem::path& user_home);
  Mode mode() const { return mode_; }
  void set_mode(Mode m) { mode_ = m; }

  // Grades a call in `folder` (the project key, as given) and records it: an ask waits for
  // its answer, an allow or a deny is logged.
  Judgement judge(std::string_view session, std::string_view request, const std::filesystem::path& folder,
                  std::string_view tool, const nlohmann::json& input, Mode mode);
  // The user's answer to a pending ask: trust is earned or lost, and the ask is logged. The ask
  // is closed even when that fails.
  void answered(std::string_view session, std::string_view request, Answer answer);
  // A pending ask closed without an answer; not logged.
  void dropped(std::string_view session, std::string_view request);
  // Removes a signature's record; false when there was none.
  bool revoke(std::string_view project, std::string_view signature);
  TrustMap trusted(std::string_view project) const;
  // Every project's trust records, as this store last read or wrote them.
  const TrustTable& projects() const { return trust_; }
  // At most `n` logged requests, newest first.
  std::vector<LogEntry> recent(std::size_t n) const;
  std::map<Grade, GradeStats> stats() const;

 private:
  std::filesystem::path trust_file_;
  std::filesystem::path log_file_;
  std::filesystem::path user_home_;
  std::filesystem::path data_folder_;
  TrustTable trust_;
  std::map<std::pair<std::string, std::string>, LogEntry> pending_;
  Mode mode_ = Mode::shadow;
};

// What makes a permission hook's input unusable ("cwd" or "tool_name" not a text), or none.
std::optional<std::string> hook_input_problem(const nlohmann::json& hook);

// The answer to Claude Code's permission hook: the call graded under the mode of the
// desktop's settings and recorded in the data folder's store. Allow and deny are answered,
// an ask gets no reply (the agent asks the user itself), and so does unusable input.
std::optional<nlohmann::json> hook_reply(const std::filesystem::path& data_folder,
                                         const std::filesystem::path& user_home, const nlohmann::json& hook);

}  // namespace tr_grade::grade
