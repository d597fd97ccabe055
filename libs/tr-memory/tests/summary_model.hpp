#pragma once
// A summary model of the tests' own: the Messages API on 127.0.0.1, answering each
// request from a function and keeping what it was asked.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"

namespace tr_test {

class SummaryModel {
 public:
  struct Reply {
    std::string text;  // the model's text
    int status = 200;  // another status answers with an error body instead
    std::chrono::milliseconds delay{0};
  };
  using Answer = std::function<Reply(const nlohmann::json& body)>;

  // A reply of that text.
  static Answer saying(std::string text) {
    return [text = std::move(text)](const nlohmann::json&) { return Reply{text}; };
  }

  explicit SummaryModel(Answer answer) : answer_(std::move(answer)) {
    server_.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      const nlohmann::json body = tr_core::json::try_parse(req.body).value_or(nlohmann::json());
      Answer answer;
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(body);
        answer = answer_;
        most_at_once_ = std::max(most_at_once_, ++at_once_);
      }
      const Reply reply = answer(body);
      {
        std::unique_lock lock(mu_);
        if (reply.delay.count() > 0) wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
        --at_once_;
      }
      res.status = reply.status;
      if (reply.status != 200) {
        res.set_content(R"({"type":"error","error":{"type":"invalid_request_error","message":"bad request"}})",
                        "application/json");
        return;
      }
      const nlohmann::json message = {{"id", "msg_01"},
                                      {"type", "message"},
                                      {"role", "assistant"},
                                      {"model", "claude-haiku-5-5"},
                                      {"content", nlohmann::json::array({{{"type", "text"}, {"text", reply.text}}})},
                                      {"stop_reason", "end_turn"},
                                      {"usage", {{"input_tokens", 120}, {"output_tokens", 40}}}};
      res.set_content(tr_core::json::write(message), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SummaryModel() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    thread_.join();
  }
  SummaryModel(const SummaryModel&) = delete;
  SummaryModel& operator=(const SummaryModel&) = delete;

  void answer_with(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The memory settings that reach this model, with a time-out of `timeout_secs`.
  std::map<std::string, std::string> vars(int timeout_secs = 30) const {
    return {{"LLM_API_KEY", "sk-ant-test-key"},
            {"LLM_BASE_URL", base_url()},
            {"TR_MEMORY_LLM_TIMEOUT_SECS", std::to_string(timeout_secs)}};
  }
  std::vector<nlohmann::json> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::size_t requests() const { return bodies().size(); }
  // The most requests it answered at the same time.
  int most_at_once() const {
    std::lock_guard lock(mu_);
    return most_at_once_;
  }

 private:
  Answer answer_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<nlohmann::json> bodies_;
  int at_once_ = 0;
  int most_at_once_ = 0;
};

}  // namespace tr_test
