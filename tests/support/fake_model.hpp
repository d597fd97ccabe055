#pragma once
// The real Claude Code program, when the bootstrap installed it, and the one fake model
// service of the tests.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tr_test {

// The native Claude Code program that the bootstrap keeps in the user's cache folder
// (XDG_CACHE_HOME, else the user's own home from the password database).
std::optional<std::filesystem::path> claude_code_program();

// A port on 127.0.0.1 with nothing listening (bound once, then closed).
int closed_port();

// A model service on 127.0.0.1 that speaks the providers' published HTTP APIs:
// - Anthropic Messages: POST /v1/messages, one message as JSON, or server-sent events
//   when the request asks for a stream;
// - OpenAI-compatible chat completions: POST to any path ending in /chat/completions,
//   JSON or server-sent chunks ending in "data: [DONE]";
// - Ollama: POST /api/chat, JSON when the request turns streaming off, else JSON lines;
//   GET /api/tags lists its models.
// What the model says comes from `answer`. A reply scripted for a path answers that path
// instead, as it is written, for the faults the protocols' forms cannot show. A request
// that neither answers gets 599 "no reply scripted for <path>". Every request is kept.
class FakeModelService {
 public:
  struct Reply {
    // The model's content: its text, or content blocks ("text" and "tool_use").
    nlohmann::json content = "";
    std::string stop_reason = "end_turn";
    nlohmann::json usage = nullptr;      // Messages usage numbers; null: the protocol's small defaults
    std::string id = "msg_fake";         // the message's id
    int status = 200;                    // another status answers with the protocol's error body
    std::chrono::milliseconds delay{0};  // before answering
  };
  using Answer = std::function<Reply(const nlohmann::json& body)>;

  // Every request answered with that text.
  static Answer saying(std::string text);

  // A reply written as it is.
  struct Canned {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    Canned(int status = 200, std::string body = {}, std::string content_type = "application/json", Headers headers = {},
           std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : status(status),
          body(std::move(body)),
          content_type(std::move(content_type)),
          headers(std::move(headers)),
          delay(delay) {}
    int status;
    std::string body;
    std::string content_type;
    Headers headers;
    std::chrono::milliseconds delay;  // before answering
  };

  struct Seen {
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names in lower case

    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    // The body read as JSON; null when it is not.
    nlohmann::json json() const;
  };

  // Only scripted replies.
  FakeModelService();
  explicit FakeModelService(Answer answer);
  ~FakeModelService();
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  int port() const;
  std::string base_url() const;
  std::string url() const { return base_url(); }

  void answer_with(Answer answer);
  // Answered with that text from now on.
  void answer(std::string text) { answer_with(saying(std::move(text))); }
  // Requests whose body holds `needle` are answered with `text`; the first rule set wins.
  void answer_when(std::string needle, std::string text);
  // The names GET /api/tags lists; "test-model" unless set.
  void set_models(std::vector<std::string> names);

  // Queues a reply for a path; the last one of a path is repeated once the queue runs dry.
  void reply(const std::string& path, Canned canned);
  void reply_json(const std::string& path, std::string body, int status = 200) {
    reply(path, Canned{status, std::move(body)});
  }
  // The replies, in turn, to every POST whose path has no replies of its own; the last one repeats.
  void script(std::vector<Canned> replies);

  // Held requests wait, once kept, until released (or the service stops).
  void hold();
  void release();

  std::vector<Seen> seen() const;
  // How many requests came: all of them, or those to one path.
  std::size_t requests() const;
  std::size_t count(const std::string& path) const;
  // The JSON bodies of the requests, in order.
  std::vector<nlohmann::json> bodies() const;
  // The most requests it answered at the same time.
  int most_at_once() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr_test
