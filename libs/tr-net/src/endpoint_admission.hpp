#pragma once
// The bound on server handshakes in progress. Past the first number an Initial
// from an address not yet validated is answered with a Retry, which costs
// nothing to keep; past the others Initials are dropped until some handshakes end.
#include <cstddef>
#include <map>
#include <string>

namespace tr_net::detail {

constexpr std::size_t kRetryAbove = 16;
constexpr std::size_t kMaxHandshakes = 256;
constexpr std::size_t kMaxHandshakesPerSource = 32;

class HandshakeBudget {
 public:
  enum class Verdict { accept, retry, drop };

  // What an Initial from `source` gets: `validated` when it carries a good Retry token, `checked` when the path
  // vouches for the sender (a relay checked its key), so that its address cannot be forged.
  Verdict admit(const std::string& source, bool validated, bool checked) const;
  void begin(const std::string& source);
  void end(const std::string& source);

  std::size_t in_progress() const { return all_; }
  std::size_t in_progress(const std::string& source) const;

 private:
  std::size_t all_ = 0;
  std::map<std::string, std::size_t> by_source_;
};

}  // namespace tr_net::detail
