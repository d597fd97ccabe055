/*
 * Turns raw RGBA bytes into a checked Image and keeps a page's open resources in a map from number
 * to type-erased shared pointer. Lookups and changes go through one mutex, and a lookup hands back
 * a copy of the pointer, so a caller's resource outlives a close or clear on another thread.
 */
#include "page/images.hpp"

#include <fmt/format.h>

#include "tr_core/base/error.hpp"

namespace tr_desktop_lib::images {

Image from_rgba(std::vector<unsigned char> rgba, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t need = std::uint64_t{width} * height * 4;
  if (width == 0 || height == 0)
    throw tr_core::Error(fmt::format("an image of {} x {} pixels is empty", width, height));
  if (rgba.size() != need)
    throw tr_core::Error(fmt::format("{} x {} pixels take {} RGBA bytes, not {}", width, height, need, rgba.size()));
  return Image{width, height, std::move(rgba)};
}

std::uint32_t Resources::add(std::shared_ptr<const Image> image) { return add_any(std::any(std::move(image))); }

std::uint32_t Resources::add_any(std::any held) {
  std::lock_guard guard(mutex_);
  // The first id is 1, and closing does not turn the counter back, so a stale id fails in find
  // instead of naming a newer resource.
  std::uint32_t rid = ++last_;
  table_.emplace(rid, std::move(held));
  return rid;
}

std::any Resources::find(std::uint32_t rid) const {
  std::lock_guard guard(mutex_);
  auto it = table_.find(rid);
  if (it == table_.end()) throw tr_core::Error(fmt::format("no open resource has the id {}", rid));
  return it->second;
}

std::shared_ptr<const Image> Resources::image(std::uint32_t rid) const {
  // any_cast needs the exact stored type: add stores shared_ptr<const Image>, so asking for
  // held<Image> would give null.
  auto image = held<const Image>(rid);
  if (!image) throw tr_core::Error(fmt::format("the resource {} is not an image", rid));
  return image;
}

void Resources::close(std::uint32_t rid) {
  std::lock_guard guard(mutex_);
  if (table_.erase(rid) == 0) throw tr_core::Error(fmt::format("no open resource has the id {}", rid));
}

void Resources::clear() {
  std::lock_guard guard(mutex_);
  table_.clear();
}

}  // namespace tr_desktop_lib::images
