#pragma once
// Images the page makes through the shell, and the table of resources a page
// holds by id until it closes them.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tr_desktop_lib::images {

// RGBA pixels, 4 bytes each, rows without padding.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// An image of the pixels; throws tr_core::Error when their count does not
// match the size.
Image from_rgba(std::vector<unsigned char> rgba, std::uint32_t width, std::uint32_t height);

// A page's resources by id; ids are never reused.
class Resources {
 public:
  std::uint32_t add(std::shared_ptr<const Image> image);
  // Throws tr_core::Error when no open resource has the id.
  std::shared_ptr<const Image> image(std::uint32_t rid) const;
  void close(std::uint32_t rid);
  // Closes every resource.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<const Image>> table_;
  std::uint32_t last_ = 0;
};

}  // namespace tr_desktop_lib::images
