// embed_page <front-end folder> <output.cpp>
// Writes the C++ table of the built front end: every file under the folder,
// keyed by its path with a leading "/", as one brotli stream; the hash source
// of every script file; and the hash sources of the inline scripts of every
// HTML file.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string bytes;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "embed_page: " << message << "\n";
  std::exit(1);
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& raw) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_TEXT, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    fail("brotli could not compress a file");
  out.resize(size);
  return out;
}

// "'sha256-" + padded standard Base64 of the digest + "'".
std::string hash_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof(b64), digest, sizeof(digest), sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text of each script element that has no src attribute, as stored.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    size_t tag_end = low.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(at, tag_end - at);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (size_t s = tag.find("src"); s != std::string::npos; s = tag.find("src", s + 1)) {
      char before = s ? tag[s - 1] : ' ';
      size_t after = s + 3;
      while (after < tag.size() && tag[after] == ' ') ++after;
      if ((before == ' ' || before == '\t' || before == '\n') && after < tag.size() && tag[after] == '=')
        has_src = true;
    }
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return out;
}

// A C++ string literal of the text (keys and hash sources are plain ASCII).
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: embed_page <front-end folder> <output.cpp>");
  if (sodium_init() < 0) fail("libsodium could not start");
  const fs::path root = argv[1];
  if (!fs::is_regular_file(root / "index.html")) fail(root.string() + " has no index.html: build the front end first");

  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + fs::relative(entry.path(), root).generic_string();
    files.push_back({key, read(entry.path())});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::string>> inline_hashes;
  for (const File& f : files) {
    if (f.key.ends_with(".js")) script_hashes.push_back(hash_source(f.bytes));
    if (f.key.ends_with(".html"))
      for (const std::string& script : inline_scripts(f.bytes)) inline_hashes.emplace_back(f.key, hash_source(script));
  }
  std::sort(script_hashes.begin(), script_hashes.end());

  std::ostringstream out;
  out << "// Written by embed_page from the front-end build; do not edit.\n"
      << "#include \"page/page_assets.hpp\"\n\nnamespace tr_desktop_lib::page::assets {\n\nnamespace {\n";
  std::vector<size_t> packed_sizes;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string packed = compress(files[i].bytes);
    packed_sizes.push_back(packed.size());
    out << "const unsigned char k" << i << "[] = {";
    for (size_t b = 0; b < packed.size(); ++b) {
      if (b % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
    }
    out << "};\n";
  }
  out << "}  // namespace\n\nconst Asset kFiles[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "    {" << cpp_literal(files[i].key) << ", k" << i << ", " << packed_sizes[i] << ", "
        << files[i].bytes.size() << "},\n";
  }
  out << "};\nconst std::size_t kFileCount = " << files.size() << ";\n\nconst std::string_view kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) out << "    " << cpp_literal(h) << ",\n";
  if (script_hashes.empty()) out << "    \"\",\n";
  out << "};\nconst std::size_t kScriptHashCount = " << script_hashes.size()
      << ";\n\nconst InlineHash kInlineHashes[] = {\n";
  for (const auto& [key, h] : inline_hashes) out << "    {" << cpp_literal(key) << ", " << cpp_literal(h) << "},\n";
  if (inline_hashes.empty()) out << "    {\"\", \"\"},\n";
  out << "};\nconst std::size_t kInlineHashCount = " << inline_hashes.size()
      << ";\n\n}  // namespace tr_desktop_lib::page::assets\n";

  const fs::path target = argv[2];
  const std::string text = out.str();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << text;
    if (!o) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, target, ec);
  if (ec) fail("cannot write " + target.string() + ": " + ec.message());
  return 0;
}
