#pragma once
// Where a web or phone test runs, resolved from the flags of `tr test` and the
// arguments of run_web_test.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tr_browser/appium.hpp"

namespace tr_browser::target {

class TargetKind {
 public:
  enum Kind { microbrowser, headless, remote, android, ios };
  constexpr TargetKind(Kind k) : kind_(k) {}  // NOLINT(google-explicit-constructor)
  // The five names, in the order of the kinds.
  static const std::array<std::string_view, 5>& names();
  // A name in any ASCII letter case, "external" being the old name of remote; else
  // "unknown target {} (use {})".
  static TargetKind from_str(std::string_view text);
  std::string_view name() const;
  Kind kind() const { return kind_; }
  bool operator==(const TargetKind&) const = default;

 private:
  Kind kind_;
};

// What the flags say, exactly as given.
struct TargetFlags {
  std::optional<std::string> target{};
  std::optional<std::string> appium{};
  std::optional<std::string> platform{};
  std::optional<std::string> app{};
  std::optional<std::string> device{};
  std::optional<std::string> browser{};
  bool shared_browser = false;
  bool headed = false;
  bool mobile = false;
};

struct Headless {
  bool operator==(const Headless&) const = default;
};
struct Microbrowser {
  bool operator==(const Microbrowser&) const = default;
};
struct Remote {
  std::optional<std::string> code;  // the browser's connection code
  bool operator==(const Remote&) const = default;
};
struct Appium {
  appium::AppiumTarget target;
};

class Target {
 public:
  using Value = std::variant<Headless, Microbrowser, Remote, Appium>;
  Target() = default;
  template <class Case>
  requires std::is_constructible_v<Value, Case> Target(Case value)
      : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  // The first conflict among the flags fails with a message naming the flag.
  static Target resolve(TargetFlags flags);

  const Value& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }

 private:
  Value value_;
};

inline constexpr std::string_view kDefaultAppium = "http://127.0.0.1:4723";

}  // namespace tr_browser::target
