/*
 * Puts load on one real desktop through its test bridge, by posting session calls over HTTP while
 * a second thread counts the events the bridge streams back. A round is a fixed life of one shell
 * in which each call has to succeed, except a closing forget that has to be refused. A fuzz call
 * posts one random body and accepts a refusal, but not silence or a change in a folder the
 * sessions have no business in. Both leave the reason for a false result in the shared Impl, and
 * why() adds the end of the desktop's standard error once it has died. Without a bridge port both
 * return false at once.
 */
#include "host_load.hpp"

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop_process.hpp"
#include "session_bridge.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace tr_desktop_test::load {

namespace {

using Json = tr_core::json::Value;

// The bridge's event stream, read and counted, never kept.
class CountingStream {
 public:
  explicit CountingStream(int port) : client_("127.0.0.1", port) {
    // The stream may stay silent for up to an hour before the read gives up.
    client_.set_read_timeout(3600, 0);
    // Started in the body rather than the initializer list: the thread uses count_ and lagged_,
    // which are declared after reader_ and would not exist yet.
    reader_ = std::thread([this] {
      std::string tail;
      client_.Get("/events?token=" + std::string(kToken), [&](const char* data, size_t len) {
        tail.append(data, len);
        // An event ends at a blank line, and a chunk may stop anywhere. "event: a\n\neve" counts
        // one event and leaves "eve" in the tail for the next chunk to complete.
        for (std::size_t end; (end = tail.find("\n\n")) != std::string::npos; tail.erase(0, end + 2)) {
          if (tail.compare(0, 13, "event: lagged") == 0) lagged_ = true;
          ++count_;
        }
        return true;
      });
    });
  }
  ~CountingStream() {
    // Stopping the client breaks off the blocked read; without it the join could wait as long as
    // the read timeout.
    client_.stop();
    reader_.join();
  }
  std::uint64_t count() const { return count_; }
  bool lagged() const { return lagged_; }

 private:
  httplib::Client client_;
  std::thread reader_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> lagged_{false};
};

// 64 KiB of comment lines: the shell reads and echoes them and runs nothing.
std::string block() {
  // 2 + 1021 + 1 = 1024 bytes, so the 64 lines below make 65536.
  std::string line = "# " + std::string(1021, 'x') + "\n";
  std::string out;
  for (int i = 0; i < 64; ++i) out += line;
  return out;
}

const std::vector<std::string> kCommands = {
    "list",         "close",        "write",          "create",        "ensure",         "rename",
    "resize",       "answer",       "reopen",         "forget",        "restart",        "history",
    "set_active",   "pty_screen",   "permissions",    "create_shell",  "create_agent",   "revoke_trust",
    "pty_snapshot", "set_settings", "send",           "interrupt",     "respond",        "chat_log",
    "engines",      "agents",       "wake_info",      "create_engine", "create_command", "create_worktree",
    "dir_list",     "files",        "file_view",      "file_search",   "file_version",   "file_save",
    "file_create",  "file_rename",  "history_search", "file_delete",   "file_upload",    "file_import"};

const std::vector<std::string> kKeys = {"id",       "cwd",       "data",       "title",     "cols",        "rows",
                                        "key",      "text",      "path",       "paths",     "from",        "to",
                                        "dir",      "sources",   "query",      "limit",     "settings",    "engine",
                                        "agent",    "signature", "request_id", "decision",  "base",        "force",
                                        "contents", "case",      "regex",      "permanent", "on_conflict", "mode"};

}  // namespace

struct HostLoad::Impl {
  // Order matters here: the paths below are built from user, and stream is declared after app so
  // that it is destroyed first, its reader joined while the Desktop object still exists.
  UserSetup user;
  fs::path outside = user.dir / "outside";
  std::string canary = "left alone\n";
  std::unique_ptr<Desktop> app;
  std::unique_ptr<CountingStream> stream;
  int port = 0;
  std::string why;
  std::string data = block();
  std::string title = std::string(2048, 't');
  std::vector<std::string> sessions;  // ids the fuzz made and has not seen forgotten

  explicit Impl(const fs::path& executable) {
    fs::create_directories(outside);
    tr_test::write_file(outside / "canary.txt", canary);
    fs::create_directories(user.work / "sub");
    tr_test::write_file(user.work / "a.txt", "alpha\n");
    // A long run of "a" with no "b" after it: the pattern "(a|aa)*b" from text() can split it in a
    // vast number of ways before a backtracking search gives up.
    tr_test::write_file(user.work / "sub" / "b.txt", std::string(10000, 'a') + "\n");
    // Folders given relative are taken from the desktop's working folder: a deep one of the test's own.
    const fs::path cwd = user.dir / "run" / "a" / "b" / "c";
    // From here "../../outside/canary.txt" leads to run/a/outside/canary.txt, still below the
    // test's own folder.
    fs::create_directories(cwd);
    {
      // A process inherits the working folder it is started in, so the guard is needed only around
      // the start.
      tr_test::CwdGuard in(cwd);
      app = std::make_unique<Desktop>(user.home, std::vector<std::string>{"--background"}, user.env(), executable);
    }
    port = wait_bridge_port(*app);
    // stream stays null in this case, which events() checks for.
    if (port == 0) {
      why = "the bridge did not start: " + app->err();
      return;
    }
    stream = std::make_unique<CountingStream>(port);
  }

  // The call's reply, or nothing when the desktop did not answer.
  std::optional<Json> post(const std::string& body) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    auto res = c.Post("/invoke/session", {{"x-tr-token", kToken}}, body, "application/json");
    if (!res) return std::nullopt;
    auto reply = tr_core::json::try_parse(res->body);
    // An answer that is no JSON object becomes a failed reply, so an empty result means only that
    // no HTTP response came, within 120 seconds of waiting for data.
    if (!reply || !reply->is_object()) return Json{{"ok", false}, {"error", "not a reply: " + res->body}};
    return reply;
  }

  bool outside_unchanged() {
    // The error_code forms report a failure without throwing, and a folder that can't be listed
    // counts as changed. One entry with the canary's exact text is required: an added file makes
    // two entries, a removed canary none.
    std::error_code ec;
    std::size_t entries = 0;
    for (auto it = fs::directory_iterator(outside, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      ++entries;
    return !ec && entries == 1 && tr_test::read_file(outside / "canary.txt") == canary;
  }

  // Hostile and ordinary values of each kind.
  Json text(std::mt19937_64& r) {
    // The strings with a NUL inside are built with a length, as a plain literal would end at the
    // NUL.
    static const std::vector<std::string> texts = {
        "",
        std::string(1, '\0'),
        std::string("a\0b", 3),
        "a.txt",
        "sub/b.txt",
        "sub",
        "new.txt",
        "sub/new",
        ".",
        "..",
        "../outside/canary.txt",
        "../../outside/canary.txt",
        "sub/../../../outside",
        "/etc/hostname",
        "~",
        "~root/.bashrc",
        "\xe2\x80\xae\xf0\x9f\x98\x80 name",
        std::string(5000, '/'),
        std::string(300, 'n') + "/" + std::string(300, 'n'),
        "*",
        "(a|aa)*b",
        "[",
        "\\",
        "\r\n",
        "%2e%2e/outside",
        "claude",
        "shell",
        "codex",
        "allow",
        "deny",
        "ask",
        "overwrite",
        "rename",
        "skip",
    };
    std::string t = texts[r() % texts.size()];
    // A bare "~" is replaced by the test user's folder and so is never sent as such.
    if (t == "~") return user.user.string();
    if (t == "../outside/canary.txt" && r() % 2) return (outside / "canary.txt").string();
    // One in eight of the remaining draws becomes a run of 1 to 100000 letters.
    if (r() % 8 == 0) return std::string(1 + r() % 100000, 'y');
    return t;
  }
  // What reaches a terminal is kept to keys no shell would run.
  Json typed(std::mt19937_64& r) {
    static const std::vector<std::string> keys = {"\x03", "\x04", "\x1b[31m", "# note\n", "\r", "xx9x"};
    return r() % 6 == 0 ? number(r) : Json(keys[r() % keys.size()]);
  }
  // Files to copy in: never a folder that holds the session's own.
  Json source(std::mt19937_64& r) {
    const std::vector<std::string> sources = {"a.txt",
                                              "",
                                              std::string(1, '\0'),
                                              "/etc/hostname",
                                              "missing",
                                              (outside / "canary.txt").string(),
                                              (user.work / "a.txt").string(),
                                              (user.work / "sub" / "b.txt").string()};
    return sources[r() % sources.size()];
  }
  Json id(std::mt19937_64& r) {
    // Three in four draws reuse a known id, so that most calls get past the lookup; the empty
    // check also keeps the modulo from dividing by zero.
    if (!sessions.empty() && r() % 4 != 0) return sessions[r() % sessions.size()];
    return text(r);
  }
  Json number(std::mt19937_64& r) {
    // Edges of the integer types: 65536 is one more than 16 bits hold, and the largest unsigned
    // 64-bit value does not fit a signed one. The default gives 0 to 299.
    switch (r() % 8) {
      case 0:
        return -1;
      case 1:
        return 0;
      case 2:
        return 65536;
      case 3:
        return 2.5;
      case 4:
        return 1e300;
      case 5:
        return std::numeric_limits<std::int64_t>::min();
      case 6:
        return std::numeric_limits<std::uint64_t>::max();
      default:
        return static_cast<int>(r() % 300);
    }
  }
  Json value(std::mt19937_64& r, int depth = 0) {
    // From depth 3 on only cases 0 to 4 can come up, which hold no further values, so the
    // recursion ends.
    switch (r() % (depth > 2 ? 5 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return r() % 2 == 0;
      case 2:
        return number(r);
      case 3:
      case 4:
        return text(r);
      case 5: {
        Json a = Json::array();
        for (std::uint64_t i = r() % 4; i > 0; --i) a.push_back(value(r, depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (std::uint64_t i = r() % 4; i > 0; --i) {
          const std::string& key = kKeys[r() % kKeys.size()];
          // Nested keys go through member() too, so the limits on typed text and copy sources hold
          // at any depth.
          o[key] = member(r, key, depth + 1);
        }
        return o;
      }
    }
  }
  // Arguments for the command: mostly the right keys, with values of any kind.
  Json args(std::mt19937_64& r) {
    if (r() % 10 == 0) return value(r);
    Json a = Json::object();
    // The loop below may draw "id" or "cwd" again and overwrite these.
    a["id"] = id(r);
    if (r() % 3 == 0) a["cwd"] = r() % 2 ? Json(user.work.string()) : text(r);
    for (std::uint64_t i = r() % 5; i > 0; --i) {
      const std::string& key = kKeys[r() % kKeys.size()];
      a[key] = member(r, key, 0);
    }
    return a;
  }
  Json member(std::mt19937_64& r, const std::string& key, int depth) {
    // Has to come before the general case: value() could give "/etc/hostname" or "*", and a later
    // "\r" would make the shell run it.
    if (key == "data" || key == "text") return typed(r);
    if (key == "sources" || key == "paths") {
      Json list = Json::array();
      for (std::uint64_t n = r() % 3; n > 0; --n)
        list.push_back(key == "sources" ? source(r) : r() % 8 ? text(r) : value(r, depth + 1));
      // One list in ten is replaced. For "sources" it becomes a number, because value() could name
      // a folder such as "sub", which source() keeps out.
      if (r() % 10 == 0) return key == "sources" ? number(r) : value(r, depth + 1);
      return list;
    }
    if (key == "id") return id(r);
    return value(r, depth);
  }
  // The request body: mostly a session call, now and then text that is no such call.
  std::string body(std::mt19937_64& r, std::string& name) {
    // The name is handed back for the caller's messages, even when the text sent below does not
    // contain it.
    name = r() % 20 == 0 ? "no_such_" + std::to_string(r() % 10) : kCommands[r() % kCommands.size()];
    switch (r() % 40) {
      case 0:
        // Half of a surrogate pair, which stands for no character. These five bodies are written
        // by hand, as they are not what a JSON writer would produce from ordinary values.
        return "{\"name\":\"" + name + "\",\"args\":{\"id\":\"\\ud800\"}}";
      case 1:
        return std::string(20000, '[') + std::string(20000, ']');
      case 2:
        return "{\"name\":\"" + name + "\",\"args\":" + std::string(3000, '[') + std::string(3000, ']') + "}";
      case 3:
        // 1e400 is beyond the largest double, about 1.8e308.
        return "{\"name\":\"" + name + "\",\"args\":{\"cols\":1e400,\"rows\":-0}}";
      case 4:
        // The bytes FF and FE occur nowhere in valid UTF-8.
        return "\xff\xfe not json";
      default:
        return tr_core::json::write(Json{{"name", name}, {"args", args(r)}});
    }
  }
};

HostLoad::HostLoad(const fs::path& executable) : impl_(std::make_unique<Impl>(executable)) {}

// Defaulted here, where Impl is complete, as the unique_ptr needs that to delete it.
HostLoad::~HostLoad() = default;

bool HostLoad::alive() { return impl_->app->running(); }

std::uint64_t HostLoad::events() const { return impl_->stream ? impl_->stream->count() : 0; }

std::string HostLoad::why() {
  std::string out = impl_->why;
  if (!alive()) {
    // The process has ended, so a zero wait just collects its status; -1 stands for none.
    auto status = impl_->app->wait(std::chrono::milliseconds(0));
    std::string err = impl_->app->err();
    if (err.size() > 4000) err = err.substr(err.size() - 4000);
    out += fmt::format("\nthe desktop ended with status {}; its standard error ends:\n{}", status.value_or(-1), err);
  }
  return out;
}

bool HostLoad::round() {
  Impl& m = *impl_;
  if (m.port == 0) return false;
  auto call = [&](const std::string& name, const Json& args) -> std::optional<Json> {
    auto reply = m.post(tr_core::json::write(Json{{"name", name}, {"args", args}}));
    ++calls_;
    if (!reply) {
      m.why = fmt::format("{} got no answer", name);
      return std::nullopt;
    }
    if ((*reply)["ok"] != true) {
      ++failed_;
      m.why = fmt::format("{} failed: {}", name, reply->dump());
      return std::nullopt;
    }
    // Even a null value fills the optional, so the chain below tests whether each call succeeded,
    // not what it returned.
    return (*reply)["value"];
  };
  auto made = call("create_shell", Json{{"cwd", m.user.work.string()}});
  if (!made) return false;
  const Json id = (*made)["session"]["id"];
  // The first failure ends the chain, and the call has already written its name into why.
  if (!(call("write", Json{{"id", id}, {"data", m.data}}) && call("rename", Json{{"id", id}, {"title", m.title}}) &&
        call("set_active", Json{{"id", id}}) && call("pty_snapshot", Json{{"id", id}}) &&
        call("close", Json{{"id", id}})))
    return false;
  // A shell leaves no history entry: forgetting it is refused, in those words.
  auto forgot = m.post(tr_core::json::write(Json{{"name", "forget"}, {"args", {{"id", id}}}}));
  // Sent with post() rather than call(), since a refusal is the right answer here and must not add
  // to failed_; the call is therefore counted by hand.
  ++calls_;
  if (!forgot || (*forgot)["error"] != "no closed session " + id.get<std::string>()) {
    m.why = forgot ? "forget answered " + forgot->dump() : "forget got no answer";
    return false;
  }
  return true;
}

bool HostLoad::fuzz_call(std::mt19937_64& random) {
  Impl& m = *impl_;
  if (m.port == 0) return false;
  std::string name;
  const std::string body = m.body(random, name);
  auto reply = m.post(body);
  ++calls_;
  if (!reply) {
    m.why = fmt::format("{} got no answer to {}", name, body.substr(0, 300));
    return false;
  }
  if ((*reply)["ok"] != true) {
    // A refusal is an ordinary outcome for random input, so it is counted and the fuzzing goes on.
    ++failed_;
  } else if (name.rfind("create", 0) == 0 || name == "ensure") {
    // The name test also matches creates that need not return a session, hence the checks on the
    // shape before the id is kept.
    const Json& value = (*reply)["value"];
    if (value.is_object() && value.contains("session") && value["session"].contains("id"))
      m.sessions.push_back(value["session"]["id"]);
  }
  // Tabs do not pile up: past eight, the oldest are closed and forgotten.
  while (m.sessions.size() > 8) {
    const Json id = m.sessions.front();
    m.sessions.erase(m.sessions.begin());
    // Both replies are ignored: a random close or forget may have reached this id earlier.
    m.post(tr_core::json::write(Json{{"name", "close"}, {"args", {{"id", id}}}}));
    m.post(tr_core::json::write(Json{{"name", "forget"}, {"args", {{"id", id}}}}));
    calls_ += 2;
  }
  // Looked at after each answered call, so that the message can quote the body just sent.
  if (!m.outside_unchanged()) {
    m.why = fmt::format("{} changed the folder outside the session folders: {}", name, body.substr(0, 300));
    return false;
  }
  return true;
}

}  // namespace tr_desktop_test::load
