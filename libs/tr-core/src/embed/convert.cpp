/*
 * Turns a folder with a BERT model into the file set the runtime loads: config, half-precision
 * weights and tokenizer. Data passes through memory as whole files: the config and tokenizer are
 * parsed only to prove they are usable and then written as text, while the weights are rebuilt
 * with a new header and new offsets. Everything is read, checked and converted before the first
 * write, so bad input throws with the destination untouched. Each output is then written under a
 * temporary name and renamed into place.
 */
#include "tr_core/embed_convert.hpp"

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "embed/bert.hpp"
#include "embed/half.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/embed/tokenizer.hpp"
#include "tr_core/embed_vocab.hpp"

namespace tr_core::embed {

namespace fs = std::filesystem;

namespace {

using ojson = nlohmann::ordered_json;

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) fail("cannot read {}", p.string());
  // In one piece: a model's weights are hundreds of megabytes.
  f.seekg(0, std::ios::end);
  // tellg gives -1 when the seek failed, so the sign is checked before the cast to an unsigned
  // size.
  const std::streamoff size = f.tellg();
  f.seekg(0);
  if (size < 0 || !f) fail("cannot read {}", p.string());
  std::string s(static_cast<std::size_t>(size), '\0');
  if (!f.read(s.data(), size) || f.gcount() != size) fail("cannot read {}", p.string());
  return s;
}

// Writes to a ".part" file in the same folder and renames it over p, so a failed write never
// leaves a truncated file under the final name.
void write_all(const fs::path& p, std::string_view data) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) fail("creating {}: {}", p.parent_path().string(), ec.message());
  const fs::path tmp = p.string() + ".part";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a write that fails only at that point still shows in the
    // stream state tested next.
    o.close();
    if (!o) fail("cannot write {}", tmp.string());
  }
  fs::rename(tmp, p, ec);
  if (ec) fail("cannot write {}: {}", p.string(), ec.message());
}

// Reads the first 8 bytes as a little-endian number; the caller must have checked that they exist.
// Going from byte 7 down leaves byte 0 lowest: 10 01 00 .. 00 (hex) gives 0x0110 = 272. The
// unsigned cast keeps bytes above 0x7f from sign-extending over the higher bits.
std::uint64_t le64(const std::string& s) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  return v;
}

// The weights with every floating-point tensor in half precision.
std::string to_f16(const std::string& file, const std::string& where) {
  if (file.size() < 8) fail("{} is not a safetensors file: too short", where);
  const std::uint64_t header_len = le64(file);
  // Subtracting from the file size, which is at least 8 here, cannot wrap, whereas adding 8 to a
  // huge header_len could.
  if (header_len > file.size() - 8) fail("{} is not a safetensors file: header length out of range", where);
  // With exceptions off, malformed JSON comes back as a discarded value and is reported with the
  // file's name.
  const auto header = ojson::parse(file.substr(8, header_len), nullptr, false);
  if (header.is_discarded() || !header.is_object()) fail("{} is not a safetensors file: invalid header", where);
  const std::string_view data(file.data() + 8 + header_len, file.size() - 8 - header_len);

  // Tensors are laid out in header order, which the ordered JSON type preserves, whatever order
  // their data had in the input.
  ojson out_header = ojson::object();
  std::string out_data;
  if (header.contains("__metadata__")) out_header["__metadata__"] = header.at("__metadata__");
  for (const auto& [name, t] : header.items()) {
    if (name == "__metadata__") continue;
    if (!t.is_object() || !t.contains("dtype") || !t.contains("data_offsets") || !t.contains("shape"))
      fail("{}: tensor {} is not described", where, name);
    const auto dtype = t.at("dtype").get<std::string>();
    const auto& offsets = t.at("data_offsets");
    if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
        !offsets[1].is_number_unsigned())
      fail("{}: tensor {} has bad data offsets", where, name);
    const auto begin = offsets[0].get<std::uint64_t>();
    const auto end = offsets[1].get<std::uint64_t>();
    if (begin > end || end > data.size()) fail("{}: tensor {} lies outside the file", where, name);
    const auto bytes = data.substr(begin, end - begin);
    const std::size_t at = out_data.size();
    std::string out_dtype = dtype;
    // Only F32 and BF16 are converted; any other dtype, F16 and integers included, is copied byte
    // for byte under its own name.
    if (dtype == "F32" || dtype == "BF16") {
      const std::size_t width = dtype == "F32" ? 4 : 2;
      if (bytes.size() % width != 0) fail("{}: tensor {} has a partial element", where, name);
      for (std::size_t i = 0; i < bytes.size(); i += width) {
        float f;
        if (width == 4) {
          std::memcpy(&f, bytes.data() + i, 4);
        } else {
          std::uint16_t h;
          std::memcpy(&h, bytes.data() + i, 2);
          f = detail::bf16_to_float(h);
        }
        const std::uint16_t h = detail::float_to_half(f);
        // Low byte first, as the format stores its numbers.
        out_data += static_cast<char>(h & 0xff);
        out_data += static_cast<char>(h >> 8);
      }
      out_dtype = "F16";
    } else {
      out_data.append(bytes);
    }
    // Offsets count from the start of the data section and are recomputed because tensors shrink:
    // an F32 tensor of 4 elements at 0..16 becomes 0..8, and an 8-byte one behind it moves from
    // 16..24 to 8..16.
    out_header[name] = {{"dtype", out_dtype}, {"shape", t.at("shape")}, {"data_offsets", {at, out_data.size()}}};
  }
  // Padding with spaces, which JSON ignores, makes the header length a multiple of 8, so after the
  // 8-byte length field the data also starts on a multiple of 8.
  std::string text = out_header.dump();
  while (text.size() % 8 != 0) text += ' ';
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((static_cast<std::uint64_t>(text.size()) >> (8 * i)) & 0xff);
  out += text;
  out += out_data;
  return out;
}

}  // namespace

std::vector<fs::path> convert_model_folder(const fs::path& from, const fs::path& to, ModelKind kind) {
  const bool rerank = kind == ModelKind::reranker;
  // Used only when the tokenizer is built from vocab.txt; an existing tokenizer.json is taken as
  // it stands.
  const int max_length = rerank ? 320 : 256;

  const std::string config = read_all(from / "config.json");
  with_context(fmt::format("reading {}", (from / "config.json").string()),
               [&] { (void)detail::BertConfig::parse(config); });

  std::string tokenizer;
  if (fs::exists(from / "tokenizer.json")) {
    tokenizer = read_all(from / "tokenizer.json");
  } else if (fs::exists(from / "vocab.txt")) {
    tokenizer = with_context(fmt::format("reading {}", (from / "vocab.txt").string()),
                             [&] { return tokenizer_json_from_vocab_txt(read_all(from / "vocab.txt"), max_length); });
  } else {
    fail("{} has neither tokenizer.json nor vocab.txt", from.string());
  }
  with_context("reading the tokenizer", [&] { (void)detail::Tokenizer::from_json(tokenizer); });

  const fs::path weights_in = from / "model.safetensors";
  const std::string weights = to_f16(read_all(weights_in), weights_in.string());

  // The embedder's names must match those Embedder::load looks for; a reranker goes to its own
  // subfolder, so both can share one destination.
  const fs::path dir = rerank ? to / "rerank" : to;
  const std::vector<fs::path> written = {
      dir / "config.json", dir / (rerank ? "model.f16.safetensors" : "minilm.f16.safetensors"), dir / "tokenizer.json"};
  write_all(written[0], config);
  write_all(written[1], weights);
  write_all(written[2], tokenizer);
  return written;
}

}  // namespace tr_core::embed
