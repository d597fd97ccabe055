/*
 * Adds up token use, cache misses, hook refusals and typed prompts from line-by-line JSON
 * transcripts, and shows the sums as a text table or as JSON. report_where finds the transcripts,
 * gives the text of each to tally_transcript, and merges the returned days into tabs and into the
 * report's days. Lines of the summary logs go through tally_summaries into the days alone, and the
 * total is then summed from the days. render and to_json only read the finished report.
 * cache_savings is a separate pass over the same folder that looks for cache reads after long
 * pauses.
 */
#include "tr_memory/tokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/replace.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_memory/config.hpp"

namespace tr_memory::tokens {

namespace {

using Json = nlohmann::json;
using tr_core::time::Time;

// Used in two ways: a pause between entries up to this length counts as active time, and a miss is
// idle only when the last request is further back. Exactly 300 seconds is still active; 301 is
// idle.
constexpr std::int64_t kIdleSecs = 300;
// Upper end of the warm window in cache_saving, whose lower end is kIdleSecs: gaps of 301 to 3600
// seconds qualify.
constexpr std::int64_t kWarmMaxSecs = 3600;
// A flat estimate for each skipped lookup, not a measured figure: 4 skips are reported as 6000
// tokens saved.
constexpr std::uint64_t kTokensPerSkip = 1500;

constexpr std::string_view kExplanation =
    "Context tokens = input + cache_creation + cache_read (output not counted). A miss reads under half its context "
    "from cache; cold = first request of a transcript; idle = after a pause over 5 minutes. skip = lookups "
    "Tallowreach answered from earlier research; deny = other hook refusals; retry = the same call made again after "
    "either. req/p counts main-thread requests per typed prompt. summ = Tallowreach's own summary calls (logged since "
    "this report existed).";

// A non-negative integer member, else 0.
std::uint64_t count(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  // The unsigned case has to come first, because is_number_integer is true for unsigned values
  // too. Read as a signed number, a value above the int64 maximum would come out negative and
  // count as 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

using tr_core::json::member;

// Gives an empty string for any other type, so callers can compare types and ids without checking
// them first.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::optional<Time> timestamp(const Json& entry) {
  const Json& ts = member(entry, "timestamp");
  if (!ts.is_string()) return std::nullopt;
  return tr_core::time::parse_memory(ts.get_ref<const std::string&>());
}

// An entry without a readable time still counts, under "unknown". As text that sorts after any
// date starting with a digit, so it does not displace a real first day of a tab.
std::string day_of(const std::optional<Time>& t) { return t ? local_day(*t) : std::string("unknown"); }

// Whole seconds from `from` to `to`.
std::int64_t gap_secs(Time from, Time to) {
  // The cast drops the fraction, so 300.9 seconds is 300 and not yet idle. The result is negative
  // when `to` is the earlier time.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// The request id of an assistant entry: "requestId", else the message's id.
std::string request_id(const Json& entry) {
  const Json& rid = member(entry, "requestId");
  // A string here wins even when it is empty; the callers then leave the entry uncounted because
  // its id is empty.
  if (rid.is_string()) return rid.get<std::string>();
  return text_of(member(member(entry, "message"), "id"));
}

std::uint64_t context_of(const Json& usage) {
  return count(usage, "input_tokens") + count(usage, "cache_creation_input_tokens") +
         count(usage, "cache_read_input_tokens");
}

// Calls `each` with every line of `text` parsed as a JSON object.
template <typename Each>
void each_entry(std::string_view text, Each&& each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Without a final newline this lands past the end of the text, which ends the loop.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // A line that does not parse, such as one cut off in mid-write, is passed over and the rest is
    // still read.
    const auto value = tr_core::json::try_parse(line);
    if (value && value->is_object()) each(*value);
  }
}

// The first n characters of s.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t k = 0; k < n && end < s.size(); ++k) end += tr_core::unicode::decode(s, end).len;
  return std::string(s.substr(0, end));
}

// The last n characters of s.
std::string last_chars(std::string_view s, std::size_t n) {
  std::vector<std::size_t> starts;
  // Records where each character begins, so the cut can be made at the start of the n-th from the
  // end without splitting one.
  for (std::size_t i = 0; i < s.size(); i += tr_core::unicode::decode(s, i).len) starts.push_back(i);
  if (starts.size() <= n) return std::string(s);
  return std::string(s.substr(starts[starts.size() - n]));
}

// Main-thread requests per typed prompt: 30 requests, 10 of them by subagents, over 4 prompts give
// 5.0. No prompts give 0 instead of a division by zero.
double per_prompt(const Tally& t) {
  if (t.prompts == 0) return 0;
  // The comparison keeps the unsigned subtraction from wrapping round to a huge number.
  const std::uint64_t main = t.requests >= t.subagent_requests ? t.requests - t.subagent_requests : 0;
  return static_cast<double>(main) / static_cast<double>(t.prompts);
}

// Share of the context read from cache, 0 when there is no context.
double cache_pct(const Tally& t) {
  if (t.context == 0) return 0;
  return static_cast<double>(t.cache_read) * 100.0 / static_cast<double>(t.context);
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

// Two decimals of a million: 1234567 becomes "1.23M", and anything under 5000 shows as "0.00M".
std::string millions(std::uint64_t n) { return fmt::format("{:.2f}M", static_cast<double>(n) / 1e6); }

// The column widths here repeat those in `row`; change both together or the headings no longer
// stand above their figures.
std::string header() {
  return fmt::format("{:<38} {:>6} {:>5} {:>6} {:>9} {:>7} {:>6} {:>5} {:>5} {:>5} {:>5} {:>5} {:>4} {:>8}", "", "reqs",
                     "prmpt", "req/p", "context", "cache", "misses", "cold", "idle", "skip", "deny", "retry", "summ",
                     "summ tok");
}

// The abbreviation of the local time zone now.
std::string zone_abbreviation() {
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) == nullptr) return "local time";
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Z", &tm);
  // strftime returns 0 when the zone has no name, and the heading then falls back to "local time".
  return n == 0 ? std::string("local time") : std::string(buf, n);
}

}  // namespace

// Tabs, days and the total are all built with this operator, so a counter added to Tally must be
// summed here as well or it is lost on the first merge.
Tally& Tally::operator+=(const Tally& o) {
  requests += o.requests;
  subagent_requests += o.subagent_requests;
  prompts += o.prompts;
  context += o.context;
  cache_read += o.cache_read;
  cache_creation += o.cache_creation;
  misses += o.misses;
  cold_misses += o.cold_misses;
  idle_misses += o.idle_misses;
  skipped += o.skipped;
  denied += o.denied;
  retried += o.retried;
  summaries += o.summaries;
  summary_tokens += o.summary_tokens;
  active_secs += o.active_secs;
  return *this;
}

// Gives nothing when the user has no such folder set; whether the "projects" folder exists is not
// checked here.
std::optional<fs::path> projects_dir(const tr_core::UserFolders& user) {
  if (user.claude.empty()) return std::nullopt;
  return user.claude / "projects";
}

// Walks the folders recursively and appends to `out` without clearing it. A folder that cannot be
// opened adds nothing. The order is the file system's, so a caller that needs a fixed one has to
// sort.
void transcripts(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) {
      transcripts(path, out);
    } else if (path.extension() == ".jsonl") {
      out.push_back(path);
    }
  }
}

// Tells what the user typed from the other entries of type "user", such as tool results and meta
// entries. Text whose first visible character is '<' is taken as inserted, not typed: "  <note>"
// is no prompt, "fix it" is one.
bool is_typed_prompt(const Json& entry) {
  if (text_of(member(entry, "type")) != "user") return false;
  // Only a real boolean true matches; an absent member, or the text "true", does not exclude the
  // entry.
  if (member(entry, "isMeta") == Json(true) || member(entry, "isSidechain") == Json(true)) return false;
  // `empty_counts` decides about blank text: a blank plain string is no prompt, while a blank text
  // block in an array is accepted as one.
  const auto typed = [](std::string_view text, bool empty_counts) {
    const std::size_t start = text.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) return empty_counts;
    return text[start] != '<';
  };
  const Json& content = member(member(entry, "message"), "content");
  if (content.is_string()) return typed(content.get_ref<const std::string&>(), false);
  if (!content.is_array()) return false;
  bool text = false;
  for (const Json& block : content) {
    const std::string type = text_of(member(block, "type"));
    // A tool result rules the whole entry out, even after a typed text block, so the loop cannot
    // stop at the first text it finds.
    if (type == "tool_result") return false;
    if (type == "text" && typed(text_of(member(block, "text")), true)) text = true;
  }
  return text;
}

// Tallies one transcript by day. Entries must come in file order, because the gaps, the cold miss
// and the retries depend on what earlier entries left in the local state. That state starts anew
// for each transcript.
Days tally_transcript(std::string_view text, bool subagent) {
  Days days;
  // Request ids already counted. One request can be spread over several entries that repeat its
  // usage, and it must count once.
  std::unordered_set<std::string> counted;
  std::unordered_map<std::string, std::string> calls;  // tool-use id -> call key
  // Keys of refused calls that have not been made again yet.
  std::unordered_set<std::string> refused;
  std::optional<Time> previous_entry;
  std::optional<Time> previous_request;
  bool first_request = true;

  // Counts one entry on `day`; days appear only once something counts on them.
  const auto step = [&](const Json& entry, const std::optional<Time>& at, Tally& day) {
    // Active time comes from main transcripts only. Entries at 0, 10 and 400 seconds add 10: the
    // second gap, 390 seconds, is over the limit and adds nothing.
    if (!subagent && at) {
      if (previous_entry) {
        const std::int64_t gap = gap_secs(*previous_entry, *at);
        // The lower bound also keeps a negative gap, from entries out of time order, away from the
        // unsigned cast.
        if (gap >= 1 && gap <= kIdleSecs) day.active_secs += static_cast<std::uint64_t>(gap);
      }
      previous_entry = at;
    }
    if (!subagent && is_typed_prompt(entry)) ++day.prompts;

    const std::string type = text_of(member(entry, "type"));
    const Json& message = member(entry, "message");
    const Json& content = member(message, "content");
    if (type == "assistant") {
      if (content.is_array()) {
        // Tool calls are recorded before the request id is checked, since a later entry of a
        // request already counted can bring further calls.
        for (const Json& block : content) {
          if (text_of(member(block, "type")) != "tool_use") continue;
          // Name and input together identify a call, because a repeated call comes with a new id.
          std::string key = text_of(member(block, "name")) + " " + tr_core::json::write(member(block, "input"));
          // Erasing the key lets one refusal account for one retry; a third identical call counts
          // only if the second was refused too.
          if (refused.erase(key) > 0) ++day.retried;
          calls[text_of(member(block, "id"))] = std::move(key);
        }
      }
      const std::string id = request_id(entry);
      const Json& usage = member(message, "usage");
      // The id is inserted last, so an entry without a usage object does not use up the id of a
      // later entry that has one.
      if (id.empty() || !usage.is_object() || !counted.insert(id).second) return;
      const std::uint64_t context = context_of(usage);
      if (context == 0) return;
      const std::uint64_t read = count(usage, "cache_read_input_tokens");
      ++day.requests;
      if (subagent) ++day.subagent_requests;
      day.context += context;
      day.cache_read += read;
      day.cache_creation += count(usage, "cache_creation_input_tokens");
      // Less than half from cache is a miss: with a context of 2000, a read of 999 is a miss and
      // 1000 is not.
      if (2 * read < context) {
        ++day.misses;
        // The first counted request is cold whatever the gap. A later miss within the idle limit,
        // or without both times, counts in `misses` alone.
        if (first_request)
          ++day.cold_misses;
        else if (at && previous_request && gap_secs(*previous_request, *at) > kIdleSecs)
          ++day.idle_misses;
      }
      // Cleared by any counted request, hit or miss, so a transcript whose first request hits the
      // cache has no cold miss.
      first_request = false;
      if (at) previous_request = at;
    } else if (type == "user" && content.is_array()) {
      for (const Json& block : content) {
        if (text_of(member(block, "type")) != "tool_result") continue;
        const Json& result = member(block, "content");
        // Content made of blocks is searched in its serialised form, where these plain phrases
        // stand unchanged.
        const std::string said = result.is_string() ? result.get<std::string>() : tr_core::json::write(result);
        if (said.find("hook error:") == std::string::npos && said.find("blocked by hook") == std::string::npos)
          continue;
        // Both kinds are refusals by a hook; this phrase sets a lookup answered from earlier
        // research apart from the rest.
        if (said.find("Not looked up again") != std::string::npos)
          ++day.skipped;
        else
          ++day.denied;
        // Leads from the result's id back to the call's key, for the retry check above. A refusal
        // of an unknown call is still counted, but no retry can be matched to it.
        const auto call = calls.find(text_of(member(block, "tool_use_id")));
        if (call != calls.end()) refused.insert(call->second);
      }
    }
  };
  each_entry(text, [&](const Json& entry) {
    const std::optional<Time> at = timestamp(entry);
    Tally day;
    step(entry, at, day);
    if (day != Tally{}) days[day_of(at)] += day;
  });
  return days;
}

// Every parsed object in the log counts as one summary, even without usage or a readable time. A
// file that cannot be read gives no days.
Days tally_summaries(const fs::path& path) {
  Days days;
  const auto text = files::read_whole(path);
  if (!text) return days;
  each_entry(*text, [&](const Json& entry) {
    const Json& at = member(entry, "at");
    std::optional<Time> t;
    if (at.is_string()) t = tr_core::time::parse_memory(at.get_ref<const std::string&>());
    Tally& day = days[day_of(t)];
    ++day.summaries;
    day.summary_tokens += context_of(member(entry, "usage"));
  });
  return days;
}

// Builds the whole report. An empty `keep` admits every transcript, and files that cannot be read
// are left out.
Report report_where(const fs::path& projects, const std::vector<fs::path>& usage_files,
                    const std::function<bool(const fs::path&)>& keep) {
  std::vector<fs::path> all;
  transcripts(projects, all);
  std::vector<fs::path> kept;
  for (auto& path : all)
    if (!keep || keep(path)) kept.push_back(std::move(path));
  // The first file of a session to count anything sets the tab's project, so a fixed order keeps
  // the result independent of the directory order.
  std::sort(kept.begin(), kept.end());

  Report report;
  std::map<std::string, Tab> tabs;
  for (const fs::path& path : kept) {
    const auto text = files::read_whole(path);
    if (!text) continue;
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_relative(projects)) parts.push_back(part.string());
    if (parts.empty()) continue;
    // Subagent files join the tab of their session: "p/abc/subagents/x.jsonl" gives session "abc"
    // from its second part, and "p/abc.jsonl" gives "abc" from its name. Both have project "p".
    const bool subagent = std::find(parts.begin(), parts.end(), "subagents") != parts.end();
    const std::string session = subagent && parts.size() > 1 ? parts[1] : path.stem().string();
    for (const auto& [day, tally] : tally_transcript(*text, subagent)) {
      // Made inside the day loop, so a transcript in which nothing counted gets no tab.
      auto [it, fresh] = tabs.try_emplace(session);
      Tab& tab = it->second;
      if (fresh) {
        tab.session = session;
        tab.project = parts.front();
      }
      tab.tally += tally;
      if (tab.day.empty() || day < tab.day) tab.day = day;
      report.days[day] += tally;
    }
  }
  // Summary calls belong to no tab, so the tabs can add up to less than the total.
  for (const fs::path& file : usage_files)
    for (const auto& [day, tally] : tally_summaries(file)) report.days[day] += tally;
  // Has to follow both merges above, as the total is taken from the finished days.
  for (const auto& [day, tally] : report.days) report.total += tally;
  for (auto& [id, tab] : tabs) report.tabs.push_back(std::move(tab));
  // The map hands the tabs over in order of session, and the stable sort keeps that order between
  // tabs of equal context.
  std::stable_sort(report.tabs.begin(), report.tabs.end(),
                   [](const Tab& a, const Tab& b) { return a.tally.context > b.tally.context; });
  return report;
}

// Finds requests that still read most of their context from cache after a pause of over 5 minutes
// and at most an hour. A request 1200 seconds after the last one, with context 10000 and 9000
// read, is one warm hit with 9000 tokens saved.
std::map<std::string, DaySaving> cache_saving(std::string_view text) {
  std::map<std::string, DaySaving> days;
  std::unordered_set<std::string> counted;
  std::optional<Time> previous;
  each_entry(text, [&](const Json& entry) {
    if (text_of(member(entry, "type")) != "assistant") return;
    const std::string id = request_id(entry);
    const Json& usage = member(member(entry, "message"), "usage");
    if (id.empty() || !usage.is_object() || !counted.insert(id).second) return;
    const std::optional<Time> at = timestamp(entry);
    DaySaving& day = days[day_of(at)];
    day.one_hour_tokens += count(member(usage, "cache_creation"), "ephemeral_1h_input_tokens");
    const std::uint64_t read = count(usage, "cache_read_input_tokens");
    if (at && previous) {
      const std::int64_t gap = gap_secs(*previous, *at);
      // The half-of-context test is the reverse of the miss test in tally_transcript, so a warm
      // hit is a request that would not count as a miss there.
      if (gap > kIdleSecs && gap <= kWarmMaxSecs && read > 0 && 2 * read >= context_of(usage)) {
        ++day.warm_hits;
        day.saved_tokens += read;
      }
    }
    // A request without a time leaves the earlier one in place, and the next gap is measured from
    // that.
    if (at) previous = at;
  });
  return days;
}

// Adds up cache_saving over the transcripts whose file name without extension is in `sessions`.
// With no sessions the folder is not walked at all.
CacheSavings cache_savings(const fs::path& projects, const std::set<std::string>& sessions) {
  CacheSavings out;
  if (sessions.empty()) return out;
  std::vector<fs::path> all;
  transcripts(projects, all);
  for (const fs::path& path : all) {
    if (!sessions.contains(path.stem().string())) continue;
    const auto text = files::read_whole(path);
    if (!text) continue;
    for (const auto& [day, saving] : cache_saving(*text)) {
      DaySaving& into = out.days[day];
      into.warm_hits += saving.warm_hits;
      into.saved_tokens += saving.saved_tokens;
      into.one_hour_tokens += saving.one_hour_tokens;
      out.warm_hits += saving.warm_hits;
      out.saved_tokens += saving.saved_tokens;
      out.one_hour_tokens += saving.one_hour_tokens;
    }
  }
  return out;
}

std::string row(std::string_view label, const Tally& t) {
  // The percentage is formatted first so that its sign stays next to the number; six places and
  // the sign fill the column of seven.
  return fmt::format("{:<38} {:>6} {:>5} {:>6.1f} {:>9} {:>7} {:>6} {:>5} {:>5} {:>5} {:>5} {:>5} {:>4} {:>8}", label,
                     t.requests, t.prompts, per_prompt(t), millions(t.context), fmt::format("{:6.1f}%", cache_pct(t)),
                     t.misses, t.cold_misses, t.idle_misses, t.skipped, t.denied, t.retried, t.summaries,
                     millions(t.summary_tokens));
}

std::string render(const Report& report, std::size_t tabs) {
  const std::string head = header();
  std::string out;
  const auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(kExplanation);
  line("");
  line(head);
  line(row("TOTAL", report.total));
  line("");
  // The days are local calendar days: the heading names the zone they are read in.
  line(fmt::format("By day ({})", zone_abbreviation()));
  line(head);
  for (const auto& [day, tally] : report.days) line(row(day, tally));
  line("");
  line(fmt::format("Largest {} tabs (transcripts) by context", tabs));
  line(head);
  for (std::size_t i = 0; i < report.tabs.size() && i < tabs; ++i) {
    const Tab& tab = report.tabs[i];
    const std::string_view project = tab.project;
    // Leading dashes are dropped from the project name before it is cut to its last 20 characters:
    // "--work-app" shows as "work-app", and a name of dashes alone shows as nothing.
    const std::size_t start = project.find_first_not_of('-');
    const std::string_view bare = start == std::string_view::npos ? std::string_view() : project.substr(start);
    line(row(fmt::format("{} {} {}", tab.day, first_chars(tab.session, 8), last_chars(bare, 20)), tab.tally));
  }
  return out;
}

Json tally_json(const Tally& t) {
  Json out = TR_JSON_MEMBERS(Json, t, requests, subagent_requests, prompts, context, cache_read, misses, cold_misses,
                             idle_misses, skipped, denied, retried, summaries, summary_tokens, active_secs);
  // Ratios are rounded to one decimal for the JSON only; the text table formats the unrounded
  // values.
  out["per_prompt"] = round1(per_prompt(t));
  out["cache_pct"] = round1(cache_pct(t));
  out["saved_est_tokens"] = t.skipped * kTokensPerSkip;
  return out;
}

Json to_json(const Report& report, std::size_t tabs) {
  const auto today = report.days.find(local_day(tr_core::time::now()));
  Json days = Json::array();
  for (const auto& [day, tally] : report.days) {
    Json entry = tally_json(tally);
    entry["day"] = day;
    days.push_back(std::move(entry));
  }
  std::vector<TabRow> rows;
  for (std::size_t i = 0; i < report.tabs.size() && i < tabs; ++i) {
    const Tab& tab = report.tabs[i];
    rows.push_back({tab.session, tab.project, tab.day, tally_json(tab.tally)});
  }
  return Json{{"total", tally_json(report.total)},
              {"today", tally_json(today == report.days.end() ? Tally{} : today->second)},
              {"days", std::move(days)},
              {"tabs", tab_entries(rows, tabs)}};
}

// The calendar day of `t` in the local zone, as "2026-03-01". tzset comes first because
// localtime_r need not read the zone setting itself.
std::string local_day(Time t) {
  ::tzset();
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return "unknown";
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

std::vector<nlohmann::json> tab_entries(const std::vector<TabRow>& rows, std::size_t n) {
  std::vector<nlohmann::json> out;
  for (std::size_t i = 0; i < rows.size() && i < n; ++i) {
    const auto& row = rows[i];
    nlohmann::json entry = row.usage.is_object() ? row.usage : nlohmann::json::object();
    // Set after the usage has been copied in, so these three members replace any of the same name
    // there.
    entry["tab"] = first_chars(row.tab, 8);
    entry["project"] = row.project;
    entry["day"] = row.day;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tr_memory::tokens
