#pragma once
// Keeping the computer awake while a phone is connected.
namespace tr_session::power {

class KeepAwake {
 public:
  KeepAwake() = default;
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  // Reports nothing to its caller.
  void set(bool on) noexcept;
  bool on() const { return on_; }

 private:
  bool on_ = false;
};

}  // namespace tr_session::power
