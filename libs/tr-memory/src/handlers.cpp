/*
 * Runs the memory steps of a session: a digest at its start, grading, recall and guidance capture
 * at a prompt, research, grading and procedures at the end of a turn, and queued work at its end.
 * The steps share a ledger, whose started_at and prompt_at entries mark the window for grading,
 * and per-session cache files for shown learnings and topic vectors. Session start writes
 * started_at, the first prompt copies it into prompt_at, and turn end grades only when prompt_at
 * exists. Optional steps catch their own exceptions, so one that fails is logged and the next
 * still runs.
 */
#include "tr_memory/handlers.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/replace.hpp"
#include "feedback/grading.hpp"
#include "feedback/guidance.hpp"
#include "llm/llm.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_memory/hooks/antigravity.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/projects.hpp"
#include "tr_memory/recall.hpp"
#include "tr_memory/recall/hints.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_memory/worker.hpp"
#include "tr_memory/writeback.hpp"

namespace tr_memory::hooks {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using features::Feature;

constexpr std::size_t kPromptChars = 500;
constexpr std::size_t kTopicChars = 600;
// Counts the current prompt's vector too, so at most two older ones stay beside it.
constexpr std::size_t kTopicVectors = 3;
// A size in bytes; below it topic_check gives no notice.
constexpr std::uintmax_t kLongTranscript = 400'000;
// 172,800 seconds are 48 hours, measured from a file's last write.
constexpr auto kShownKeep = std::chrono::seconds(172'800);
constexpr auto kShownCleanEvery = std::chrono::minutes(10);

std::string now_micros() { return tr_core::time::format_micros(tr_core::time::now()); }

std::string_view graph_name(recall::GraphState state) {
  switch (state) {
    case recall::GraphState::Live:
      return "Live";
    case recall::GraphState::Cached:
      return "Cached";
    case recall::GraphState::LedgerOnly:
      return "LedgerOnly";
    case recall::GraphState::Local:
      return "Local";
  }
  // Reached only by a value outside the enumerators; it keeps a return on that path.
  return "Local";
}

std::optional<std::string> session_of(const HookInput& input) {
  if (input.session_id.empty()) return std::nullopt;
  return input.session_id;
}

std::string chain(const std::exception& e) { return tr_core::Error::from(e).chain(); }

// The session's cached array of `kind`; none when its file is missing, unreadable or partly written.
std::optional<Json> read_cached_array(const config::Config& settings, std::string_view kind,
                                      const std::string& session_id) {
  const auto path = cache_file(settings, kind, session_id, ".json");
  if (!path) return std::nullopt;
  const auto text = files::read_whole(*path);
  if (!text) return std::nullopt;
  auto value = tr_core::json::try_parse(*text);
  if (!value || !value->is_array()) return std::nullopt;
  return value;
}

// The session's shown list; a missing, unreadable or partly written file is empty.
std::vector<std::string> read_shown(const config::Config& settings, const std::string& session_id) {
  std::vector<std::string> shown;
  const auto value = read_cached_array(settings, "shown", session_id);
  if (!value) return shown;
  for (const Json& item : *value) {
    // One item that is not a string discards the strings already read too, so the caller gets the
    // full list or an empty one, not a part of it.
    if (!item.is_string()) return {};
    shown.push_back(item.get<std::string>());
  }
  return shown;
}

// The grades as a bracketed list of (learning, grade) pairs.
std::string grades_text(const std::vector<std::pair<std::string, learnlog::Grade>>& grades) {
  std::string out = "[";
  for (std::size_t i = 0; i < grades.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("(\"{}\", {})", grades[i].first, grades[i].second.name());
  }
  return out + "]";
}

// Reads all or nothing: one malformed vector or number empties the result. topic_check then sees
// fewer than two vectors and gives no notice.
std::vector<std::vector<float>> read_topic(const config::Config& settings, const std::string& session_id) {
  std::vector<std::vector<float>> vectors;
  const auto value = read_cached_array(settings, "topic", session_id);
  if (!value) return vectors;
  for (const Json& item : *value) {
    if (!item.is_array()) return {};
    std::vector<float> v;
    for (const Json& x : item) {
      if (!x.is_number()) return {};
      v.push_back(x.get<float>());
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

// Whether the folder's old lists are due to be dropped: at its first list of this process, then
// once in a while (a long-lived service writes one at every prompt).
bool clean_due(const fs::path& folder, fs::file_time_type now) {
  // Shared by all threads of the process. The lock covers both the lookup and the update, so two
  // prompts at once cannot both find the same folder due.
  static std::mutex lock;
  static std::map<fs::path, fs::file_time_type> last;
  const std::lock_guard hold(lock);
  // try_emplace leaves an existing time as it is and reports whether it inserted one. With a last
  // clean at 12:00, a call at 12:09 returns false and one at 12:10 returns true.
  auto [it, first] = last.try_emplace(folder, now);
  if (!first && now - it->second < kShownCleanEvery) return false;
  // The time moves only when a clean is due; moving it on false answers would put off the clean
  // for as long as prompts keep coming.
  it->second = now;
  return true;
}

// A missing path or an unreadable size counts as small, which keeps the topic notice quiet when
// the length is unknown. A file of exactly 400,000 bytes is not small.
bool small_transcript(const std::optional<std::string>& transcript_path) {
  if (!transcript_path) return true;
  std::error_code ec;
  const auto size = fs::file_size(*transcript_path, ec);
  return ec || size < kLongTranscript;
}

}  // namespace

// Registers the project even when recall is off. An exception from the ledger or from recall
// leaves this function, whereas prompt_submit turns it into a reply.
std::optional<std::string> session_start(const config::Config& settings, const HookInput& input,
                                         const stack::TrCommand& exe) {
  // A missing source counts as a startup; other sources start no worker.
  if (!input.source || *input.source == "startup") spawn_worker(settings, exe, Phase::Start);
  auto ledger = ledger::Ledger::open(settings.ledger_path());
  projects::saw(ledger, hook_cwd(input));
  if (!settings.features.on(Feature::recall)) return std::nullopt;
  // Set before the digest is built, so the window that prompt_submit opens from this time also
  // covers the learnings shown here. With recall off it is not written, and the window opens at
  // the first prompt instead.
  ledger.set_meta(fmt::format("started_at:{}", input.session_id), now_micros());
  const std::string project = hook_project(input, settings.app.environment());
  const std::string query =
      fmt::format("{}: how to build, test and work in this project; what worked and what failed", project);
  const recall::Digest digest = recall::digest_for(settings, ledger, project, query, "session", {}, session_of(input));
  log(settings, fmt::format("recall session {} project {}: {}", input.session_id, project, graph_name(digest.graph)));
  // prompt_submit reads this list back and passes it to recall as exclusions, so the first prompt
  // does not repeat the digest.
  save_shown(settings, input.session_id, digest.shown);
  return context_reply("SessionStart", digest.text);
}

// The order matters: grading uses the old window before it is moved, and the shown list is read,
// extended by recall and by capture, and saved once at the end.
std::optional<std::string> prompt_submit(const config::Config& settings, const HookInput& input) {
  if (input.session_id.empty() || !input.prompt || tr_core::text::trim_unicode(*input.prompt).empty()) {
    return std::nullopt;
  }
  const std::string& sid = input.session_id;
  const std::string& prompt = *input.prompt;
  const std::string project = hook_project(input, settings.app.environment());
  // Optional because the ledger is opened inside the try block but used after it.
  std::optional<ledger::Ledger> opened;
  try {
    opened.emplace(ledger::Ledger::open(settings.ledger_path()));
  } catch (const std::exception& e) {
    const std::string error = chain(e);
    log(settings, fmt::format("recall: {}", error));
    // Later steps need the ledger, so the function stops here, but with a reply that says why
    // nothing was recalled.
    return context_reply(
        "UserPromptSubmit",
        fmt::format("Tallowreach's learning memory could not be read ({}); no learnings were recalled for this task.",
                    error));
  }
  ledger::Ledger& ledger = *opened;
  try {
    save_prompt(settings, sid, prompt);
  } catch (const std::exception& e) {
    log(settings, fmt::format("could not save prompt for {}: {}", sid, chain(e)));
  }
  const std::string typed = guidance::typed(prompt);
  const std::string window_key = fmt::format("prompt_at:{}", sid);
  // Read before the window is moved below, because grading needs the time at which the earlier
  // prompt opened it.
  const auto previous = ledger.get_meta(window_key);
  // A session's first prompt has no earlier window, so nothing is graded then.
  if (previous && !typed.empty()) {
    try {
      const auto graded = grading::on_prompt(ledger, sid, typed, *previous);
      if (!graded.empty()) log(settings, fmt::format("graded {}: {}", sid, grades_text(graded)));
    } catch (const std::exception& e) {
      log_error(settings, "grading", tr_core::Error::from(e));
    }
  }
  const auto started = ledger.get_meta(fmt::format("started_at:{}", sid));
  // Say the session started at 10:00 and the first prompt comes at 10:05: the window opens at
  // 10:00, to take in what the session digest showed. A typed prompt at 10:20 moves it to 10:20. A
  // later prompt with no typed text leaves it where it is.
  if (!previous) {
    ledger.set_meta(window_key, started ? *started : now_micros());
  } else if (!typed.empty()) {
    ledger.set_meta(window_key, now_micros());
  }
  const bool first = ledger.first_time(fmt::format("prompted:{}", sid));
  std::vector<std::string> shown = read_shown(settings, sid);
  std::vector<std::string> parts;

  if (settings.features.on(Feature::prompt_recall)) {
    // A copy, so that the placeholder entry added below does not get into the saved shown list.
    std::vector<std::string> exclude = shown;
    // A later prompt of the session, though nothing was shown yet.
    if (exclude.empty() && !first) exclude.emplace_back();
    // The project name goes in front of the prompt's first 500 characters, as in "demo: fix the
    // build".
    const std::string query = fmt::format("{}: {}", project, tr_core::unicode::first_chars(prompt, kPromptChars));
    try {
      const recall::Digest digest = recall::digest_for(settings, ledger, project, query, "task", exclude, sid);
      log(settings,
          fmt::format("recall task {} project {}: {}, {} new, {} chars", sid, project, graph_name(digest.graph),
                      digest.shown.size(), tr_core::unicode::char_count(digest.text)));
      // Joins the list saved at the end, so later prompts of the session exclude these learnings.
      shown.insert(shown.end(), digest.shown.begin(), digest.shown.end());
      if (!digest.text.empty()) parts.push_back(digest.text);
    } catch (const std::exception& e) {
      const auto error = tr_core::Error::from(e);
      log_error(settings, "recall", error);
      // A failed search becomes part of the reply, which tells it apart from a search that found
      // nothing.
      parts.push_back(fmt::format(
          "Tallowreach's learning memory could not be searched ({}); no learnings were recalled for this task.",
          error.chain()));
    }
  }

  if (settings.features.on(Feature::writeback)) {
    try {
      const guidance::Captured captured = guidance::capture(settings, ledger, project, typed, sid);
      if (!captured.kept.empty() || !captured.confirmed.empty()) {
        log(settings, fmt::format("guidance {} project {}: {} kept, {} confirmed", sid, project, captured.kept.size(),
                                  captured.confirmed.size()));
        // The session has just seen this text in the prompt itself, so it counts as shown and
        // later recalls exclude it.
        for (const Episode& e : captured.kept) shown.push_back(e.text);
      }
    } catch (const std::exception& e) {
      log_error(settings, "guidance", tr_core::Error::from(e));
    }
  }

  // Gets the whole prompt rather than the typed part, and runs whatever features are on. Its
  // notice comes after the recalled text.
  if (auto notice = topic_check(settings, sid, prompt, input.transcript_path)) parts.push_back(std::move(*notice));
  // Saved before the early return below, so captured guidance is recorded even when there is
  // nothing to reply.
  save_shown(settings, sid, shown);
  if (parts.empty()) return std::nullopt;
  std::string text = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) text += "\n\n" + parts[i];
  return context_reply("UserPromptSubmit", text);
}

// Reads the transcript once and hands the same text to research, grading and procedures. It
// returns quietly without a path, a session id or a regular file, but throws when the file is
// there and cannot be read.
void turn_end(const config::Config& settings, const HookInput& input, const stack::TrCommand& exe) {
  if (!input.transcript_path || input.session_id.empty()) return;
  std::error_code ec;
  const fs::path transcript_path(*input.transcript_path);
  if (!fs::is_regular_file(transcript_path, ec)) return;
  const std::string& sid = input.session_id;
  auto ledger = ledger::Ledger::open(settings.ledger_path());
  const std::string project = hook_project(input, settings.app.environment());
  std::optional<std::string> transcript = files::read_whole(transcript_path);
  if (!transcript) throw tr_core::Error(fmt::format("cannot read {}", transcript_path.string()));
  // Must come before the uses below, which then see one line format whichever tool wrote the
  // transcript. Text not recognised as Antigravity's comes back unchanged.
  transcript = antigravity::normalize_transcript(std::move(*transcript));

  const std::uint64_t kept = research::store(ledger, research::extract(*transcript, sid, project));
  if (kept > 0) log(settings, fmt::format("research {}: {} kept at turn end", sid, kept));

  // Both graders get the same window, the one prompt_submit last stored. Without one, grading is
  // skipped and the writeback steps still run.
  if (const auto window = ledger.get_meta(fmt::format("prompt_at:{}", sid))) {
    try {
      const auto graded = grading::on_turn_end(ledger, sid, *window, grading::last_turn(*transcript));
      if (!graded.empty()) log(settings, fmt::format("graded {}: {} correct at turn end", sid, graded.size()));
    } catch (const std::exception& e) {
      log_error(settings, "grading", tr_core::Error::from(e));
    }
    // A try block of its own, so hints are graded even when the grading above failed.
    try {
      const auto hinted = hints::grade_hints(ledger, sid, *window);
      if (!hinted.empty()) {
        log(settings, fmt::format("graded {}: {} failure hint(s) correct (no repeat)", sid, hinted.size()));
      }
    } catch (const std::exception& e) {
      log_error(settings, "grading", tr_core::Error::from(e));
    }
  }
  if (settings.features.on(Feature::writeback)) {
    try {
      const auto kept = writeback::keep_procedures(settings, ledger, sid, *transcript, project);
      if (!kept.empty()) log(settings, fmt::format("procedures {}: {} kept (no LLM)", sid, kept.size()));
    } catch (const std::exception& e) {
      log_error(settings, "procedures", tr_core::Error::from(e));
    }
    // Availability is tested first, so without an LLM the transcript is not examined for a
    // summary. spawn_summary gets the transcript's path, not the normalized text held here.
    if (llm::available(settings) && writeback::needs_summary(ledger, sid, *transcript, writeback::kTurnToolUses))
      spawn_summary(settings, exe, sid, transcript_path, hook_cwd(input));
  }
}

// Compares the prompt's vector with those of up to three earlier prompts. A notice needs three
// things at once: a best likeness below 0.1, at least two stored vectors, and a transcript of
// 400,000 bytes or more.
std::optional<std::string> topic_check(const config::Config& settings, const std::string& session_id,
                                       const std::string& prompt, const std::optional<std::string>& transcript_path) {
  // Short prompts such as "yes, go on" say too little about a topic; they are neither compared nor
  // stored.
  if (tr_core::unicode::words(prompt).size() < 5) return std::nullopt;
  const std::string_view trimmed = tr_core::text::trim_unicode(prompt);
  // Prompts that open with these texts are left out before anything is stored, so they do not
  // shift the session's topic.
  for (const std::string_view opening :
       {std::string_view("This session is being continued"), std::string_view("Your claude.ai usage limit"),
        std::string_view("[Request interrupted")}) {
    if (trimmed.starts_with(opening)) return std::nullopt;
  }
  // Checked before the embedding, which would be wasted if the vectors had nowhere to be kept.
  const auto path = cache_file(settings, "topic", session_id, ".json");
  if (!path) return std::nullopt;
  std::vector<std::vector<float>> stored = read_topic(settings, session_id);
  std::vector<float> vector;
  try {
    vector = tr_core::embed::embed(tr_core::unicode::first_chars(prompt, kTopicChars));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Stays at the lowest float when nothing is stored or each likeness is NaN, so the prompt then
  // counts as not similar; with nothing stored, the test for few vectors still prevents a notice.
  float best = std::numeric_limits<float>::lowest();
  for (const auto& v : stored) {
    const float similarity = tr_core::embed::cosine(v, vector);
    if (!std::isnan(similarity)) best = std::max(best, similarity);
  }
  // Taken before the list is changed below; counting afterwards would give a different answer.
  const bool few = stored.size() < 2;
  const bool similar = best >= 0.1F;
  const bool small = small_transcript(transcript_path);
  // On a change of topic the old vectors go, even if the transcript is too small for a notice. The
  // new topic starts with this prompt alone, so the next one finds a single vector, counts as few
  // and does not bring the notice again.
  if (!similar && !few) {
    stored.clear();
  } else if (stored.size() >= kTopicVectors) {
    // Makes room for the new vector: with three stored, the oldest is erased, two stay, and the
    // push below makes three again.
    stored.erase(stored.begin(), stored.end() - static_cast<std::ptrdiff_t>(kTopicVectors - 1));
  }
  stored.push_back(std::move(vector));
  try {
    write_cache(settings, "topic", session_id, ".json", tr_core::json::write(Json(stored)));
  } catch (const std::exception&) {
    // The topic file is a hint; a failed write only loses it.
  }
  // Tested after the write, so the vector is kept whether or not a notice is given.
  if (similar || few || small) return std::nullopt;
  log(settings, fmt::format("topic change {}: best likeness {:.2f}", session_id, best));
  return "This prompt looks unrelated to the earlier work in this session. If so, suggest to the user (in one line, at "
         "the end of your answer) that /clear or a new tab would start fresh with less context to re-read. Don't "
         "clear anything yourself.";
}

// Queues first and spawns second, so the entry is in place before the worker starts. An empty
// transcript path is treated as none.
void session_end(const config::Config& settings, const HookInput& input, const stack::TrCommand& exe) {
  std::optional<fs::path> transcript;
  if (input.transcript_path && !input.transcript_path->empty()) transcript = fs::path(*input.transcript_path);
  queue_end(settings, input.session_id, transcript, hook_cwd(input));
  spawn_worker(settings, exe, Phase::End);
}

// Drops lists older than 48 hours when a clean is due, then writes this session's list. A failed
// write is logged and not thrown, so it does not cost the caller its reply.
void save_shown(const config::Config& settings, const std::string& session_id, const std::vector<std::string>& shown) {
  if (session_id.empty()) return;
  const fs::path folder = settings.home / "cache" / "shown";
  const auto now = fs::file_time_type::clock::now();
  if (clean_due(folder, now)) {
    std::error_code ec;
    const auto cutoff = now - kShownKeep;
    // The error-code forms do not throw for file system errors: a missing folder or a failed step
    // ends the loop.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // Separate from the loop's own code, so a file that cannot be examined or removed is skipped
      // and the clean goes on.
      std::error_code item_ec;
      const auto written = it->last_write_time(item_ec);
      if (!item_ec && written < cutoff) fs::remove(it->path(), item_ec);
    }
  }
  try {
    write_cache(settings, "shown", session_id, ".json", tr_core::json::write(Json(shown)));
  } catch (const std::exception& e) {
    log(settings, fmt::format("could not save recall for {}: {}", session_id, chain(e)));
  }
}

}  // namespace tr_memory::hooks
