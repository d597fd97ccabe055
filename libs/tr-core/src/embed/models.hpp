#pragma once
// Lookup of model files in the model folders.
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tr_core::embed::detail {

// The candidate model folders, in the order they are tried.
std::vector<std::filesystem::path> model_folders();
// The folders joined with ", ".
std::string joined_folders();

// Whether any of the named files is in any model folder (as anything at all:
// a folder or an unreadable file in its place counts as a broken model).
bool any_model_file(std::initializer_list<std::string_view> names);

// First 16 hex digits of the SHA-256 of the named files' contents, in order. Kept in
// "<last file>.digest" beside the last one with the files' identity (path, device,
// inode, size, modification and change times), and read from there while it matches.
std::string files_digest(std::initializer_list<std::string_view> names);

// An open model file, read sequentially.
class ModelFile {
 public:
  // Opens the first regular, readable file of that name in the model folders;
  // throws "model file {} not found (looked in {})" when there is none.
  static ModelFile open(std::string_view name);

  const std::filesystem::path& path() const { return path_; }
  std::FILE* stream() const { return file_.get(); }
  std::uint64_t size() const { return size_; }
  // Reads exactly n bytes at the current position; throws on a short read.
  void read(void* dst, std::size_t n);
  void skip(std::uint64_t n);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::filesystem::path path_;
  std::unique_ptr<std::FILE, Closer> file_;
  std::uint64_t size_ = 0;
};

}  // namespace tr_core::embed::detail
