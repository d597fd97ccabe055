#pragma once
// The one error type of the system: a message with an ordered chain of causes.
// Each step that adds context ("reading {path}") becomes the new message and the
// old message moves to the front of the causes. A small kind says what went
// wrong for callers that act on it; the message stays the text people read.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tr_core {

class Error : public std::exception {
 public:
  enum class Kind {
    other,
    invalid,  // input that does not read (JSON, times)
    io,       // a failed read or write of a file or stream
  };

  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  Error(Kind kind, std::string message, std::vector<std::string> causes = {})
      : kind_(kind), message_(std::move(message)), causes_(std::move(causes)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // A new error saying what was being done, with this error as its causes; the kind stays.
  Error context(std::string what) const;

  // Wraps any exception: a tr_core::Error keeps its chain, others give their what().
  static Error from(const std::exception& e);
  static Error wrap(std::string what, const std::exception& e) { return from(e).context(std::move(what)); }

  // "message: cause: cause", the one-line form used inside notices.
  std::string chain(std::string_view sep = ": ") const;

  // The report printed by the command-line entry: "Error: " and the chain.
  std::string report() const;

 private:
  Kind kind_ = Kind::other;
  std::string message_;
  std::vector<std::string> causes_;
};

// The system's text for an errno value ("No such file or directory").
std::string os_error(int err);

template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw Error(fmt::format(format, std::forward<Args>(args)...));
}

// Runs f; any exception it throws comes out as an Error with `what` as context.
template <typename F>
auto with_context(std::string what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw Error::wrap(std::move(what), e);
  }
}

}  // namespace tr_core
