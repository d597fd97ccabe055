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

#include <nlohmann/json.hpp>

#include "tr_core/base/time.hpp"
#include "tr_session/chat.hpp"

namespace tr_session::grade {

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

// The grading store of the data folder. It keeps the mode that later tool calls are
// graded under. Grading by risk is not part of this build yet: until it is, every call is
// judged "ask", so the user answers each one.
class Store {
 public:
  static Store open(const std::filesystem::path& data_folder);
  Mode mode() const { return mode_; }
  void set_mode(Mode m) { mode_ = m; }

  Judgement judge(std::string_view session, std::string_view request, const std::filesystem::path& folder,
                  std::string_view tool, const nlohmann::json& input, Mode mode);
  // The user's answer to a pending ask.
  void answered(std::string_view session, std::string_view request, chat::Decision decision);
  // A pending ask closed without an answer.
  void dropped(std::string_view session, std::string_view request);

 private:
  std::filesystem::path folder_;
  Mode mode_ = Mode::shadow;
};

// Whether an agent's file write may go ahead: the refusal text, or none. Until grading by
// risk is part of this build, only writes inside the session's folder go ahead.
std::optional<std::string> refuse_write(const std::filesystem::path& path, const std::filesystem::path& folder,
                                        Mode mode);

}  // namespace tr_session::grade
