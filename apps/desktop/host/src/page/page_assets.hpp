#pragma once
// The table of the built front end, written by the embed_page tool when the
// program is built: each file under its URL path as one brotli stream, sorted
// by key; the hash sources of the script files, sorted; and the hash sources
// of the inline scripts of the HTML files.
#include <cstddef>
#include <string_view>

namespace tr_desktop_lib::page::assets {

struct Asset {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;      // of the brotli stream
  std::size_t raw_size;  // of the file
};

struct InlineHash {
  std::string_view key;
  std::string_view source;
};

extern const Asset kFiles[];
extern const std::size_t kFileCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
extern const InlineHash kInlineHashes[];
extern const std::size_t kInlineHashCount;

}  // namespace tr_desktop_lib::page::assets
