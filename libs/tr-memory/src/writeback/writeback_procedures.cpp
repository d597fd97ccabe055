// Keeping the procedures of a session's transcript, scanned once per line.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "feedback/guidance.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/ledger/procedure.hpp"
#include "tr_memory/writeback.hpp"
#include "writeback/transcript_lines.hpp"

namespace tr_memory::writeback {

namespace {

bool has_typed_prompt(std::string_view line) {
  const auto value = tr_core::json::try_parse(line);
  return value && procedure::user_prompt_of_line(*value);
}

}  // namespace

// "+42" gives 42, while "-3", "12x" and a number too large for 64 bits give 0. A result of 0 makes
// the caller start again from the first line.
std::uint64_t marker_value(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  std::string_view text = *stored;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Returns the procedures recorded by this call. The marker under "procedures:" is separate from
// the one the summary keeps, so either pass can be ahead of the other.
std::vector<Episode> keep_procedures(const config::Config& settings, ledger::Ledger& ledger,
                                     std::string_view session_id, std::string_view transcript,
                                     std::string_view project) {
  const std::string key = fmt::format("procedures:{}", session_id);
  const std::uint64_t marker = marker_value(ledger.get_meta(key));
  const std::vector<std::string_view> lines = tr_core::text::split_lines(transcript);
  // Also covers a transcript that is now shorter than the stored count.
  if (marker >= lines.size()) return {};

  // Steps back to the last typed prompt before the marker, so that a procedure begun in handled
  // lines and finished in new ones is extracted whole. With marker 40 and the prompt at index 35,
  // scanning starts at 35; without any prompt it starts at 0.
  std::size_t start = 0;
  for (std::size_t i = static_cast<std::size_t>(marker); i > 0; --i) {
    if (has_typed_prompt(lines[i - 1])) {
      start = i - 1;
      break;
    }
  }

  std::vector<Episode> before = ledger.recent_for_project(project, guidance::kRecent);
  std::erase_if(before, [](const Episode& e) { return e.kind != Kind::procedure; });

  std::string unscanned;
  for (std::size_t i = start; i < lines.size(); ++i) {
    if (i > start) unscanned += '\n';
    unscanned += lines[i];
  }

  std::vector<Episode> kept;
  const std::optional<std::string> session{std::string(session_id)};
  for (procedure::Procedure& p : procedure::extract(unscanned)) {
    const std::string text = p.text();
    // Lines before the marker are read again, so procedures kept earlier come up again and are
    // dropped here; kept catches repeats within this pass.
    if (known_procedure(before, kept, p.failed, p.steps, text)) continue;
    // The text was built before p is moved away, and p must not be read after this call.
    kept.push_back(record(settings, ledger, Space::private_, Kind::procedure, std::string(project), text, Reason{},
                          session, std::move(p)));
  }
  // Written last: if a record throws, the marker stays and the next call scans the same lines
  // again.
  ledger.set_meta(key, std::to_string(lines.size()));
  return kept;
}

}  // namespace tr_memory::writeback
