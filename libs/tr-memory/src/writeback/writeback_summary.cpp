// Turning the new part of an agent's transcript into learnings with the summary model.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "feedback/grading.hpp"
#include "feedback/guidance.hpp"
#include "llm/llm.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/common/credentials.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/hooks/antigravity.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/ledger/procedure.hpp"
#include "tr_memory/search.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_memory/writeback.hpp"
#include "writeback/transcript_lines.hpp"

namespace tr_memory::writeback {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tr_core::json::member;

// Searched for in the raw line, so only this compact spelling without spaces counts. A copy quoted
// inside a JSON string has escaped quotes and does not match.
constexpr std::string_view kToolUse = R"("type":"tool_use")";
// The limits named Chars count characters and apply to single items; the one named Bytes bounds
// the whole condensed text.
constexpr std::size_t kTextChars = 1500;
constexpr std::size_t kErrorChars = 400;
constexpr std::size_t kInputChars = 300;
constexpr std::size_t kCondensedBytes = 40000;
constexpr std::size_t kQueryChars = 2000;
constexpr std::size_t kListed = 10;
// Matches the "At most 6 episodes" in kSummaryInstructions; change both together.
constexpr std::size_t kAnswerElements = 6;

std::string marker_key(std::string_view session_id) { return fmt::format("summarised:{}", session_id); }

std::uint64_t tool_uses(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t at = text.find(kToolUse); at != std::string_view::npos;
       at = text.find(kToolUse, at + kToolUse.size()))
    ++n;
  return n;
}

// The pointer leads into value, so it is valid only while that value lives unchanged. Null means
// the value is not a string.
const std::string* text_of(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// A text unchanged, any other value as compact JSON.
std::string as_text(const Json& value) {
  if (const std::string* s = text_of(value)) return *s;
  return tr_core::json::write(value);
}

// A message content as text: a text unchanged, an array as its items' texts joined by line feeds.
std::string content_text(const Json& content) {
  if (const std::string* s = text_of(content)) return *s;
  std::string out;
  if (!content.is_array()) return out;
  // A flag instead of out.empty(), so that an empty first text still gets its line feed. Items
  // without a string "text" are skipped without leaving a gap.
  bool first = true;
  for (const auto& item : content) {
    const std::string* t = text_of(member(item, "text"));
    if (t == nullptr) continue;
    if (!first) out += '\n';
    out += *t;
    first = false;
  }
  return out;
}

// Text the harness put in a user message ("<command-name>…" and the like).
bool harness_text(std::string_view text) { return !text.empty() && text.front() == '<'; }

// The moment of the first line whose "timestamp" reads as RFC 3339.
std::optional<tr_core::time::Time> first_timestamp(std::string_view transcript) {
  for (const std::string_view line : tr_core::text::split_lines(transcript)) {
    // A cheap search that spares parsing lines which cannot hold the field.
    if (line.find("\"timestamp\"") == std::string_view::npos) continue;
    const auto value = tr_core::json::try_parse(line);
    if (!value) continue;
    if (const std::string* at = text_of(member(*value, "timestamp")))
      if (auto t = tr_core::time::parse_memory(*at)) return t;
  }
  return std::nullopt;
}

// The learnings kept already, each once: this session's, the project's since the
// transcript began, then the project's most recent.
std::vector<Episode> known_learnings(ledger::Ledger& ledger, std::string_view session_id, std::string_view project,
                                     std::string_view transcript) {
  // An episode found by several of the queries stays at its first place. That order matters later,
  // since sort_by_score is stable and leaves equal scores as they were gathered.
  std::vector<Episode> known;
  std::unordered_set<std::string> ids;
  auto add = [&](std::vector<Episode> found) {
    for (auto& e : found)
      if (ids.insert(e.uuid).second) known.push_back(std::move(e));
  };
  add(ledger.select_episodes_with("session_id = ?1 ORDER BY created_at", {std::string(session_id)}));
  if (const auto since = first_timestamp(transcript))
    add(ledger.recorded_since(project, tr_core::time::format_whole_seconds(*since)));
  add(ledger.recent_for_project(project, guidance::kRecent));
  return known;
}

// The ten known learnings nearest the condensed text, as "- " lines; "(none)" without any.
std::string known_list(ledger::Ledger& ledger, const std::vector<Episode>& known, std::string_view condensed) {
  // Indexed first so that learnings recorded a moment ago, such as the procedures summarise_new
  // has just kept, can have a vector to be scored by.
  search::index_pending(ledger);
  std::unordered_map<std::string, std::vector<float>> vectors;
  for (auto& [uuid, vector] : ledger.vectors(tr_core::embed::embedder().id()))
    vectors.emplace(std::move(uuid), std::move(vector));
  // Only the first 2000 characters of the condensed text form the query, so its beginning decides
  // which learnings are listed.
  const std::vector<float> query = tr_core::embed::embed(tr_core::unicode::first_chars(condensed, kQueryChars));
  auto scored = scored_by_vector(known, vectors, query);
  sort_by_score(scored);
  const auto lines = bullet_lines(scored, kListed);
  if (lines.empty()) return "(none)";
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The view points into element and must not outlive it. A missing key and a value that is not text
// both give nullopt.
std::optional<std::string_view> text_member(const Json& element, std::string_view key) {
  if (const std::string* s = text_of(member(element, key))) return std::string_view(*s);
  return std::nullopt;
}

// The kind of secret that one of the element's texts looks like it holds.
std::optional<std::string_view> secret_in(const Json& element) {
  for (const std::string_view key : {"text", "why", "instead"}) {
    if (const auto text = text_member(element, key))
      if (auto kind = credentials::find(*text)) return kind;
  }
  return std::nullopt;
}

// Records the usable elements among the first six of the answer's "episodes".
std::vector<Episode> record_answer(const config::Config& settings, ledger::Ledger& ledger, const Json& answer,
                                   std::string_view session_id, const std::string& project,
                                   const std::vector<Episode>& known) {
  // May contain episodes that were stored before, because record returns an existing one when it
  // finds the same learning.
  std::vector<Episode> recorded;
  const Json& episodes = member(answer, "episodes");
  // An answer without an "episodes" array records nothing and is not an error, so summarise_new
  // still moves its marker past these lines.
  if (!episodes.is_array()) return recorded;
  const std::optional<std::string> session{std::string(session_id)};
  // The limit counts elements looked at, not recorded: if two of the first six are skipped, a
  // seventh does not take their place.
  for (std::size_t i = 0; i < episodes.size() && i < kAnswerElements; ++i) {
    const Json& element = episodes[i];
    const auto text = text_member(element, "text");
    if (!text || tr_core::text::trim_unicode(*text).empty()) continue;
    // Compared with the stored learnings and with those already taken from this answer, so two
    // near-equal elements yield one.
    if (known_text(known, recorded, *text)) continue;
    // Needed here because these learnings are private and record checks only team ones. One
    // suspicious field drops the whole element, and the log names only the kind of secret.
    if (const auto kind = secret_in(element)) {
      hooks::log(settings,
                 fmt::format("summary {}: left out a learning that looks like it holds a {}", session_id, *kind));
      continue;
    }
    Kind kind = Kind::parse(text_member(element, "kind").value_or("note"));
    Reason reason = Reason::make(text_member(element, "why"), text_member(element, "instead"));
    // record throws for a failed learning without a reason, which would lose the elements after
    // it; as a note it is still kept.
    if (kind == Kind::failed && !reason.why) kind = Kind::note;
    recorded.push_back(record(settings, ledger, Space::private_, kind, project, *text, std::move(reason), session));
  }
  return recorded;
}

}  // namespace

// Tied to the code that reads the answer: record_answer looks up "episodes", "kind", "text", "why"
// and "instead" by these names, and the "already known (listed)" part refers to the list that
// summarise_new puts in the message. A renamed key here has to be renamed there too.
const std::string_view kSummaryInstructions =
    R"txt(You turn part of a coding-agent session transcript into durable learnings, so that future sessions on this project get the work right the first time, without the user having to repeat themselves. Return only JSON: {"episodes": [{"kind": "worked|failed|decision|environment", "text": "...", "why": "...", "instead": "..."}]}. Keep what a future agent would otherwise get wrong or have to ask about: how the user wants things done in general (standing preferences, corrections they made, conventions they enforced: kind decision, text starting "User guidance: "; never an instruction that only applied to this one task, such as "don't change any files" or "answer briefly"); commands and workflows that worked here (build, test, run, deploy); environment facts (tools, versions, paths, quirks); and approaches that failed. Each text is one self-contained sentence or two, specific enough to reuse without the transcript (name commands, files, tools, versions). For a failed approach, text is what was tried, why is what made it fail (required), and instead is what worked or should be done instead (omit when unknown). Leave out why and instead for other kinds. Skip one-off details of this task that won't come up again, anything already known (listed), chit-chat, secrets, tokens and personal data. At most 6 episodes; return {"episodes": []} when nothing is worth keeping.)txt";

// Keeps the input order and drops nothing: an episode without a stored vector scores 0 and can
// still be listed when there are few others.
std::vector<std::pair<float, Episode>> scored_by_vector(
    std::vector<Episode> episodes, const std::unordered_map<std::string, std::vector<float>>& vectors,
    std::span<const float> query) {
  std::vector<std::pair<float, Episode>> scored;
  scored.reserve(episodes.size());
  for (auto& e : episodes) {
    const auto it = vectors.find(e.uuid);
    const float score = it == vectors.end() ? 0.0F : tr_core::embed::cosine(it->second, query);
    scored.emplace_back(score, std::move(e));
  }
  return scored;
}

// Counts characters, not bytes, so a multi-byte character is not cut in half. The ellipsis comes
// on top of the limit: "abcdef" with n = 3 gives "abc…".
std::string truncate_chars(std::string_view text, std::size_t n) {
  if (tr_core::unicode::char_count(text) <= n) return std::string(text);
  return fmt::format("{}…", tr_core::unicode::first_chars(text, n));
}

// The returned lines are views into transcript, which must outlive them. With 120 lines and a
// marker of 100, lines holds the last 20 and total is 120, the value to store as the next marker.
// A marker at or past the end gives no lines.
Unsummarised unsummarised_lines(const ledger::Ledger& ledger, std::string_view session_id,
                                std::string_view transcript) {
  const std::uint64_t marker = marker_value(ledger.get_meta(marker_key(session_id)));
  std::vector<std::string_view> lines = tr_core::text::split_lines(transcript);
  Unsummarised out;
  out.total = lines.size();
  if (marker < lines.size()) out.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(marker), lines.end());
  return out;
}

// Tells whether a model call could be worth its cost. One sign is enough: a prompt that redirects
// the agent or contains guidance, or a tool call that lookup_of recognises. Lines that are not
// JSON are skipped.
bool has_candidates(std::string_view transcript) {
  for (const std::string_view line : tr_core::text::split_lines(transcript)) {
    const auto value = tr_core::json::try_parse(line);
    if (!value) continue;
    const Json& content = member(member(*value, "message"), "content");
    if (procedure::user_prompt_of_line(*value)) {
      const std::string text = content_text(content);
      if (grading::redirect(text) || !guidance::extract(text).empty()) return true;
    }
    // Tested separately from the prompt check, since a message that passed as a prompt without a
    // sign may still carry an array of items.
    if (!content.is_array()) continue;
    for (const auto& item : content) {
      const std::string* type = text_of(member(item, "type"));
      if (type == nullptr || *type != "tool_use") continue;
      // Repacks the transcript's "name" and "input" under the keys tool_name and tool_input for
      // lookup_of.
      const Json call = {{"tool_name", member(item, "name")}, {"tool_input", member(item, "input")}};
      if (research::lookup_of(call)) return true;
    }
  }
  return false;
}

// Reduces the transcript to labelled entries for USER, AGENT, TOOL and TOOL ERROR, each shortened.
// Other line types, unreadable lines and text the harness inserted are left out.
std::string condense(std::string_view transcript) {
  std::vector<std::string> parts;
  for (const std::string_view line : tr_core::text::split_lines(transcript)) {
    const auto value = tr_core::json::try_parse(line);
    if (!value) continue;
    const std::string* type_text = text_of(member(*value, "type"));
    const std::string_view type = type_text != nullptr ? std::string_view(*type_text) : std::string_view();
    const Json& content = member(member(*value, "message"), "content");
    const bool user = type == "user";
    if (user && content.is_string()) {
      const std::string& text = content.get_ref<const std::string&>();
      if (!harness_text(text)) parts.push_back("USER: " + truncate_chars(text, kTextChars));
      continue;
    }
    // Plain string content was handled above for users only, so an assistant message counts only
    // when its content is an array.
    if ((!user && type != "assistant") || !content.is_array()) continue;
    for (const auto& item : content) {
      const std::string* item_type = text_of(member(item, "type"));
      if (item_type == nullptr) continue;
      if (*item_type == "tool_result") {
        const Json& error = member(item, "is_error");
        // Output of successful calls is dropped; only results with is_error set to true are kept,
        // as they show what went wrong.
        if (error.is_boolean() && error.get<bool>())
          parts.push_back("TOOL ERROR: " + truncate_chars(as_text(member(item, "content")), kErrorChars));
      } else if (*item_type == "tool_use") {
        const std::string* name = text_of(member(item, "name"));
        parts.push_back(fmt::format("TOOL {}: {}", name != nullptr ? *name : "?",
                                    truncate_chars(tr_core::json::write(member(item, "input")), kInputChars)));
      } else if (*item_type == "text") {
        const std::string* text = text_of(member(item, "text"));
        const std::string_view said = text != nullptr ? std::string_view(*text) : std::string_view();
        if (user && harness_text(said)) continue;
        parts.push_back(fmt::format("{}{}", user ? "USER: " : "AGENT: ", truncate_chars(said, kTextChars)));
      }
    }
  }
  std::string all = fmt::format("{}", fmt::join(parts, "\n"));
  if (all.size() <= kCondensedBytes) return all;
  // Drops the oldest part and keeps the end. For 50000 bytes the cut starts at 10000, then moves
  // forward past UTF-8 continuation bytes (10xxxxxx) so that the text does not begin inside a
  // character. The note in front comes on top of the limit.
  std::size_t cut = all.size() - kCondensedBytes;
  while (cut < all.size() && (static_cast<unsigned char>(all[cut]) & 0xC0U) == 0x80U) ++cut;
  return "[earlier part omitted]\n" + all.substr(cut);
}

// A check that neither calls the model nor changes the ledger, using the tool-use and candidate
// tests of summarise_new. It does not normalise the transcript, so the caller should pass it in
// the form summarise_new works on, or the line marker will not fit.
bool needs_summary(const ledger::Ledger& ledger, std::string_view session_id, std::string_view transcript,
                   std::uint64_t min_tool_uses) {
  const std::string part = fmt::to_string(fmt::join(unsummarised_lines(ledger, session_id, transcript).lines, "\n"));
  if (tool_uses(part) < min_tool_uses) return false;
  return has_candidates(part);
}

// Summarises the lines after the session's marker and returns what was recorded. An empty result
// can mean no model, no new lines, too few tool uses or nothing worth keeping; failures to read
// the transcript throw.
std::vector<Episode> summarise_new(const config::Config& settings, ledger::Ledger& ledger, std::string_view session_id,
                                   const fs::path& transcript_path, const fs::path& folder,
                                   std::uint64_t min_tool_uses) {
  if (!llm::available(settings)) return {};
  std::error_code ec;
  fs::create_directories(settings.home, ec);
  if (ec) throw tr_core::Error(fmt::format("cannot create {}", settings.home.string()), {ec.message()});
  // Held until the summary returns, model call included; the kernel drops it with the process.
  const auto lock = tr_core::platform::lock_file(settings.home / "summary.lock");

  // Read while the lock is held, as is the marker below, so lines that an earlier holder finished
  // are not summarised a second time.
  std::string transcript;
  try {
    transcript = tr_core::platform::read_whole(transcript_path, tr_core::platform::FinalLink::follow);
  } catch (const std::exception& e) {
    throw tr_core::Error(fmt::format("read transcript {}", transcript_path.string()),
                         {tr_core::Error::from(e).chain()});
  }
  if (!tr_core::text::valid_utf8(transcript))
    throw tr_core::Error(fmt::format("read transcript {}", transcript_path.string()), {"not valid UTF-8 text"});
  // Antigravity's steps are read in their Claude form.
  transcript = antigravity::normalize_transcript(std::move(transcript));

  // Lines are counted after normalising, so the stored marker refers to the normalised transcript
  // and not to the lines of the file.
  const Unsummarised unread = unsummarised_lines(ledger, session_id, transcript);
  if (unread.lines.empty()) return {};
  const std::string part = fmt::to_string(fmt::join(unread.lines, "\n"));
  // The marker stays where it is, so these lines add up with later ones until there are enough
  // tool uses.
  if (tool_uses(part) < min_tool_uses) return {};

  const std::string project = project_name(folder);
  // Gets the whole transcript because it keeps its own marker. It runs before the known learnings
  // are gathered, so that new procedures are among them and the model is told of them.
  keep_procedures(settings, ledger, session_id, transcript, project);

  const std::string condensed = condense(part);
  // Nothing here is worth a model call, so the marker moves on and these lines are not considered
  // again.
  if (tr_core::text::trim_unicode(condensed).empty() || !has_candidates(part)) {
    ledger.set_meta(marker_key(session_id), std::to_string(unread.total));
    return {};
  }

  const std::vector<Episode> known = known_learnings(ledger, session_id, project, transcript);
  const std::string message =
      fmt::format("Project: {}\nAlready known:\n{}\n\nTranscript (the part not summarised yet):\n{}", project,
                  known_list(ledger, known, condensed), condensed);
  // If the call or the parsing throws, the marker is still unchanged and the same lines are tried
  // again next time.
  const Json answer = llm::extract_json(llm::summarise(settings, kSummaryInstructions, message));
  std::vector<Episode> recorded = record_answer(settings, ledger, answer, session_id, project, known);
  // Stores the count taken when the transcript was read, so lines added during the model call are
  // left for the next run. Written after recording: if that fails halfway, the learnings already
  // stored come back as known through their session.
  ledger.set_meta(marker_key(session_id), std::to_string(unread.total));
  return recorded;
}

// Summarises a session at most once to completion, with a single tool use as the threshold. An
// empty result finishes the session too, while an exception leaves it open for another try.
std::vector<Episode> summarise_session(const config::Config& settings, ledger::Ledger& ledger,
                                       std::string_view session_id, const fs::path& transcript,
                                       const fs::path& folder) {
  if (ledger.writeback_done(session_id)) return {};
  std::vector<Episode> recorded = summarise_new(settings, ledger, session_id, transcript, folder, 1);
  ledger.finish_writeback(session_id);
  return recorded;
}

}  // namespace tr_memory::writeback
