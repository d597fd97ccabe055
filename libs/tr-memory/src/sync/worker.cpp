/*
 * Talks to the team's service over HTTP and moves objects to and from storage. Requests to the
 * service pass through `call`, which adds the bearer token and parses the JSON answer. Objects
 * take two steps: the service hands out a URL, then `store_request` uses that URL without the
 * token. Uploads, listings, downloads and existence checks all follow this path, with `net::retry`
 * around each step. `read_page` and `tag` take apart the XML of a listing.
 */
#include "tr_memory/sync/worker.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"

namespace tr_memory::sync::worker {

namespace {

using Json = nlohmann::json;

// Runs one send; a transport failure becomes `what` with the transport's error as cause.
net::Response send_or(const net::Client& client, const net::Request& request, std::string_view what) {
  try {
    return client.send(request);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap(std::string(what), e);
  }
}

// The search resumes behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty, since it would match at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Gives a shared null value when `value` is no object or lacks the name, so lookups can be chained
// and checked once at the end. Otherwise the reference points into `value`, which has to outlive
// it.
const Json& member_of(const Json& value, std::string_view name) {
  static const Json none;
  if (!value.is_object()) return none;
  const auto it = value.find(name);
  return it == value.end() ? none : *it;
}

PutUrl read_put_url(const Json& answer) {
  const Json& key = member_of(answer, "key");
  const Json& url = member_of(answer, "url");
  const Json& headers = member_of(answer, "headers");
  // Types are checked ahead of the reads below, so a malformed answer gives an error naming the
  // member, and no upload starts.
  if (!key.is_string()) throw tr_core::Error("the upload answer has no text \"key\"");
  if (!url.is_string()) throw tr_core::Error("the upload answer has no text \"url\"");
  if (!headers.is_object()) throw tr_core::Error("the upload answer has no object \"headers\"");
  PutUrl out{key.get<std::string>(), url.get<std::string>(), {}};
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) throw tr_core::Error(fmt::format("the upload header {} is not a text", name));
    out.headers.push_back({name, value.get<std::string>()});
  }
  return out;
}

Json keys_request(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
  Json keys = Json::array();
  for (auto it = begin; it != end; ++it) keys.push_back(*it);
  Json body = Json::object();
  body["keys"] = std::move(keys);
  return body;
}

// The signed URL of a key in a "/v1/get" answer; none when the service gave no text.
std::optional<std::string> url_for(const Json& answer, const std::string& key) {
  const Json& urls = member_of(answer, "urls");
  const Json& url = member_of(urls, key);
  if (!url.is_string()) return std::nullopt;
  return url.get<std::string>();
}

}  // namespace

// Throws when the address or the token is not set, so a `Worker` made here has both.
Worker Worker::make(const config::Config& settings) {
  net::Client client = net::client(settings.net_timeout);
  if (!settings.worker_url) throw tr_core::Error("TR_MEMORY_WORKER_URL is not set");
  if (!settings.token) throw tr_core::Error("TR_MEMORY_TOKEN is not set");
  return Worker(*settings.worker_url, *settings.token, std::move(client));
}

Worker::Worker(std::string base_url, std::string token, net::Client client)
    : base_url_(std::move(base_url)), token_(std::move(token)), client_(std::move(client)) {}

Json Worker::call(std::string_view method, std::string_view path, const std::optional<Json>& body) const {
  const std::string label = fmt::format("worker {}", path);
  // Sending, the status check and parsing all sit inside the retried function, so a failure in any
  // of them reaches `net::retry`. The request is built anew for each attempt.
  return net::retry(label, [&] {
    net::Request request;
    request.method = std::string(method);
    request.url = base_url_ + std::string(path);
    request.headers.push_back({"Authorization", "Bearer " + token_});
    if (body) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = tr_core::json::write(*body);
    }
    const net::Response response = send_or(client_, request, "worker unreachable");
    net::check(response, label);
    return tr_core::json::parse(response.body);
  });
}

Json Worker::post(std::string_view path, const Json& body) const { return call("POST", path, body); }

Json Worker::whoami() const { return call("GET", "/v1/whoami"); }

Json Worker::members() const { return call("GET", "/v1/team/members"); }

Json Worker::add_member(std::string_view user, bool admin) const {
  Json body = Json::object();
  body["user"] = std::string(user);
  body["role"] = admin ? "admin" : "member";
  return call("POST", "/v1/team/members", body);
}

Json Worker::remove_member(std::string_view user) const {
  // The name becomes part of the path, so it is escaped: "a/b" turns into "a%2Fb" and stays a
  // single segment.
  return call("DELETE", "/v1/team/members/" + path_segment(user));
}

// Sends the request as given. The bearer token is not added, because it is meant for the service
// and the URL it handed out already grants the access.
net::Response Worker::store_request(const net::Request& request) const {
  return send_or(client_, request, "storage unreachable");
}

// Returns the key from the service's answer, not the name that was asked for; callers must record
// this one.
std::string Worker::put_object(const Json& request, std::string bytes) const {
  const PutUrl put = read_put_url(post("/v1/put", request));
  net::Request upload;
  upload.method = "PUT";
  upload.url = put.url;
  bool typed = false;
  // The service's headers go along with the upload, as the signature of the URL may depend on
  // them. Content-Length is left to the transport, which takes it from the body.
  for (const auto& h : put.headers) {
    const std::string name = tr_core::text::ascii_lower(h.name);
    typed = typed || name == "content-type";
    if (name != "content-length") upload.headers.push_back(h);
  }
  // Bytes as they are, not the form the transport would otherwise label them.
  if (!typed) upload.headers.push_back({"Content-Type", "application/octet-stream"});
  upload.body = std::move(bytes);
  net::retry("upload", [&] {
    const net::Response response = store_request(upload);
    // 412 says that a precondition of the upload did not hold. It counts as done, which also
    // covers a retry after an attempt that stored the object but whose answer was lost.
    if (response.status != 412) net::check(response, "upload");
    return 0;
  });
  return put.key;
}

std::string Worker::put(std::string_view kind, std::string_view name, std::string_view bytes) const {
  Json request = Json::object();
  request["kind"] = std::string(kind);
  request["name"] = std::string(name);
  request["size"] = bytes.size();
  return put_object(request, std::string(bytes));
}

// Each round asks the service for a list URL, fetches that page from storage and passes the page's
// token to the next round. The first round sends a null token, and a page without a next token
// ends the loop.
std::vector<RemoteObject> Worker::list(std::optional<std::string_view> area) const {
  std::vector<RemoteObject> out;
  std::optional<std::string> token;
  while (true) {
    Json request = Json::object();
    request["continuation_token"] = token ? Json(*token) : Json(nullptr);
    request["area"] = area ? Json(std::string(*area)) : Json(nullptr);
    const Json answer = post("/v1/list", request);
    const Json& url = member_of(answer, "url");
    if (!url.is_string()) throw tr_core::Error("worker gave no list url");
    net::Request get;
    get.url = url.get<std::string>();
    const std::string text = net::retry("list objects", [&] {
      net::Response response = store_request(get);
      net::check(response, "list objects");
      return std::move(response.body);
    });
    Page page = read_page(text);
    out.insert(out.end(), std::make_move_iterator(page.objects.begin()), std::make_move_iterator(page.objects.end()));
    if (!page.next) return out;
    token = std::move(page.next);
  }
}

std::vector<RemoteObject> Worker::list_library() const { return list("library"); }

// One entry per key, in the order of `keys`, failed ones included. All bodies are in memory
// together; `get_each` hands them over one at a time.
std::vector<Fetched> Worker::get_bytes(const std::vector<std::string>& keys) const {
  std::vector<Fetched> out;
  out.reserve(keys.size());
  get_each(keys, [&](Fetched f) { out.push_back(std::move(f)); });
  return out;
}

// A failed download is put into its entry and the loop goes on, but a failed "/v1/get" call
// throws, after the earlier groups were already handed to `each`.
void Worker::get_each(const std::vector<std::string>& keys, const std::function<void(Fetched)>& each) const {
  for (std::size_t start = 0; start < keys.size(); start += kKeysPerRequest) {
    const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(start);
    // The minimum cuts the last group short: if the limit were 100, 250 keys would give groups
    // starting at 0, 100 and 200, the last with 50 keys.
    const auto end = keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), start + kKeysPerRequest));
    const Json answer = post("/v1/get", keys_request(begin, end));
    for (auto it = begin; it != end; ++it) {
      // Exactly one of `bytes` and `error` is set by the time the entry is handed over.
      Fetched entry{*it, std::nullopt, std::nullopt};
      if (const auto url = url_for(answer, *it)) {
        net::Request get;
        get.url = *url;
        // `each` is called outside this try block, so an exception of its own reaches the caller
        // instead of being taken for a failed download.
        try {
          entry.bytes = net::retry("download", [&] {
            net::Response response = store_request(get);
            net::check(response, "download");
            return std::move(response.body);
          });
        } catch (const std::exception& e) {
          entry.error = tr_core::Error::from(e);
        }
      } else {
        entry.error = tr_core::Error(fmt::format("worker refused {}", *it));
      }
      each(std::move(entry));
    }
  }
}

// Other failures throw, so a key absent from the result either got no URL from the service or was
// answered with 404 by storage.
std::set<std::string> Worker::existing(const std::vector<std::string>& keys) const {
  std::set<std::string> out;
  for (std::size_t start = 0; start < keys.size(); start += kKeysPerRequest) {
    const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(start);
    const auto end = keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), start + kKeysPerRequest));
    Json request = keys_request(begin, end);
    // A signed URL holds for the method it was made for, so the service has to know that HEAD will
    // be used.
    request["method"] = "HEAD";
    const Json answer = post("/v1/get", request);
    for (auto it = begin; it != end; ++it) {
      const auto url = url_for(answer, *it);
      if (!url) continue;
      net::Request head;
      head.method = "HEAD";
      head.url = *url;
      const bool exists = net::retry("head", [&] {
        const net::Response response = store_request(head);
        // Judged here instead of by `net::check`, because 404 is a valid answer to this question
        // and not an error.
        if (response.status >= 200 && response.status <= 299) return true;
        if (response.status == 404) return false;
        throw tr_core::Error(fmt::format("head {}: HTTP {}", *it, net::status_text(response.status)));
      });
      if (exists) out.insert(*it);
    }
  }
  return out;
}

// The content of the first element with this name, entities decoded; none when either tag is
// absent. The opening tag is matched literally, so an element with attributes is not found.
std::optional<std::string> tag(std::string_view page, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const auto start = page.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto stop = page.find(close, from);
  if (stop == std::string_view::npos) return std::nullopt;
  std::string value(page.substr(from, stop - from));
  replace_all(value, "&lt;", "<");
  replace_all(value, "&gt;", ">");
  replace_all(value, "&quot;", "\"");
  replace_all(value, "&apos;", "'");
  // Must come last: decoded first, "&amp;lt;" would become "&lt;" and then "<", although it stands
  // for the text "&lt;".
  replace_all(value, "&amp;", "&");
  return value;
}

Page read_page(std::string_view page) {
  static constexpr std::string_view kOpen = "<Contents>";
  static constexpr std::string_view kClose = "</Contents>";
  Page out;
  std::size_t at = page.find(kOpen);
  while (at != std::string_view::npos) {
    const std::size_t from = at + kOpen.size();
    // Moves on to the next entry before this one is read, so the `continue` below cannot loop, and
    // a part reaches at most to the next opening tag.
    at = page.find(kOpen, from);
    std::string_view part = page.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (const auto end = part.find(kClose); end != std::string_view::npos) part = part.substr(0, end);
    auto key = tag(part, "Key");
    if (!key) continue;
    out.objects.push_back({std::move(*key), tag(part, "LastModified").value_or("")});
  }
  // The token counts only when the page says it is truncated, which is what lets `list` stop at
  // the last page.
  if (tag(page, "IsTruncated") == "true") out.next = tag(page, "NextContinuationToken");
  return out;
}

// Keeps letters, digits and "-._~" and escapes other bytes one by one, so "a b" becomes "a%20b"
// and a UTF-8 "é" becomes "%C3%A9".
std::string path_segment(std::string_view text) {
  // "." and ".." would be taken as steps of the path.
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  for (const char c : text) {
    // A negative `char` would be formatted with a minus sign, hence the unsigned value.
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~';
    if (plain)
      out += c;
    else
      out += fmt::format("%{:02X}", b);
  }
  return out;
}

}  // namespace tr_memory::sync::worker
