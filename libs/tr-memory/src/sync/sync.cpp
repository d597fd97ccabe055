/*
 * Runs one sync between the ledger and the team's storage, and holds the line format that uploads
 * and downloads share. `run` batches new learnings locally, pulls unless the session is ending,
 * pushes the waiting batches and, at a session's end, considers a snapshot. A failed batch, pull,
 * push or snapshot becomes a line in `report.offline` and does not stop the steps after it.
 * `encode` and `decode` convert between episodes and JSON lines, and `take_in` stores decoded
 * episodes and counts them.
 */
#include "tr_memory/sync.hpp"

#include <exception>

#include <fmt/format.h>

#include "sync/pull.hpp"
#include "sync/push.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/sync/snapshot.hpp"
#include "tr_memory/sync/worker.hpp"

namespace tr_memory::sync {

namespace {

std::string chain_of(const std::exception& e) { return tr_core::Error::from(e).chain(); }

}  // namespace

// The first part is always present, the others only when they have something to tell. A quiet run
// reads "listed 3 objects, downloaded 0, 0 new episodes (0 already known)".
std::string Report::summary() const {
  std::vector<std::string> parts;
  parts.push_back(fmt::format("listed {} objects, downloaded {}, {} new episodes ({} already known)", listed,
                              downloaded, new_episodes, known));
  if (bootstrap) parts.push_back(fmt::format("bootstrapped from {}", *bootstrap));
  if (!pushed.empty()) parts.push_back(fmt::format("pushed {}", fmt::join(pushed, ", ")));
  if (queued != 0) parts.push_back(fmt::format("{} batch(es) queued for the next attempt", queued));
  if (snapshot) parts.push_back(fmt::format("snapshot {}", *snapshot));
  for (const auto& reason : offline) parts.push_back(fmt::format("offline: {}", reason));
  return fmt::format("{}", fmt::join(parts, "; "));
}

Report run(const config::Config& settings, ledger::Ledger& ledger, bool session_ending) {
  Report report;
  // Comes before the configuration check, so learnings reach the outbox even on a device that
  // cannot upload yet.
  try {
    push::batch_new(settings, ledger);
  } catch (const std::exception& e) {
    report.offline.push_back(fmt::format("batch: {}", chain_of(e)));
  }
  // Called right before returning, because a push changes the number. A ledger that cannot be read
  // counts as 0 instead of failing the run.
  auto count_queued = [&] {
    try {
      report.queued = ledger.pending_batches().size();
    } catch (const std::exception&) {
      report.queued = 0;
    }
  };
  if (!settings.team_id || !settings.worker_url || !settings.token) {
    report.offline.emplace_back(kNotConfigured);
    count_queued();
    return report;
  }
  // Optional so that the client can be made inside the try block and still be used after it.
  std::optional<worker::Worker> client;
  try {
    client.emplace(worker::Worker::make(settings));
  } catch (const std::exception& e) {
    report.offline.push_back(chain_of(e));
    return report;
  }
  if (!session_ending) {
    try {
      // `report` is filled by reference, so whatever was counted before an exception stays in it.
      pull::pull(settings, ledger, *client, report);
    } catch (const std::exception& e) {
      report.offline.push_back(fmt::format("pull: {}", chain_of(e)));
    }
  }
  try {
    push::push_pending(settings, ledger, *client, report);
  } catch (const std::exception& e) {
    report.offline.push_back(fmt::format("push: {}", chain_of(e)));
  }
  if (session_ending) {
    try {
      snapshot::maybe_write(settings, ledger, *client, report);
    } catch (const std::exception& e) {
      report.offline.push_back(fmt::format("snapshot: {}", chain_of(e)));
    }
  }
  count_queued();
  return report;
}

std::string team_prefix(std::string_view team) { return fmt::format("team/{}/", team); }

// The first 10 characters of the time are its date, so id "x" on 1 May 2024 gives
// "2024-05-01-x.jsonl".
std::string object_name(std::string_view id) {
  const std::string now = tr_core::time::format_whole_seconds(tr_core::time::now());
  return fmt::format("{}-{}.jsonl", now.substr(0, 10), id);
}

// Wants exactly two slashes after the prefix. With prefix "team/t1/", the key
// "team/t1/episodes/ann/a.jsonl" gives "episodes" and "ann"; more or fewer levels give none.
std::optional<KeyParts> parse_key(std::string_view prefix, std::string_view key) {
  if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
  if (key.size() < 6 || key.substr(key.size() - 6) != ".jsonl") return std::nullopt;
  const std::string_view rest = key.substr(prefix.size());
  const auto first = rest.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = rest.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (rest.find('/', second + 1) != std::string_view::npos) return std::nullopt;
  return KeyParts{std::string(rest.substr(0, first)), std::string(rest.substr(first + 1, second - first - 1))};
}

// One episode outside the team space fails the whole text, so a wrong selection by a caller cannot
// put a private learning into an upload.
std::string encode(std::span<const Episode> episodes) {
  std::string out;
  for (const auto& e : episodes) {
    if (e.space != Space::team)
      throw tr_core::Error(fmt::format("refusing to upload {} episode {}", e.space.name(), e.uuid));
    out += e.to_json();
    out += '\n';
  }
  return out;
}

// A line that does not parse or validate costs only itself: it is counted in `skipped` and reading
// goes on. With `author` given, lines by anyone else are skipped too.
Decoded decode(std::string_view text, std::optional<std::string_view> author) {
  Decoded out;
  std::size_t at = 0;
  // `at` may equal the size: a text ending in a newline then yields one last empty line, dropped
  // as blank. Size + 1 ends the loop.
  while (at <= text.size()) {
    const auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (tr_core::text::trim_unicode(line).empty()) continue;
    try {
      Episode e = Episode::from_json(line);
      e.validate();
      if (e.space != Space::team || (author && e.author != *author)) {
        ++out.skipped;
        continue;
      }
      out.episodes.push_back(std::move(e));
    } catch (const std::exception&) {
      ++out.skipped;
    }
  }
  return out;
}

// Skipped lines also go into `known`, so the new and known counts together rise by the number of
// lines that were not blank.
void take_in(ledger::Ledger& ledger, const Decoded& decoded, Report& report) {
  for (const auto& e : decoded.episodes) {
    if (learnlog::insert(ledger, e, true))
      ++report.new_episodes;
    else
      ++report.known;
  }
  report.known += decoded.skipped;
}

// Content that is not UTF-8 becomes none, while its name stays; the pairs keep their number and
// order.
std::vector<std::pair<std::string, std::optional<std::string>>> text_or_none(
    std::vector<std::pair<std::string, std::optional<std::string>>> pairs) {
  for (auto& [name, bytes] : pairs)
    if (bytes && !tr_core::text::valid_utf8(*bytes)) bytes.reset();
  return pairs;
}

}  // namespace tr_memory::sync
