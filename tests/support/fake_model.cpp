#include "fake_model.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include <httplib.h>

#include "tr_core/base/json.hpp"

namespace tr_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::optional<fs::path> claude_code_program() {
  fs::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
    cache = xdg;
  else if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && *user->pw_dir)
    cache = fs::path(user->pw_dir) / ".cache";
  else
    return std::nullopt;
  fs::path program = cache / "tallowreach-agents" / "claude-code" / "node_modules" / "@anthropic-ai" /
                     "claude-code-linux-x64" / "claude";
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

struct FakeModelService::Impl {
  Answer answer;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<int> requests{0};
};

namespace {

std::string stream(const Json& message, const Json& blocks, const std::string& stop, std::uint64_t output) {
  std::string sse;
  auto event = [&](const std::string& type, Json data) {
    data["type"] = type;
    sse += "event: " + type + "\ndata: " + tr_core::json::write(data) + "\n\n";
  };
  event("message_start", {{"message", message}});
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& b = blocks[i];
    if (b["type"] == "text") {
      event("content_block_start", {{"index", i}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      event("content_block_delta", {{"index", i}, {"delta", {{"type", "text_delta"}, {"text", b["text"]}}}});
    } else {
      event(
          "content_block_start",
          {{"index", i},
           {"content_block", {{"type", "tool_use"}, {"id", b["id"]}, {"name", b["name"]}, {"input", Json::object()}}}});
      event("content_block_delta",
            {{"index", i},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", tr_core::json::write(b["input"])}}}});
    }
    event("content_block_stop", {{"index", i}});
  }
  event("message_delta",
        {{"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}}, {"usage", {{"output_tokens", output}}}});
  event("message_stop", Json::object());
  return sse;
}

}  // namespace

FakeModelService::FakeModelService(Answer answer) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  impl_->server.Post("/v1/messages", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    ++impl->requests;
    Json body = tr_core::json::try_parse(req.body).value_or(Json::object());
    Reply reply = impl->answer(body);
    Json message = {{"id", reply.id},           {"type", "message"},
                    {"role", "assistant"},      {"model", body.value("model", "claude-test")},
                    {"stop_reason", nullptr},   {"stop_sequence", nullptr},
                    {"content", Json::array()}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
    std::uint64_t output = 5;
    if (reply.usage.is_object()) {
      message["usage"] = reply.usage;
      output = reply.usage.value("output_tokens", std::uint64_t{0});
    }
    if (!body.value("stream", false)) {
      message["content"] = reply.blocks;
      message["stop_reason"] = reply.stop_reason;
      res.set_content(tr_core::json::write(message), "application/json");
      return;
    }
    res.set_content(stream(message, reply.blocks, reply.stop_reason, output), "text/event-stream");
  });
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
}

FakeModelService::~FakeModelService() {
  impl_->server.stop();
  impl_->thread.join();
}

int FakeModelService::port() const { return impl_->port; }
std::string FakeModelService::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeModelService::requests() const { return impl_->requests.load(); }

}  // namespace tr_test
