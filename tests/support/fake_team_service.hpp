/*
 * Plays both a team service and the object store behind it on one loopback server. Service routes
 * check a bearer token and hand out signed URLs; the store routes accept those URLs, without a
 * token, and read or write the objects map. An upload thus goes from "/v1/put" to the URL it
 * returned, and a download or a listing takes the same two steps. Each handler first locks the one
 * mutex, then records the request and looks for a planned failure, and only then checks who is
 * asking. Handlers run with the mutex held, so they must not call the public methods that lock it.
 */
#pragma once
// A team memory service on 127.0.0.1 for the tests: the service routes with bearer
// tokens, signed URLs of an object store kept in memory, ListObjectsV2 pages, HEAD
// answers 2xx or 404 and 412 for an upload of an object already there; the library's blobs,
// index files and collection versions under "library/" as the library lays them out. It keeps every
// request it was sent and fails the requests it is told to fail.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "serving.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"

namespace tr_test {

class FakeTeamService {
 public:
  struct Member {
    std::string team;
    std::string user;
  };
  struct Seen {
    std::string method;
    std::string path;  // with the query
    std::optional<std::string> authorization;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  // `last_modified` is kept as text and goes into a listing exactly as stored.
  struct Object {
    std::string bytes;
    std::string last_modified;
  };
  // A failure to answer instead of the real one, for the requests whose path starts with
  // `path` (the n-th such request onwards, `times` of them).
  struct Failure {
    std::string method;
    std::string path;
    int status = 503;
    int times = 1;
    // Counts down before the failure starts: with skip 2 and times 1, the first two matching
    // requests pass, the third fails and the fourth passes.
    int skip = 0;
    std::string body = "try later";
  };

  // The routes capture `this`, which is why copying is deleted. `page_size` must be at least 1,
  // since a page that is cut short names its last key as the token.
  explicit FakeTeamService(std::map<std::string, Member> tokens, std::size_t page_size = 1000)
      : tokens_(std::move(tokens)), page_size_(page_size) {
    server_.Get("/v1/whoami", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Runs before the token check in each service route, so requests with a bad token are
      // recorded too, and a planned failure is answered in place of a 401.
      if (intercepted(req, res)) return;
      const auto who = member_of(req, res);
      if (!who) return;
      json(res, {{"team", who->team}, {"user", who->user}});
    });
    server_.Get("/v1/team/members", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (intercepted(req, res)) return;
      if (!member_of(req, res)) return;
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [token, m] : tokens_) list.push_back(m.user);
      json(res, {{"members", list}});
    });
    // Adding only echoes the parsed body and removing only echoes the name. Neither touches
    // `tokens_`, so the member list stays as the constructor was given it.
    server_.Post("/v1/team/members", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (intercepted(req, res)) return;
      if (!member_of(req, res)) return;
      json(res, {{"added", tr_core::json::parse(req.body)}});
    });
    server_.Delete(R"(/v1/team/members/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (intercepted(req, res)) return;
      if (!member_of(req, res)) return;
      json(res, {{"removed", std::string(req.matches[1])}});
    });
    server_.Post("/v1/put", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (intercepted(req, res)) return;
      const auto who = member_of(req, res);
      if (!who) return;
      const auto body = tr_core::json::parse(req.body);
      // The key is built from the token's team and user, not from the body, so a client cannot
      // choose another team's prefix here.
      const std::string key = object_key(*who, body);
      json(res, {{"key", key},
                 {"url", signed_url("/store/object", key)},
                 {"headers",
                  {{"x-amz-meta-size", std::to_string(body.at("size").get<std::size_t>())}, {"Content-Length", "1"}}}});
    });
    server_.Post("/v1/get", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (intercepted(req, res)) return;
      const auto who = member_of(req, res);
      if (!who) return;
      const auto body = tr_core::json::parse(req.body);
      nlohmann::json urls = nlohmann::json::object();
      for (const auto& key : body.at("keys")) {
        const std::string k = key.get<std::string>();
        // Keys of other teams are left out without an error, so the answer may hold fewer URLs
        // than were asked for. A key of the team's own gets a URL even when no such object exists;
        // fetching it then gives 404.
        if (k.rfind(fmt::format("team/{}/", who->team), 0) == 0) urls[k] = signed_url("/store/object", k);
      }
      json(res, {{"urls", urls}});
    });
    server_.Post("/v1/list", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (intercepted(req, res)) return;
      const auto who = member_of(req, res);
      if (!who) return;
      const auto body = tr_core::json::parse(req.body);
      // The member must be present, though it may be null for the first page, because at() throws
      // when it is missing.
      const auto& token = body.at("continuation_token");
      std::string prefix = fmt::format("team/{}/", who->team);
      if (body.at("area").is_string()) prefix += body.at("area").get<std::string>() + "/";
      const std::string after = token.is_string() ? token.get<std::string>() : std::string();
      // Prefix and start key share one signed value, split by a newline. Team "a", area "library"
      // and no token give "team/a/library/" followed by a newline and nothing more.
      json(res, {{"url", signed_url("/store/list", prefix + "\n" + after)}});
    });
    server_.Put("/store/object", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (intercepted(req, res)) return;
      const auto key = signed_key(req, res);
      if (!key) return;
      // An existing object is never replaced by an upload: the second PUT of a key gets 412 and
      // the first bytes stay.
      if (objects_.contains(*key)) {
        res.status = 412;
        return;
      }
      objects_[*key] = {req.body, next_time()};
      res.status = 200;
    });
    // httplib passes HEAD requests to Get routes as well, so this also answers whether an object
    // exists. They are recorded as "HEAD", and a failure meant for them must name that method.
    server_.Get("/store/object", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (intercepted(req, res)) return;
      const auto key = signed_key(req, res);
      if (!key) return;
      const auto it = objects_.find(*key);
      if (it == objects_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second.bytes, "application/octet-stream");
    });
    server_.Get("/store/list", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (intercepted(req, res)) return;
      const auto what = signed_key(req, res);
      if (!what) return;
      // The first newline separates the two parts, so a prefix must not contain one.
      const auto cut = what->find('\n');
      res.set_content(page(what->substr(0, cut), what->substr(cut + 1)), "application/xml");
    });
    // The port is known before serving starts, because the handlers put it into the URLs they
    // sign.
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_.emplace(server_);
  }
  // Stopped before the state its handlers use goes.
  ~FakeTeamService() { serving_.reset(); }
  FakeTeamService(const FakeTeamService&) = delete;
  FakeTeamService& operator=(const FakeTeamService&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  void fail(Failure f) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(f));
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Locks only through the other overload, as locking here too would deadlock. `path` is a prefix
  // of the target with its query, so "/v1/team/members" also finds "/v1/team/members/x".
  std::vector<Seen> seen(std::string_view method, std::string_view path) const {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.method == method && s.path.rfind(path, 0) == 0) out.push_back(std::move(s));
    return out;
  }
  // Clears the log alone; objects, the clock and planned failures keep their state.
  void clear_seen() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  std::map<std::string, Object> objects() const {
    std::lock_guard lock(mu_);
    return objects_;
  }
  // Unlike an upload, this overwrites an existing object. A given time is stored as it is and does
  // not move the clock.
  void put(const std::string& key, std::string bytes, std::optional<std::string> last_modified = std::nullopt) {
    std::lock_guard lock(mu_);
    objects_[key] = {std::move(bytes), last_modified ? *last_modified : next_time()};
  }
  // Every byte the service and the store were sent, bodies and paths, in one text.
  std::string received() const {
    std::string all;
    // Headers are not included. Keys inside signed URLs appear in hex, so a search for a plain key
    // will not find it in a store path.
    for (const auto& s : seen()) all += s.path + "\n" + s.body + "\n";
    return all;
  }

 private:
  // Keeps the request; true when a failure was given as its answer.
  bool intercepted(const httplib::Request& req, httplib::Response& res) {
    Seen s{req.method, req.target, std::nullopt, {}, req.body};
    // A header that was sent more than once keeps just one value, the last one read.
    for (const auto& [k, v] : req.headers) s.headers[tr_core::text::ascii_lower(k)] = v;
    if (req.has_header("Authorization")) s.authorization = req.get_header_value("Authorization");
    seen_.push_back(std::move(s));
    for (auto& f : failures_) {
      // Failures are tried in the order they were added. Spent ones stay in the list with times 0
      // and are passed over. The prefix is compared with the path alone, so a query plays no part.
      if (f.times == 0 || f.method != req.method || req.path.rfind(f.path, 0) != 0) continue;
      if (f.skip > 0) {
        --f.skip;
        // Goes on to the next failure, so one that is still counting down does not keep a later
        // one from answering.
        continue;
      }
      --f.times;
      res.status = f.status;
      res.set_content(f.body, "text/plain");
      return true;
    }
    return false;
  }

  // The library's objects lie where its layout puts them; the rest under kind and user.
  static std::string object_key(const Member& who, const nlohmann::json& body) {
    const std::string kind = body.at("kind").get<std::string>();
    const std::string name = body.at("name").get<std::string>();
    const std::string library = fmt::format("team/{}/library/", who.team);
    // Library objects are shared by the team, other kinds belong to a user: for team "t" and user
    // "u", a blob "ab" lies at "team/t/library/blobs/ab" and a kind "note" at "team/t/note/u/ab".
    if (kind == "blob") return library + "blobs/" + name;
    if (kind == "index") return library + "index/" + name;
    if (kind == "collection") return library + "collections/" + body.at("collection").get<std::string>() + "/" + name;
    return fmt::format("team/{}/{}/{}/{}", who.team, kind, who.user, name);
  }

  static void json(httplib::Response& res, const nlohmann::json& value) {
    res.set_content(tr_core::json::write(value), "application/json");
  }

  // On failure the 401 is already written to `res`, so the caller need only return. A missing
  // header reads as an empty string and ends there too.
  std::optional<Member> member_of(const httplib::Request& req, httplib::Response& res) const {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0)
      if (const auto it = tokens_.find(auth.substr(7)); it != tokens_.end()) return it->second;
    res.status = 401;
    res.set_content("bad token", "text/plain");
    return std::nullopt;
  }

  static std::string hex(std::string_view s) {
    std::string out;
    // The cast keeps bytes above 0x7f at two digits; a negative char would print with a sign. "a"
    // and a newline give "610a".
    for (const char c : s) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return out;
  }
  static std::string unhex(std::string_view s) {
    std::string out;
    // Writing the bound as i + 1 avoids an underflow on empty input and leaves out an odd last
    // digit. Digits that are not hex make stoi throw.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
      out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
    return out;
  }
  // The signature stands for a store's: only the URLs handed out are accepted.
  std::string signed_url(std::string_view path, std::string_view what) const {
    // std::hash need only agree with itself within one run, which is enough here because the same
    // object signs and checks. The value is sent in hex so that slashes and newlines fit in a
    // query.
    const std::string sig = fmt::format("{:x}", std::hash<std::string>{}("secret-signing-key" + std::string(what)));
    return fmt::format("{}{}?what={}&sig={}", url(), path, hex(what), sig);
  }
  std::optional<std::string> signed_key(const httplib::Request& req, httplib::Response& res) const {
    std::string what = unhex(req.get_param_value("what"));
    const std::string sig = fmt::format("{:x}", std::hash<std::string>{}("secret-signing-key" + what));
    // A bearer token sent to the store is refused even when the signature matches, so a client
    // that adds its Authorization header to signed URLs gets 403.
    if (req.get_param_value("sig") != sig || req.has_header("Authorization")) {
      res.status = 403;
      res.set_content("<Error><Code>AccessDenied</Code></Error>", "application/xml");
      return std::nullopt;
    }
    return what;
  }
  std::string next_time() {
    // Called with the mutex held. Each call is one second later: the first gives 00:00:01, the
    // 61st 00:01:01. Minutes wrap after an hour, so the times rise for the first 3599 calls.
    ++clock_;
    return fmt::format("2026-01-01T00:{:02}:{:02}.000Z", clock_ / 60 % 60, clock_ % 60);
  }
  // Escapes the three characters that matter in element text. Quotes are left alone, as the keys
  // are not put into attributes.
  static std::string escape(std::string_view s) {
    std::string out;
    for (const char c : s) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else
        out += c;
    }
    return out;
  }
  std::string page(const std::string& prefix, const std::string& after) const {
    std::string body;
    std::size_t n = 0;
    std::optional<std::string> last;
    bool more = false;
    // Starts strictly after the given key, and an empty one starts at the beginning. The map's
    // byte order makes the token work: with pages of 2 and keys a, b and c, the first page ends
    // with token "b" and the second holds only c.
    for (auto it = objects_.upper_bound(after); it != objects_.end(); ++it) {
      if (it->first.rfind(prefix, 0) != 0) continue;
      // Tested before adding, once a further match has been found. A listing that exactly fills a
      // page is therefore not marked as truncated.
      if (n == page_size_) {
        more = true;
        break;
      }
      body += fmt::format("<Contents><Key>{}</Key><LastModified>{}</LastModified><Size>{}</Size></Contents>",
                          escape(it->first), it->second.last_modified, it->second.bytes.size());
      last = it->first;
      ++n;
    }
    std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>team</Name>)";
    // The entries were gathered first because whether more follow is known only after the loop,
    // while the flag stands ahead of them in the XML.
    out += fmt::format("<IsTruncated>{}</IsTruncated>", more ? "true" : "false");
    if (more) out += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", escape(*last));
    return out + body + "</ListBucketResult>";
  }

  httplib::Server server_;
  // Declared before the state the handlers use, so without the destructor's reset it would be
  // destroyed after that state.
  std::optional<Serving> serving_;
  int port_ = 0;
  // Held for the whole of each handler, so requests are dealt with one at a time. It is mutable so
  // that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Member> tokens_;
  std::size_t page_size_;
  std::map<std::string, Object> objects_;
  std::vector<Seen> seen_;
  std::vector<Failure> failures_;
  int clock_ = 0;
};

}  // namespace tr_test
