#pragma once
// Serialises the writers of one settings file across threads and processes.
#include <filesystem>
#include <string_view>

#include "tr_memory/config.hpp"

namespace tr_memory::config {

// An exclusive flock on "<settings file>.lock", held while the file is read,
// rewritten and renamed, so that two writers never mix their temporary files
// or lose each other's updates.
class EnvLock {
 public:
  explicit EnvLock(const fs::path& env_file);
  ~EnvLock();
  EnvLock(const EnvLock&) = delete;
  EnvLock& operator=(const EnvLock&) = delete;

 private:
  int fd_ = -1;
};

// write_env without taking the lock; the caller holds it.
void write_env_locked(const fs::path& path, const Updates& updates);

// Replaces the whole file with the text, through the temporary file; the caller holds the lock.
void replace_file_locked(const fs::path& path, std::string_view content);

}  // namespace tr_memory::config
