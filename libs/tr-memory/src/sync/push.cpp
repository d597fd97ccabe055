/*
 * Carries local team learnings out in two steps that can lie far apart. batch_new() filters the
 * waiting learnings, writes them as one file in the outbox and records the batch in the ledger;
 * push_pending() later uploads each recorded batch. The two are tied together by name: the last
 * part of a batch's key is its file name in the outbox.
 */
#include "sync/push.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/replace.hpp"
#include "common/uuid.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/common/credentials.hpp"
#include "tr_memory/hooks.hpp"

namespace tr_memory::sync::push {

namespace fs = std::filesystem;

namespace {

fs::path outbox(const config::Config& settings) { return settings.home / "outbox"; }

}  // namespace

std::vector<Episode> withhold_secrets(std::vector<Episode> episodes, const config::Config& settings,
                                      ledger::Ledger& ledger) {
  std::vector<Episode> kept;
  kept.reserve(episodes.size());
  for (auto& e : episodes) {
    // Learnings held back here are not handed to create_batch(), so they keep no batch and are
    // checked again at the next one.
    const auto kind = credentials::find(e.full_text());
    if (!kind) {
      kept.push_back(std::move(e));
      continue;
    }
    hooks::log(settings, fmt::format("not shared: team learning {} looks like it holds a {}", e.uuid, *kind));
    try {
      ledger.bump_meta("shares_refused");
    } catch (const std::exception&) {  // the learning stays held back all the same
    }
  }
  return kept;
}

std::optional<std::string> batch_new(const config::Config& settings, ledger::Ledger& ledger) {
  auto waiting = withhold_secrets(
      ledger.select_episodes("space = 'team' AND origin = 'local' AND batch IS NULL ORDER BY created_at"), settings,
      ledger);
  if (waiting.empty()) return std::nullopt;
  const std::string id = random_uuid();
  const std::string name = object_name(id);
  // Without a team the key is only a placeholder under "unsynced/". Both forms end in "/" and the
  // name, which is the part push_pending() relies on.
  std::string key = settings.team_id
                        ? fmt::format("{}episodes/{}/{}", team_prefix(*settings.team_id), settings.user_id, name)
                        : fmt::format("unsynced/{}", name);
  const std::string bytes = encode(waiting);
  std::error_code ec;
  fs::create_directories(outbox(settings), ec);
  if (ec) throw tr_core::Error(fmt::format("cannot create {}", outbox(settings).string()), {ec.message()});
  const fs::path file = outbox(settings) / name;
  // The file is written before the ledger entry, so a recorded batch starts out with its bytes in
  // place.
  files::replace(file, bytes);
  try {
    ledger.create_batch(id, key, waiting);
  } catch (...) {
    // Not recorded: its learnings go into a batch of another name next time.
    fs::remove(file, ec);
    throw;
  }
  return key;
}

void push_pending(const config::Config& settings, ledger::Ledger& ledger, const worker::Worker& worker,
                  Report& report) {
  for (const auto& batch : ledger.pending_batches()) {
    // Takes what follows the last slash: "unsynced/abc" gives "abc", and a key without a slash is
    // used whole.
    const auto slash = batch.key.rfind('/');
    const std::string name = slash == std::string::npos ? batch.key : batch.key.substr(slash + 1);
    const fs::path file = outbox(settings) / name;
    std::optional<std::string> bytes = files::read_whole(file);
    if (!bytes || !tr_core::text::valid_utf8(*bytes)) {
      // Rebuilt from the ledger, whose learnings may have changed since they were batched.
      bytes = encode(withhold_secrets(ledger.select_episodes_with("batch = ?1 ORDER BY created_at", {batch.id}),
                                      settings, ledger));
    }
    std::string key;
    // The first failed upload ends the run; this batch and those after it stay pending for the
    // next attempt.
    try {
      key = worker.put("episodes", name, *bytes);
    } catch (const std::exception& e) {
      throw tr_core::Error::wrap(fmt::format("batch {}", name), e);
    }
    // Recorded before the file is deleted, so if recording fails the same bytes are still there to
    // send again under the same name. A failed delete is ignored, since the batch is no longer
    // pending.
    ledger.mark_pushed(batch.id);
    std::error_code ec;
    fs::remove(file, ec);
    report.pushed.push_back(std::move(key));
  }
}

}  // namespace tr_memory::sync::push
