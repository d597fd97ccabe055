#pragma once
// Reading safetensors weight files, converted to 32-bit floats as they are read.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "embed/models.hpp"

namespace tr_core::embed::detail {

struct TensorInfo {
  std::string dtype;  // "F16", "BF16" or "F32" can be read
  std::vector<std::int64_t> shape;
  std::uint64_t begin = 0;  // byte offsets within the data section
  std::uint64_t end = 0;
};

// Where one tensor's floats go. A plain copy writes the tensor's elements in
// order at dst. A transposed copy of a [rows, cols] tensor writes element (r, c)
// at dst[c * ld + offset + r]: a weight [out, in] becomes the columns offset ..
// offset + out of an [in, ld] row-major matrix.
struct Placement {
  std::string name;
  float* dst = nullptr;
  bool transpose = false;
  std::size_t ld = 0;
  std::size_t offset = 0;
};

class SafeTensors {
 public:
  // Reads and checks the header; the file is left at the start of the data.
  explicit SafeTensors(ModelFile& file);

  const TensorInfo* find(std::string_view name) const;
  std::size_t count() const { return tensors_.size(); }

  // Reads the placed tensors, in file order, converting their elements to
  // float. Every name must exist. Can be called once.
  void read(std::vector<Placement> placements);

 private:
  ModelFile& file_;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
  std::uint64_t data_size_ = 0;
};

}  // namespace tr_core::embed::detail
