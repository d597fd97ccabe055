#include "bridge.hpp"

#include <httplib.h>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "tr_core/base/error.hpp"

namespace tr_desktop_lib::bridge {

using tr_core::Error;
using tr_core::json::Value;

bool same_token(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

bool loopback_host(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    auto end = name.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view rest = name.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(0, end + 1);
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

struct Bridge::Impl {
  httplib::Server server;
  std::thread thread;
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<Bridge> Bridge::start(const Settings& settings, std::function<void(Call, Reply)> invoke,
                                      Events& events, PageFiles page) {
  if (settings.token.size() < 16)
    throw Error("TR_TEST_BRIDGE_TOKEN must be set to 16 or more characters");
  int port = -1;
  try {
    size_t used = 0;
    port = std::stoi(settings.port, &used);
    if (used != settings.port.size()) port = -1;
  } catch (const std::exception&) {
  }
  if (port < 0 || port > 65535) throw Error(fmt::format("TR_TEST_BRIDGE is not a port: {}", settings.port));

  auto impl = std::make_unique<Impl>();
  auto& server = impl->server;
  const std::string token = settings.token;

  // Host first (403), then the token (401); the page's files need no token.
  server.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    if (!loopback_host(req.get_header_value("Host"))) {
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind("/page/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    std::string given = req.get_header_value("x-tr-token");
    if (!req.has_header("x-tr-token") && req.path == "/events") given = req.get_param_value("token");
    if (!same_token(given, token)) {
      res.status = 401;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post(R"(/invoke/(.+))", [invoke](const httplib::Request& req, httplib::Response& res) {
    Call call;
    call.name = req.matches[1];
    call.args = tr_core::json::try_parse(req.body);
    auto done = std::make_shared<std::promise<std::pair<bool, Value>>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    invoke(std::move(call), [done, answered](bool ok, Value value) {
      if (answered->exchange(true)) return;
      done->set_value({ok, std::move(value)});
    });
    std::pair<bool, Value> answer = done->get_future().get();
    Value body = Value::object();
    body["ok"] = answer.first;
    body[answer.first ? "value" : "error"] = std::move(answer.second);
    res.set_content(body.dump(), "application/json");
  });

  server.Get("/events", [&events](const httplib::Request&, httplib::Response& res) {
    auto reader = events.subscribe();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [reader](size_t, httplib::DataSink& sink) {
          auto event = reader->next(std::chrono::milliseconds(250));
          if (event) {
            std::string chunk = "event: " + event->name + "\ndata: " + event->json + "\n\n";
            return sink.write(chunk.data(), chunk.size());
          }
          if (reader->lagged()) {
            std::string chunk = "event: lagged\ndata: null\n\n";
            sink.write(chunk.data(), chunk.size());
            sink.done();
            return true;
          }
          return sink.is_writable();
        },
        [&events, reader](bool) { events.unsubscribe(reader); });
  });

  server.Get(R"(/page/(.*))", [page](const httplib::Request& req, httplib::Response& res) {
    auto file = page(req.matches[1]);
    if (!file) {
      res.status = 404;
      return;
    }
    res.set_content(file->first, file->second);
  });

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) throw Error(fmt::format("cannot listen on 127.0.0.1:{}", port));
  impl->thread = std::thread([&server] { server.listen_after_bind(); });
  std::cerr << "Tallowreach: test bridge on http://127.0.0.1:" << bound << "\n" << std::flush;
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

}  // namespace tr_desktop_lib::bridge
