#pragma once
// The single-instance lock "app.lock" and the request that brings a running
// instance forward.
#include <filesystem>

#include "tr_core/config.hpp"

namespace tr_desktop_lib {

// Creates the home folder when missing and tries the exclusive lock on its
// "app.lock" without waiting. When taken, the returned lock must be kept for the
// life of the process.
tr_core::config::LockAttempt take_app_lock(const std::filesystem::path& home_dir);

// Writes {"type":"show"} and a line break to the live socket at the path.
// Silent when nothing answers there or the write fails.
void show_running_instance(const std::filesystem::path& socket_path);

}  // namespace tr_desktop_lib
