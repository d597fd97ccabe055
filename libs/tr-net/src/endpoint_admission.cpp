#include "endpoint_admission.hpp"

namespace tr_net::detail {

HandshakeBudget::Verdict HandshakeBudget::admit(const std::string& source, bool validated, bool checked) const {
  if (all_ >= kMaxHandshakes || in_progress(source) >= kMaxHandshakesPerSource) return Verdict::drop;
  if (!validated && all_ >= kRetryAbove && !checked) return Verdict::retry;
  return Verdict::accept;
}

void HandshakeBudget::begin(const std::string& source) {
  ++all_;
  ++by_source_[source];
}

void HandshakeBudget::end(const std::string& source) {
  --all_;
  const auto it = by_source_.find(source);
  if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
}

std::size_t HandshakeBudget::in_progress(const std::string& source) const {
  const auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second;
}

}  // namespace tr_net::detail
