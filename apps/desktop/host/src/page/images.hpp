#pragma once
// Images the page makes through the shell, and the table of resources a page
// holds by id until it closes them.
#include <any>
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

// A page's resources by id: images, menus and their items, trays; ids are
// never reused.
class Resources {
 public:
  std::uint32_t add(std::shared_ptr<const Image> image);
  // Any other resource, held as a shared pointer to it.
  template <class T>
  std::uint32_t add_held(std::shared_ptr<T> held) {
    return add_any(std::any(std::move(held)));
  }
  // Throws tr_core::Error when no open resource has the id, or it is not an image.
  std::shared_ptr<const Image> image(std::uint32_t rid) const;
  // The resource as a T; null when it is something else. Throws tr_core::Error
  // when no open resource has the id.
  template <class T>
  std::shared_ptr<T> held(std::uint32_t rid) const {
    std::any found = find(rid);
    auto* p = std::any_cast<std::shared_ptr<T>>(&found);
    return p ? *p : nullptr;
  }
  void close(std::uint32_t rid);
  // Closes every resource.
  void clear();

 private:
  std::uint32_t add_any(std::any held);
  std::any find(std::uint32_t rid) const;

  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::any> table_;
  std::uint32_t last_ = 0;
};

}  // namespace tr_desktop_lib::images
