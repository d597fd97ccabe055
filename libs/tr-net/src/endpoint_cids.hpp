#pragma once
// Connections by the connection IDs they answer to, and the IDs of connections
// that ended here, kept until the peer's idle time-out has passed: their late
// packets are dropped rather than reset, as the end was this endpoint's own.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tr_net::detail {

struct ConnState;

class CidTable {
 public:
  using Clock = std::chrono::steady_clock;

  // The connection the ID stands for, or none.
  std::shared_ptr<ConnState> find(const std::string& cid) const;
  void add(const std::string& cid, std::shared_ptr<ConnState> c);
  // Forgets the ID when it still stands for `c`, not when another connection took it since.
  void drop(const std::string& cid, const ConnState* c);
  // Drops each of `c`'s IDs and keeps them as gone until `now + keep`; forgets those whose time passed.
  void retire(const std::vector<std::string>& cids, const ConnState* c, Clock::time_point now, Clock::duration keep);
  // Whether a connection of this ID ended here within its time; an ID whose time passed is forgotten.
  bool recently_gone(const std::string& cid, Clock::time_point now);
  // Forgets every connection, not the IDs that are gone.
  void clear() { live_.clear(); }
  std::size_t size() const { return live_.size(); }

 private:
  std::map<std::string, std::shared_ptr<ConnState>> live_;
  std::map<std::string, Clock::time_point> gone_;
};

}  // namespace tr_net::detail
