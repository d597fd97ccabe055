#pragma once
// Keeping the computer awake while a phone is connected, and the network interfaces a phone
// can wake it through later (Wake-on-LAN).
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tr_session::power {

// Holds at most one sleep inhibitor of logind's (the lock `systemd-inhibit` takes) while it
// is on. The lock is a descriptor: closing it releases the lock, and it goes with the
// process however the process ends.
class KeepAwake {
 public:
  KeepAwake() = default;
  // Turns keep-awake off.
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // On takes the lock unless one is held; off releases a held one. Where logind does not
  // answer (no system bus, or no answer within a few seconds) on holds nothing, and the next
  // call with on tries again. Concurrent calls run one after the other. Never fails.
  void set(bool on) noexcept;
  // Whether a lock is held. A lock that logind dropped on its own still counts as held
  // until set(false).
  bool on() const;

 private:
  mutable std::mutex mu_;
  int fd_ = -1;  // the inhibitor, under mu_
};

// An interface that can be woken over the local network.
struct WakeTarget {
  std::string mac;        // the hardware address: six lowercase hex pairs joined by ':'
  std::string broadcast;  // the broadcast address of its IPv4 network, dotted
  friend bool operator==(const WakeTarget&, const WakeTarget&) = default;
};

nlohmann::json to_json(const WakeTarget& t);

// The interfaces of this computer with both an Ethernet hardware address and an IPv4
// broadcast address, in the order the system lists the interfaces. Never fails: empty when
// the system cannot list them.
std::vector<WakeTarget> wake_targets();

}  // namespace tr_session::power
