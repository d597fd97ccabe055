/*
 * Parses the header of a safetensors file into a table of tensors, then streams chosen tensors
 * into float buffers that the caller owns. The constructor checks the offsets in the header
 * against the shapes and the file size, so read can rely on them. The file is consumed strictly
 * forwards: length, header, then data, with gaps skipped. The object keeps a reference to the
 * ModelFile, which must outlive it.
 */
#include "embed/safetensors.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "embed/half.hpp"
#include "tr_core/base/error.hpp"

namespace tr_core::embed::detail {

namespace {

// Returns 0 for an unknown type. It knows more types than read accepts, since the constructor
// checks the size of every tensor in the header, including those that are never read.
std::size_t dtype_size(std::string_view dtype) {
  if (dtype == "F16" || dtype == "BF16") return 2;
  if (dtype == "F32") return 4;
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

// Whatever is neither F32 nor F16 is decoded as BF16, so callers must rule out other types first,
// as read does. The memcpy of two bytes avoids an unaligned access to src.
void convert(const std::string& dtype, const unsigned char* src, float* dst, std::size_t n) {
  if (dtype == "F32") {
    std::memcpy(dst, src, n * sizeof(float));
  } else if (dtype == "F16") {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t h;
      std::memcpy(&h, src + 2 * i, 2);
      dst[i] = half_to_float(h);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t h;
      std::memcpy(&h, src + 2 * i, 2);
      dst[i] = bf16_to_float(h);
    }
  }
}

}  // namespace

SafeTensors::SafeTensors(ModelFile& file) : file_(file) {
  const std::string where = file.path().string();
  if (file.size() < 8) fail("{} is not a safetensors file: too short", where);
  unsigned char len_bytes[8];
  file.read(len_bytes, 8);
  std::uint64_t header_len = 0;
  // The length is little-endian, so the loop starts at the highest byte: 10 01 00 .. in hex gives
  // 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | len_bytes[i];
  if (header_len > file.size() - 8 || header_len > 100'000'000)
    fail("{} is not a safetensors file: header length {} out of range", where, header_len);
  std::string header(header_len, '\0');
  file.read(header.data(), header.size());
  data_size_ = file.size() - 8 - header_len;

  nlohmann::json j = nlohmann::json::parse(header, nullptr, false);
  if (j.is_discarded() || !j.is_object()) fail("{} is not a safetensors file: invalid header", where);
  for (auto& [name, v] : j.items()) {
    if (name == "__metadata__") continue;
    TensorInfo t;
    try {
      t.dtype = v.at("dtype").get<std::string>();
      t.shape = v.at("shape").get<std::vector<std::int64_t>>();
      auto offs = v.at("data_offsets").get<std::vector<std::uint64_t>>();
      if (offs.size() != 2) throw std::runtime_error("bad offsets");
      t.begin = offs[0];
      t.end = offs[1];
    } catch (const std::exception&) {
      fail("{} is not a safetensors file: invalid entry for tensor {}", where, name);
    }
    std::size_t es = dtype_size(t.dtype);
    if (es == 0) fail("{}: tensor {} has unknown dtype {}", where, name, t.dtype);
    // Starting at 1 makes an empty shape a scalar with one element. An F16 tensor of shape [2, 3]
    // must span exactly 12 bytes, and one with a zero dimension none.
    std::uint64_t n = 1;
    for (auto d : t.shape) {
      if (d < 0) fail("{}: tensor {} has a negative dimension", where, name);
      n *= static_cast<std::uint64_t>(d);
    }
    if (t.end < t.begin || t.end > data_size_ || t.end - t.begin != n * es)
      fail("{}: tensor {} has data offsets that do not fit its shape or the file", where, name);
    tensors_.emplace(name, std::move(t));
  }
}

const TensorInfo* SafeTensors::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

void SafeTensors::read(std::vector<Placement> placements) {
  struct Item {
    const TensorInfo* info;
    Placement place;
  };
  std::vector<Item> items;
  items.reserve(placements.size());
  for (auto& p : placements) {
    const TensorInfo* t = find(p.name);
    if (!t) fail("cannot find tensor {}", p.name);
    if (t->dtype != "F16" && t->dtype != "BF16" && t->dtype != "F32")
      fail("tensor {} has dtype {}, expected a floating-point type", p.name, t->dtype);
    items.push_back({t, std::move(p)});
  }
  // Sorting by offset lets one forward pass serve placements given in any order. The names and
  // types were checked above, before any data is read.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.info->begin < b.info->begin; });

  std::uint64_t pos = 0;  // within the data section
  std::vector<unsigned char> raw;
  std::vector<float> rows;
  constexpr std::size_t kChunk = 1 << 20;
  for (const auto& it : items) {
    const TensorInfo& t = *it.info;
    // After the sort, a start before pos means shared bytes. Placing the same non-empty tensor
    // twice fails here too.
    if (t.begin < pos) fail("tensors overlap in {}", file_.path().string());
    file_.skip(t.begin - pos);
    pos = t.begin;
    const std::size_t es = dtype_size(t.dtype);
    const std::size_t total = (t.end - t.begin) / es;
    std::size_t cols = 1;
    if (it.place.transpose) {
      if (t.shape.size() != 2) fail("tensor {} is not a matrix", it.place.name);
      cols = static_cast<std::size_t>(t.shape[1]);
    }
    // Whole rows per chunk, so a transposed copy never splits a row.
    std::size_t row_elems = it.place.transpose ? std::max<std::size_t>(cols, 1) : 1;
    // For F32 with 384 columns this is 682 rows, or 261888 elements; a row larger than kChunk is
    // still read whole. With zero columns total is 0, so the loop, and its division by cols, never
    // runs.
    std::size_t per_chunk = std::max<std::size_t>(1, kChunk / (row_elems * es)) * row_elems;
    for (std::size_t done = 0; done < total;) {
      std::size_t n = std::min(per_chunk, total - done);
      raw.resize(n * es);
      file_.read(raw.data(), raw.size());
      if (!it.place.transpose) {
        convert(t.dtype, raw.data(), it.place.dst + it.place.offset + done, n);
      } else {
        rows.resize(n);
        convert(t.dtype, raw.data(), rows.data(), n);
        // done is a multiple of cols, so r0 is the count of rows already placed. With cols 3, ld 4
        // and offset 1, element (1, 2) lands at dst[2 * 4 + 1 + 1], which is dst[10].
        std::size_t r0 = done / cols;
        for (std::size_t r = 0; r < n / cols; ++r)
          for (std::size_t c = 0; c < cols; ++c)
            it.place.dst[c * it.place.ld + it.place.offset + r0 + r] = rows[r * cols + c];
      }
      done += n;
    }
    pos = t.end;
  }
}

}  // namespace tr_core::embed::detail
