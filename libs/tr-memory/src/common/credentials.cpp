#include "tr_memory/common/credentials.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>

#include "tr_core/base/unicode.hpp"

namespace tr_memory::credentials {

namespace {

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool all_ident(std::string_view s) { return std::all_of(s.begin(), s.end(), ident_char); }

// The text up to the first white space or one of the stop bytes.
std::string_view until(std::string_view s, std::string_view stops) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = tr_core::unicode::decode(s, i);
    if (tr_core::unicode::is_space(d.cp) ||
        (d.cp < 0x80 && stops.find(static_cast<char>(d.cp)) != std::string_view::npos))
      return s.substr(0, i);
    i += d.len;
  }
  return s;
}

// A vendor's token form: the word starts with the prefix, has at least
// `min_total` bytes (or `min_rest` after the prefix) and the rest is made of
// token characters (AWS key ids: exactly 20 capitals and digits).
struct TokenRule {
  std::string_view kind;
  std::string_view prefix;
  std::size_t min_total;
  std::size_t min_rest;
};

// The vendors' documented prefixes, in the order the rules are tried.
constexpr std::array<TokenRule, 18> kTokenRules = {{
    {"GitHub token", "ghp_", 34, 0},         // classic personal access token
    {"GitHub token", "gho_", 34, 0},         // OAuth access token
    {"GitHub token", "ghs_", 34, 0},         // server-to-server token
    {"GitHub token", "ghu_", 34, 0},         // user-to-server token
    {"GitHub token", "github_pat_", 41, 0},  // fine-grained personal access token
    {"Anthropic key", "sk-ant-", 27, 0},
    {"OpenAI key", "sk-", 35, 0},
    {"OpenAI key", "sk-proj-", 28, 0},
    {"Slack token", "xoxb-", 25, 0},  // bot
    {"Slack token", "xoxp-", 25, 0},  // user
    {"Slack token", "xoxa-", 25, 0},  // workspace app
    {"Slack token", "xoxs-", 25, 0},  // session
    {"GitLab token", "glpat-", 0, 20},
    {"Google API key", "AIza", 0, 30},
    {"AWS access key", "AKIA", 20, 0},  // long-term access key id
    {"AWS access key", "ASIA", 20, 0},  // temporary access key id
    {"package registry token", "npm_", 0, 30},
    {"package registry token", "pypi-", 0, 40},
}};

bool token_rule_fires(const TokenRule& rule, std::string_view word) {
  if (!word.starts_with(rule.prefix)) return false;
  std::string_view rest = word.substr(rule.prefix.size());
  if (word.size() < rule.min_total || rest.size() < rule.min_rest) return false;
  if (rule.kind == "AWS access key") {
    return word.size() == 20 && std::all_of(word.begin(), word.end(),
                                            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  }
  return all_ident(rest);
}

// Three dot-separated parts, the first two opening a base64url JSON object.
bool is_jwt(std::string_view word) {
  std::size_t first = word.find('.');
  if (first == std::string_view::npos) return false;
  std::size_t second = word.find('.', first + 1);
  if (second == std::string_view::npos || word.find('.', second + 1) != std::string_view::npos) return false;
  std::string_view a = word.substr(0, first);
  std::string_view b = word.substr(first + 1, second - first - 1);
  std::string_view c = word.substr(second + 1);
  return a.size() >= 3 && a.starts_with("eyJ") && b.size() >= 3 && b.starts_with("eyJ") && c.size() >= 16;
}

// For each byte, the rules whose prefix starts with it (bit i for kTokenRules[i]).
constexpr std::array<std::uint32_t, 256> kRulesByFirstByte = [] {
  static_assert(kTokenRules.size() <= 32);
  std::array<std::uint32_t, 256> rules{};
  for (std::size_t i = 0; i < kTokenRules.size(); ++i)
    rules[static_cast<unsigned char>(kTokenRules[i].prefix.front())] |= std::uint32_t{1} << i;
  return rules;
}();

// Whether some rule's prefix (or a JWT's "eyJ") starts with the byte; most words start with none.
bool first_byte_of_a_token(char c) { return kRulesByFirstByte[static_cast<unsigned char>(c)] != 0 || c == 'e'; }

std::optional<std::string_view> word_kind(std::string_view word) {
  if (word.empty() || !first_byte_of_a_token(word.front())) return std::nullopt;
  // The rules are tried in their order.
  for (std::uint32_t rules = kRulesByFirstByte[static_cast<unsigned char>(word.front())]; rules != 0;
       rules &= rules - 1) {
    const TokenRule& rule = kTokenRules[static_cast<std::size_t>(std::countr_zero(rules))];
    if (token_rule_fires(rule, word)) return rule.kind;
  }
  if (word.starts_with("eyJ") && is_jwt(word)) return "JWT";
  return std::nullopt;
}

bool splits_words(char32_t cp) {
  static constexpr std::string_view kSplit = "\"'`,;()<>[]{}=";
  return tr_core::unicode::is_space(cp) || (cp < 0x80 && kSplit.find(static_cast<char>(cp)) != std::string_view::npos);
}

// ASCII bytes that never split words; other bytes are decoded to tell.
const std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> keep{};
  for (char32_t c = 0; c < 128; ++c) keep[c] = !splits_words(c);
  return keep;
}();

// The kind of the word text[start, end) without the bytes other than token characters at its
// ends. Its first token character decides most words, so their end is never looked for.
std::optional<std::string_view> word_in(std::string_view text, std::size_t start, std::size_t end) {
  while (start < end && !ident_char(text[start])) ++start;
  if (start == end || !first_byte_of_a_token(text[start])) return std::nullopt;
  while (!ident_char(text[end - 1])) --end;
  return word_kind(text.substr(start, end - start));
}

std::optional<std::string_view> find_in_words(std::string_view text) {
  std::size_t start = 0;
  auto check = [&](std::size_t end) -> std::optional<std::string_view> {
    if (end <= start) return std::nullopt;
    return word_in(text, start, end);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kWordBytes[c]) {
      ++i;
      continue;
    }
    // Every other ASCII byte splits words.
    std::size_t len = 1;
    if (c >= 0x80) {
      const auto d = tr_core::unicode::decode(text, i);
      len = d.len;
      if (!splits_words(d.cp)) {
        i += len;
        continue;
      }
    }
    if (auto kind = check(i)) return kind;
    start = i + len;
    i += len;
  }
  return check(text.size());
}

bool has_private_key_block(std::string_view text) {
  return text.find("-----BEGIN") != std::string_view::npos && text.find("PRIVATE KEY") != std::string_view::npos;
}

// The first place of each header prefix is found from the colons, which are rarer than its
// first letter.
bool find_header(std::string_view text, std::string_view lowered) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"authorization: bearer ", "authorization: token ",
                                                                "authorization: basic ", "x-api-key: "};
  std::array<bool, kPrefixes.size()> met{};
  std::size_t left = kPrefixes.size();
  for (std::size_t colon = lowered.find(':'); colon != std::string_view::npos && left > 0;
       colon = lowered.find(':', colon + 1)) {
    for (std::size_t k = 0; k < kPrefixes.size(); ++k) {
      const std::string_view prefix = kPrefixes[k];
      const std::size_t offset = prefix.find(':');
      if (met[k] || colon < offset || lowered.substr(colon - offset, prefix.size()) != prefix) continue;
      met[k] = true;
      --left;
      std::string_view value = header_value(text.substr(colon - offset + prefix.size()));
      if (value.size() >= 12 && !looks_like_placeholder(value)) return true;
    }
  }
  return false;
}

bool secret_key(std::string_view key) {
  static constexpr std::string_view kEnds[] = {"password", "passwd",  "secret",     "token",       "api_key",
                                               "apikey",   "api-key", "access_key", "private_key", "auth"};
  return std::any_of(std::begin(kEnds), std::end(kEnds), [&](std::string_view e) { return key.ends_with(e); });
}

// At least 8 bytes with a letter and a digit, and no placeholder.
bool credential_value(std::string_view value) {
  if (value.size() < 8 || looks_like_placeholder(value)) return false;
  bool digit = std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool letter =
      std::any_of(value.begin(), value.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  return digit && letter;
}

// A password or a vendor token in the user part of a URL (scheme://user:password@host);
// `colon` is the position of the colon before the two slashes.
std::optional<std::string_view> url_userinfo(std::string_view text, std::size_t colon) {
  if (text.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view authority = until(text.substr(colon + 3), "/?#\"'`<>");
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = authority.substr(0, at);
  std::size_t sep = userinfo.find(':');
  std::string_view user = userinfo.substr(0, sep);
  std::string_view password = sep == std::string_view::npos ? std::string_view() : userinfo.substr(sep + 1);
  if (auto kind = word_kind(user)) return kind;
  if (auto kind = word_kind(password)) return kind;
  if (credential_value(password)) return "credential";
  return std::nullopt;
}

// The bytes from `begin` up to the first stop of an assigned value, with the
// last position of each byte a credential value test looks at. A value starting
// inside the run ends where the run ends, so each run is scanned once.
struct ValueRun {
  std::size_t begin = 0, end = 0;
  std::ptrdiff_t last_digit = -1, last_letter = -1, last_unmasked = -1, last_your = -1, last_example = -1;

  ValueRun() = default;
  ValueRun(std::string_view text, std::string_view lowered, std::size_t at)
      : begin(at), end(at + assigned_value(text.substr(at)).size()) {
    for (std::size_t i = begin; i < end; ++i) {
      const char c = text[i];
      const auto pos = static_cast<std::ptrdiff_t>(i);
      if (c >= '0' && c <= '9') last_digit = pos;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) last_letter = pos;
      if (c != '*' && c != '.' && c != 'x' && c != 'X') last_unmasked = pos;
    }
    const std::string_view run = lowered.substr(begin, end - begin);
    const auto last = [&](std::string_view word) {
      const std::size_t found = run.rfind(word);
      return found == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(begin + found);
    };
    last_your = last("your");
    last_example = last("example");
  }

  // credential_value of the run's part from `at`.
  bool credential_from(std::string_view text, std::size_t at) const {
    if (end - at < 8 || text[at] == '$' || text[at] == '<') return false;
    const auto pos = static_cast<std::ptrdiff_t>(at);
    if (last_unmasked < pos || last_your >= pos || last_example >= pos) return false;
    return last_digit >= pos && last_letter >= pos;
  }
};

std::optional<std::string_view> find_assignment(std::string_view text, std::string_view lowered) {
  ValueRun run;
  std::size_t equals = lowered.find('=');
  std::size_t colon = lowered.find(':');
  while (equals != colon) {  // both npos at the end
    const std::size_t i = std::min(equals, colon);
    if (i == equals)
      equals = lowered.find('=', i + 1);
    else
      colon = lowered.find(':', i + 1);
    if (lowered[i] == ':')
      if (auto kind = url_userinfo(text, i)) return kind;
    if (!secret_key(key_before(lowered.substr(0, i)))) continue;
    std::size_t at = i + 1;
    while (at < text.size() && (text[at] == ' ' || text[at] == '"' || text[at] == '\'')) ++at;
    if (at < run.begin || at >= run.end) run = ValueRun(text, lowered, at);
    if (run.credential_from(text, at)) return "credential";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> find(std::string_view text) {
  if (auto kind = find_in_words(text)) return kind;
  if (has_private_key_block(text)) return "private key";
  // Headers and assignments are found at their colons and equals signs.
  if (text.find(':') == std::string_view::npos && text.find('=') == std::string_view::npos) return std::nullopt;
  const std::string lowered = tr_core::unicode::ascii_lower(text);
  if (find_header(text, lowered)) return "authorization header";
  return find_assignment(text, lowered);
}

bool looks_like_placeholder(std::string_view value) {
  if (value.empty()) return false;
  if (value.front() == '$' || value.front() == '<') return true;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c == '*' || c == '.' || c == 'x' || c == 'X'; }))
    return true;
  const std::string lowered = tr_core::unicode::ascii_lower(value);
  return lowered.find("your") != std::string::npos || lowered.find("example") != std::string::npos;
}

std::string_view key_before(std::string_view before) {
  std::size_t end = before.size();
  while (end > 0 && (before[end - 1] == ' ' || before[end - 1] == '"' || before[end - 1] == '\'')) --end;
  std::size_t start = end;
  while (start > 0 && ident_char(before[start - 1])) --start;
  return before.substr(start, end - start);
}

std::string_view header_value(std::string_view after) { return until(after, "\"'"); }

std::string_view assigned_value(std::string_view after) { return until(after, "\"',;&"); }

}  // namespace tr_memory::credentials
