#pragma once
// The ten agent feature switches: what each governs, how they are read from
// the memory settings, listed and saved.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tr_memory::features {

class Feature {
 public:
  // In bit order, which is also the listing order.
  enum Value : std::uint8_t {
    recall,
    prompt_recall,
    writeback,
    memory_graph,
    memory_tools,
    library,
    goals,
    web_tests,
    save_tokens,
    auto_share,
  };
  static constexpr std::size_t count = 10;
  static const std::array<Feature, count> all;

  constexpr Feature(Value v) : v_(v) {}  // NOLINT: a feature is its value
  constexpr operator Value() const { return v_; }

  std::string_view name() const;
  // "TR_AGENT_" and the name upper-cased.
  std::string key() const;
  std::string_view description() const;
  bool on_by_default() const { return v_ != memory_graph; }

  // Trims, lower-cases ASCII, turns "-" into "_"; fails with
  // "unknown agent feature `{}` (one of: {})".
  static Feature parse(std::string_view text);
  // The feature that governs an MCP tool, compared exactly; none for other tools.
  static std::optional<Feature> of_tool(std::string_view tool);

 private:
  Value v_;
};

// Bit n set means feature n is off; the default has only memory_graph off.
class Features {
 public:
  constexpr Features() = default;
  static constexpr Features from_bits(std::uint16_t bits) { return Features(static_cast<std::uint16_t>(bits & 0x3FF)); }

  bool on(Feature f) const { return (bits_ & (1u << f)) == 0; }
  void set(Feature f, bool on);
  std::uint16_t bits() const { return bits_; }

  // Reads the TR_AGENT_<FEATURE> keys of the merged settings; unknown values keep the default.
  static Features from_vars(const std::map<std::string, std::string>& vars);
  // [{"description","key","name","on"} ...] in feature order.
  nlohmann::json to_json() const;
  // Tools of no feature are always offered.
  bool tool_on(std::string_view tool) const;

  friend bool operator==(const Features&, const Features&) = default;

 private:
  constexpr explicit Features(std::uint16_t bits) : bits_(bits) {}
  std::uint16_t bits_ = 1u << Feature::memory_graph;
};

// Writes "KEY=on"/"KEY=off" lines into the settings file, starting a missing
// file from the settings template.
void save(const std::filesystem::path& env_file, const std::vector<std::pair<Feature, bool>>& pairs);

}  // namespace tr_memory::features
