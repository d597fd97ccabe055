#pragma once
// Coarse usage events, appended as JSON lines to "telemetry/outbox.jsonl" in
// the home folder, and the random install id the uploader sends with them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tr_core {
struct Home;
}

namespace tr_core::telemetry {

class Event {
 public:
  enum class Kind : std::uint8_t {
    app_opened,
    learning_recorded,
    recall_served,
    research_reused,
    microbrowser_run,
    panel_viewed,
    session_started,
    turn_finished,
    learning_flagged,
    team_created,
    team_joined,
  };

  static Event app_opened() { return Event(Kind::app_opened); }
  static Event learning_recorded(std::string_view kind) { return Event(Kind::learning_recorded, std::string(kind)); }
  static Event recall_served(std::uint64_t learnings) { return Event(Kind::recall_served, learnings); }
  static Event research_reused() { return Event(Kind::research_reused); }
  static Event microbrowser_run(bool passed) { return Event(Kind::microbrowser_run, passed); }
  static Event panel_viewed(std::string_view panel) { return Event(Kind::panel_viewed, std::string(panel)); }
  static Event session_started() { return Event(Kind::session_started); }
  static Event turn_finished(std::string_view outcome) { return Event(Kind::turn_finished, std::string(outcome)); }
  static Event learning_flagged(std::string_view reason) { return Event(Kind::learning_flagged, std::string(reason)); }
  static Event team_created() { return Event(Kind::team_created); }
  static Event team_joined() { return Event(Kind::team_joined); }

  Kind kind() const { return kind_; }
  // The name written to the outbox, e.g. "app_opened".
  std::string_view wire_name() const;
  // Compact JSON text of the properties object ("{}" for kinds without a
  // payload), or none when the payload word is not allowed.
  std::optional<std::string> props() const;

 private:
  using Payload = std::variant<std::monostate, std::string, std::uint64_t, bool>;
  explicit Event(Kind kind) : kind_(kind) {}
  Event(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// Whether this process counts usage. Off until the entry turns it on from the
// configuration (`config::TelemetryConfig::on`); the desktop's privacy switch
// turns it off and on again while it runs.
void set_counting(bool on) noexcept;
bool counting() noexcept;

// Records the event in home.dir while the process counts usage; never reports a failure.
void record(const Home& home, const Event& event) noexcept;

// The home folder the entry counts this process's usage in, for the events of code that is
// handed no home; record(event) records there, and nowhere before it is given.
void count_in(const std::filesystem::path& home);
void record(const Event& event) noexcept;

// Appends the event's line to the outbox under `home` and trims the outbox to
// its newest 1,000 lines. A refused event writes nothing. Throws tr_core::Error.
void record_in(const std::filesystem::path& home, const Event& event);

// The pending outbox lines, oldest first, without line endings. Blank lines
// and lines that are not valid UTF-8 are left out.
std::vector<std::string> pending_in(const std::filesystem::path& home);

// Removes the oldest `count` pending lines (all of them when fewer remain).
void drop_sent_in(const std::filesystem::path& home, std::size_t count);

// The install id (32 hexadecimal digits), made and stored on first use.
std::string install_id_in(const std::filesystem::path& home);

// The allowed panel name equal to `name`, or none.
std::optional<std::string_view> panel(std::string_view name);

}  // namespace tr_core::telemetry
