#pragma once
// The texts of tests/fixtures/secrets.json with their random values filled in.
// A "{{gen:CLASS:LENGTH}}" or "{{gen:uuid}}" marker stands for a value made
// here from a fixed seed, so that no credential-shaped value is kept in the
// tree and every run sees the same texts.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"

namespace secret_cases {

struct Case {
  std::string text;
  bool secret = false;              // holds a real credential
  std::optional<std::string> kind;  // what the finder answers
  std::string note;
  std::vector<std::string> values;  // the random values in the text
};

inline std::string_view alphabet(std::string_view cls) {
  if (cls == "an") return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (cls == "AN") return "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  if (cls == "hex") return "0123456789abcdef";
  if (cls == "b64") return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (cls == "b64u") return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (cls == "tok") return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (cls == "d") return "0123456789";
  tr_core::fail("unknown value class {}", cls);
}

inline std::string random_of(std::mt19937_64& rng, std::string_view chars, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += chars[rng() % chars.size()];
  return out;
}

// One marker's value: "an:36" or "uuid".
inline std::string generate(std::mt19937_64& rng, std::string_view spec) {
  if (spec == "uuid") {
    std::string hex = random_of(rng, alphabet("hex"), 32);
    hex[12] = '4';
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
  }
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos) tr_core::fail("bad value marker {}", spec);
  const std::string_view chars = alphabet(spec.substr(0, colon));
  const std::size_t n = std::stoul(std::string(spec.substr(colon + 1)));
  // Made-up keys of a mixed alphabet hold a letter and a digit, as real ones do.
  const auto has = [](std::string_view s, char lo, char hi) {
    return std::any_of(s.begin(), s.end(), [&](char c) { return c >= lo && c <= hi; });
  };
  const bool mixed = has(chars, '0', '9') && (has(chars, 'a', 'z') || has(chars, 'A', 'Z'));
  for (;;) {
    std::string value = random_of(rng, chars, n);
    if (!mixed || n < 2 || ((has(value, 'a', 'z') || has(value, 'A', 'Z')) && has(value, '0', '9'))) return value;
  }
}

inline std::vector<Case> load(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) tr_core::fail("cannot read {}", file.string());
  const auto doc = nlohmann::json::parse(in);
  std::vector<Case> out;
  std::uint64_t seed = 7;
  for (const auto& c : doc.at("cases")) {
    Case one;
    std::mt19937_64 rng(seed++);
    const std::string raw = c.at("text").get<std::string>();
    for (std::size_t at = 0;;) {
      const auto open = raw.find("{{gen:", at);
      if (open == std::string::npos) {
        one.text += raw.substr(at);
        break;
      }
      const auto close = raw.find("}}", open);
      if (close == std::string::npos) tr_core::fail("unclosed value marker in {}", raw);
      one.text += raw.substr(at, open - at);
      one.values.push_back(generate(rng, std::string_view(raw).substr(open + 6, close - open - 6)));
      one.text += one.values.back();
      at = close + 2;
    }
    one.secret = c.at("secret").get<bool>();
    if (!c.at("kind").is_null()) one.kind = c.at("kind").get<std::string>();
    one.note = c.value("note", "");
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace secret_cases
