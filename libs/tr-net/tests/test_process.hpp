#pragma once
// The programs the transport's tests start.
#include <string>

#include "background.hpp"
#include "tr_test.hpp"

namespace tr_net_test {

inline std::string relay_program() { return (tr_test::bin_dir() / "tallowreach-relay").string(); }

using Process = tr_test::Background;

}  // namespace tr_net_test
