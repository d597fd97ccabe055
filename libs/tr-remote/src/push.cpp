#include "tr_remote/push.hpp"

#include "tr_core/base/error.hpp"

// Interim definitions until Web Push lands; they are replaced, never shipped.
namespace tr_remote::push {

std::shared_ptr<Push> Push::open(const std::filesystem::path&) { throw tr_core::Error("interim"); }
std::string Push::public_key() const { throw tr_core::Error("interim"); }
void Push::subscribe(const std::string&, const tr_core::json::Value&) { throw tr_core::Error("interim"); }
void Push::unsubscribe(const std::string&) { throw tr_core::Error("interim"); }
void Push::spawn(std::shared_ptr<Push>, tr_sync::Trust, tr_core::broadcast::Receiver<tr_core::json::Ordered>) {
  throw tr_core::Error("interim");
}

}  // namespace tr_remote::push
