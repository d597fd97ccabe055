/*
 * Serves the front end's files out of the brotli table linked into the program. A request path
 * goes through resolve to an exact table key, then through get, which looks the key up and unpacks
 * a fresh copy on each call. serve adds the media type and, for HTML, a content-security policy
 * widened with the script hashes; hold returns the body and media type alone. The table is
 * constant, so nothing here takes a lock.
 */
#include "page/page.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "page/page_assets.hpp"
#include "tr_core/base/text.hpp"

namespace tr_desktop_lib::page {

namespace {

const assets::Asset* lookup(std::string_view key) {
  const assets::Asset* begin = assets::kFiles;
  const assets::Asset* end = begin + assets::kFileCount;
  // The binary search relies on the table being sorted by key in byte order. It stops at the first
  // key not less than the wanted one, hence the equality check after it.
  auto it = std::lower_bound(begin, end, key, [](const assets::Asset& a, std::string_view k) { return a.key < k; });
  return it != end && it->key == key ? it : nullptr;
}

std::optional<std::string> decompress(const assets::Asset& a) {
  std::string out(a.raw_size, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written; a stream that unpacks
  // to fewer bytes than raw_size is refused like a broken one.
  size_t size = out.size();
  auto* dest = reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(a.size, a.data, &size, dest) != BROTLI_DECODER_RESULT_SUCCESS || size != a.raw_size)
    return std::nullopt;
  return out;
}

// The views point at literals that live as long as the process, which is what lets Held keep its
// media type without a copy.
std::string_view mime_of(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".woff2", "font/woff2"},   {".json", "application/json"},
  };
  for (const auto& [ext, type] : kTypes)
    if (key.ends_with(ext)) return type;
  return "application/octet-stream";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> get(std::string_view key) {
  const assets::Asset* a = lookup(key);
  if (!a) return std::nullopt;
  return decompress(*a);
}

std::vector<std::string_view> keys() {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < assets::kFileCount; ++i) out.push_back(assets::kFiles[i].key);
  return out;
}

std::vector<std::string_view> hash_sources(std::string_view key) {
  std::vector<std::string_view> out(assets::kScriptHashes, assets::kScriptHashes + assets::kScriptHashCount);
  for (size_t i = 0; i < assets::kInlineHashCount; ++i)
    if (assets::kInlineHashes[i].key == key) out.push_back(assets::kInlineHashes[i].source);
  return out;
}

std::optional<std::string> resolve(std::string_view path) {
  // Cut before decoding, so only a literal slash is dropped: "/docs/" ends up as "docs", while
  // "/docs%2F" keeps its slash.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string p = tr_core::text::lossy_utf8(tr_core::text::percent_decode(path));
  if (p.starts_with('/')) p.erase(0, 1);
  if (p.empty()) p = "index.html";
  // For "docs" this tries "/docs", "/docs.html" and "/docs/index.html", and the first key in the
  // table wins.
  for (const std::string& key : {"/" + p, "/" + p + ".html", "/" + p + "/index.html"})
    if (lookup(key)) return key;
  return std::nullopt;
}

// Splits the policy into words, extends one directive and joins it all again. With 'self' and
// 'sha256-x' for script-src, "default-src 'self';; script-src 'self'" becomes "default-src 'self';
// script-src 'self' 'sha256-x'". The words are views into the arguments, which must live until the
// result is built.
std::string add_sources(std::string_view policy, std::string_view directive,
                        const std::vector<std::string_view>& sources) {
  // Each directive as its words: the name, then its sources.
  std::vector<std::vector<std::string_view>> directives;
  while (!policy.empty()) {
    size_t semi = policy.find(';');
    std::string_view part = policy.substr(0, semi);
    policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
    std::vector<std::string_view> words;
    while (!(part = trim(part)).empty()) {
      size_t blank = part.find_first_of(" \t");
      words.push_back(part.substr(0, blank));
      part = blank == std::string_view::npos ? std::string_view() : part.substr(blank);
    }
    // Empty parts, as from ";;" or a closing ";", are dropped, so d[0] below exists for each
    // directive.
    if (!words.empty()) directives.push_back(std::move(words));
  }
  auto it = std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d[0] == directive; });
  if (it == directives.end()) {
    directives.emplace_back(1, directive);
    // Taken anew because emplace_back may have moved the vector's storage.
    it = directives.end() - 1;
  }
  for (std::string_view s : sources)
    if (std::find(it->begin() + 1, it->end(), s) == it->end()) it->push_back(s);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    for (size_t i = 0; i < d.size(); ++i) {
      if (i) out += ' ';
      out += d[i];
    }
  }
  return out;
}

std::string policy_for(std::string_view key, std::string_view base_policy) {
  std::vector<std::string_view> sources{"'self'"};
  for (std::string_view h : hash_sources(key)) sources.push_back(h);
  return add_sources(base_policy, "script-src", sources);
}

std::optional<Served> serve(std::string_view path, std::string_view base_policy) {
  auto key = resolve(path);
  if (!key) return std::nullopt;
  auto body = get(*key);
  if (!body) return std::nullopt;
  Served out{std::move(*body), std::string(mime_of(*key)), {}};
  if (key->ends_with(".html")) out.policy = policy_for(*key, base_policy);
  return out;
}

std::unique_ptr<Held> hold(std::string_view path) {
  auto key = resolve(path);
  if (!key) return nullptr;
  auto body = get(*key);
  if (!body) return nullptr;
  return std::make_unique<Held>(Held{std::move(*body), mime_of(*key)});
}

}  // namespace tr_desktop_lib::page
