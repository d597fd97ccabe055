#include "tr_session/power.hpp"

namespace tr_session::power {

// Holding the computer awake is not part of this build yet: the holder only records
// the wanted state, and turning it off is all that dropping it does.
KeepAwake::~KeepAwake() { set(false); }

void KeepAwake::set(bool on) noexcept { on_ = on; }

}  // namespace tr_session::power
