#pragma once
// Fresh random identifiers for memory records.
#include <string>

namespace tr_memory {

// A random version 4 UUID, lower-case hex with dashes.
std::string random_uuid();

}  // namespace tr_memory
