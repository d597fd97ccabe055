#include "endpoint_cids.hpp"

namespace tr_net::detail {

std::shared_ptr<ConnState> CidTable::find(const std::string& cid) const {
  const auto it = live_.find(cid);
  return it == live_.end() ? nullptr : it->second;
}

void CidTable::add(const std::string& cid, std::shared_ptr<ConnState> c) { live_[cid] = std::move(c); }

void CidTable::drop(const std::string& cid, const ConnState* c) {
  const auto it = live_.find(cid);
  if (it != live_.end() && it->second.get() == c) live_.erase(it);
}

void CidTable::retire(const std::vector<std::string>& cids, const ConnState* c, Clock::time_point now,
                      Clock::duration keep) {
  for (const auto& k : cids) drop(k, c);
  std::erase_if(gone_, [&](const auto& g) { return g.second <= now; });
  for (const auto& k : cids) gone_[k] = now + keep;
}

bool CidTable::recently_gone(const std::string& cid, Clock::time_point now) {
  const auto it = gone_.find(cid);
  if (it == gone_.end()) return false;
  if (it->second > now) return true;
  gone_.erase(it);
  return false;
}

}  // namespace tr_net::detail
