/*
 * Packs the team learnings of a ledger into one object, and fills a ledger from such an object.
 * The object is a JSON header line followed by one learning per line; `covers` in the header names
 * the objects whose content the snapshot stands for. `maybe_write` decides by age whether a new
 * one is due, `write` uploads what `build` assembles, and `bootstrap` goes the other way and marks
 * the covered objects as seen.
 */
#include "tr_memory/sync/snapshot.hpp"

#include <chrono>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "sync/push.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"

namespace tr_memory::sync::snapshot {

namespace {

using tr_core::time::Time;

std::optional<Time> meta_time(const ledger::Ledger& ledger, std::string_view key) {
  const auto value = ledger.get_meta(key);
  if (!value) return std::nullopt;
  return tr_core::time::parse_memory(*value);
}

}  // namespace

std::string write_header(const HeaderLine& line) {
  const Header& h = line.snapshot;
  tr_core::json::Ordered header = TR_JSON_MEMBERS(tr_core::json::Ordered, h, version, team, author, created_at, covers);
  tr_core::json::Ordered out = tr_core::json::Ordered::object();
  out["snapshot"] = std::move(header);
  return tr_core::json::write(out);
}

// A missing member, a wrong type and broken JSON all surface as one "bad snapshot header" error
// with the cause wrapped inside.
HeaderLine read_header(std::string_view line) {
  try {
    const auto value = tr_core::json::parse(line);
    if (!value.is_object() || !value.contains("snapshot")) throw tr_core::Error("missing field `snapshot`");
    const auto& h = value.at("snapshot");
    if (!h.is_object()) throw tr_core::Error("`snapshot` is not an object");
    HeaderLine out;
    out.snapshot.version = h.at("version").get<int>();
    out.snapshot.team = h.at("team").get<std::string>();
    out.snapshot.author = h.at("author").get<std::string>();
    out.snapshot.created_at = h.at("created_at").get<std::string>();
    out.snapshot.covers = h.at("covers").get<std::vector<std::string>>();
    return out;
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("bad snapshot header", e);
  }
}

std::string build(const config::Config& settings, ledger::Ledger& ledger) {
  if (!settings.team_id) throw tr_core::Error("TR_TEAM_ID is not set");
  HeaderLine line;
  line.snapshot.team = *settings.team_id;
  line.snapshot.author = settings.user_id;
  line.snapshot.created_at = tr_core::time::format_whole_seconds(tr_core::time::now());
  // Whoever starts from this snapshot marks these keys as seen, so the list has to match what the
  // ledger has taken in.
  line.snapshot.covers = ledger.seen_episode_objects();
  // A learning that looks like it holds a secret stays on this device, also when it came from a teammate.
  const auto team =
      push::withhold_secrets(ledger.select_episodes("space = 'team' ORDER BY created_at, uuid"), settings, ledger);
  // `encode` ends each learning with a newline and throws on an episode outside the team space.
  // With no learnings left the object is the header line alone.
  return write_header(line) + "\n" + encode(team);
}

std::string write(const config::Config& settings, ledger::Ledger& ledger, const worker::Worker& worker) {
  const std::string bytes = build(settings, ledger);
  const std::string name = object_name(random_uuid());
  // The upload comes before both ledger writes: if `put` throws, no time is recorded and a later
  // `maybe_write` still finds the snapshot due.
  const std::string key = worker.put("snapshots", name, bytes);
  ledger.set_meta("own_snapshot_at", tr_core::time::format_store_t(tr_core::time::now()));
  ledger.mark_seen(key);
  return key;
}

void maybe_write(const config::Config& settings, ledger::Ledger& ledger, const worker::Worker& worker, Report& report) {
  if (ledger.count(Space::team) == 0) return;
  std::optional<Time> last;
  // The later of the two times counts. With neither recorded, the age check is skipped and a
  // snapshot is written at once.
  for (const auto* key : {"newest_snapshot_at", "own_snapshot_at"}) {
    const auto t = meta_time(ledger, key);
    if (t && (!last || *t > *last)) last = t;
  }
  if (last) {
    // Spans beyond the clock's range are never due.
    using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
    // Tested before the conversion below, because a larger count of days would overflow the
    // clock's finer unit.
    const auto max_days = std::chrono::duration_cast<Days>(Time::duration::max()).count();
    if (settings.snapshot_days > max_days || settings.snapshot_days < -max_days) return;
    const auto span = std::chrono::duration_cast<Time::duration>(Days(settings.snapshot_days));
    const auto now = tr_core::time::now();
    // With `snapshot_days` 7, a last snapshot 6 days and 23 hours old returns here, while one
    // exactly 7 days old is due.
    if (now - *last < span) return;
  }
  report.snapshot = write(settings, ledger, worker);
}

void bootstrap(ledger::Ledger& ledger, const worker::Worker& worker, const std::string& key, Report& report) {
  auto entries = worker.get_bytes({key});
  if (entries.empty()) throw tr_core::Error("no snapshot body");
  auto& entry = entries.front();
  if (entry.error) throw *entry.error;
  if (!tr_core::text::valid_utf8(*entry.bytes)) throw tr_core::Error(key + " is not UTF-8 text");
  const std::string_view text = *entry.bytes;
  const auto newline = text.find('\n');
  const std::string_view head = text.substr(0, newline);
  // Without a newline the text is a header alone. The test is needed because npos + 1 wraps to 0,
  // which would hand the header to `decode` as a learning.
  const std::string_view rest = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  const HeaderLine line = read_header(head);
  take_in(ledger, decode(rest), report);
  // Keys are marked only after header and learnings went through; an exception earlier leaves them
  // unseen.
  for (const auto& covered : line.snapshot.covers) ledger.mark_seen(covered);
  ledger.mark_seen(key);
  ++report.downloaded;
  report.bootstrap = key;
}

}  // namespace tr_memory::sync::snapshot
