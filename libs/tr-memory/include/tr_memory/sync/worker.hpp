#pragma once
// The client of the team memory service: its routes, and the object store requests
// made with the signed URLs it hands out. The token goes to the service only.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"
#include "tr_memory/common/net.hpp"
#include "tr_memory/config.hpp"

namespace tr_memory::sync::worker {

// Keys per "/v1/get" request.
inline constexpr std::size_t kKeysPerRequest = 50;

// The upload route's answer.
struct PutUrl {
  std::string key;
  std::string url;
  std::vector<net::Header> headers;  // to send with the upload
};

// One listed object; the time exactly as the listing gives it, empty when absent.
struct RemoteObject {
  std::string key;
  std::string last_modified;
  friend bool operator==(const RemoteObject&, const RemoteObject&) = default;
};

// One downloaded key: its bytes, or the error of that key alone.
struct Fetched {
  std::string key;
  std::optional<std::string> bytes;
  std::optional<tr_core::Error> error;
};

// One listing page: its objects in document order, and the token of the next page.
struct Page {
  std::vector<RemoteObject> objects;
  std::optional<std::string> next;
};

class Worker {
 public:
  // Fails with "TR_MEMORY_WORKER_URL is not set", "TR_MEMORY_TOKEN is not set" or the
  // HTTP client's error.
  static Worker make(const config::Config& settings);
  Worker(std::string base_url, std::string token, net::Client client);

  nlohmann::json whoami() const;
  nlohmann::json members() const;
  nlohmann::json add_member(std::string_view user, bool admin) const;
  nlohmann::json remove_member(std::string_view user) const;

  // Asks for an upload URL with the request and uploads the bytes; returns the key
  // the service assigned. An object already there (412) counts as uploaded.
  std::string put_object(const nlohmann::json& request, std::string bytes) const;
  std::string put(std::string_view kind, std::string_view name, std::string_view bytes) const;

  // Every object of the area (none: the whole team area), over all listing pages.
  std::vector<RemoteObject> list(std::optional<std::string_view> area = std::nullopt) const;
  std::vector<RemoteObject> list_library() const;

  // One entry per key, in order. Fails only when the service's route fails.
  std::vector<Fetched> get_bytes(const std::vector<std::string>& keys) const;
  // The same entries handed to `each` one at a time, as each is downloaded, so only one body
  // is held at once.
  void get_each(const std::vector<std::string>& keys, const std::function<void(Fetched)>& each) const;
  // The keys whose objects exist in the store.
  std::set<std::string> existing(const std::vector<std::string>& keys) const;

  // One retried request to the service, labelled "worker " and the path; the answer's JSON.
  nlohmann::json call(std::string_view method, std::string_view path,
                      const std::optional<nlohmann::json>& body = std::nullopt) const;
  nlohmann::json post(std::string_view path, const nlohmann::json& body) const;

 private:
  net::Response store_request(const net::Request& request) const;
  std::string base_url_;
  std::string token_;
  net::Client client_;
};

// The text of the first element `name` of a page, entities unescaped; none when absent.
std::optional<std::string> tag(std::string_view page, std::string_view name);

// The objects of a ListObjectsV2 page and, when it is truncated, the next token.
Page read_page(std::string_view page);

// The user id as one path segment: bytes other than letters, digits, "-", ".", "_"
// and "~" percent-encoded, and the dots of "." and "..".
std::string path_segment(std::string_view text);

}  // namespace tr_memory::sync::worker
