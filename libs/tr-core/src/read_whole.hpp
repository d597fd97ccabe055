#pragma once
// Reading a whole file through the system calls, with the system's error text.
#include <filesystem>
#include <string>

namespace tr_core {

enum class FinalLink { follow, refuse };

// The file's bytes. With FinalLink::refuse a link as the last path component is
// not followed and fails (ELOOP). Throws tr_core::Error holding the system's
// error text.
std::string read_whole(const std::filesystem::path& path, FinalLink final_link);

}  // namespace tr_core
