// The usage-telemetry upload against a collection service on 127.0.0.1: batches of 50, a
// refusing service, unusable lines, and the hit made of each line.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "app/telemetry.hpp"
#include "serving.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_core/version.hpp"
#include "tr_test.hpp"

namespace {
namespace telemetry_test {

namespace fs = std::filesystem;
namespace telemetry = tr_desktop_lib::telemetry;
using Json = nlohmann::json;

// Checks how recorded usage events travel from the outbox file under a home folder to an HTTP
// service. The tests write lines to the outbox, run an upload pass against a loopback server that
// stores what it is sent, and then compare the number of requests, the batch sizes and the lines
// still pending. The server answers with a status that the test sets beforehand. The last test
// needs neither server nor folder: it turns single lines into hits directly.
struct CollectionService {
  CollectionService() {
    server.Post("/collect/batch", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      bodies.push_back(Json::parse(req.body));
      types.push_back(req.get_header_value("Content-Type"));
      res.status = status;
    });
    // The port is bound before serving starts, so origin() has the real port once the constructor
    // is done.
    port = server.bind_to_any_port("127.0.0.1");
    serving.emplace(server);
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::vector<std::size_t> batch_sizes() {
    // The handler fills `bodies` on the server's side while the test runs on its own thread, so
    // the sizes are copied out under the same lock.
    std::lock_guard lock(mu);
    std::vector<std::size_t> out;
    for (const auto& b : bodies) out.push_back(b["hits"].size());
    return out;
  }

  httplib::Server server;
  int port = 0;
  int status = 200;
  std::mutex mu;
  std::vector<Json> bodies;
  std::vector<std::string> types;
  // Last, so that it stops before what the handler uses goes.
  std::optional<tr_test::Serving> serving;
};

class TelemetryUpload : public ::testing::Test {
 protected:
  fs::path outbox() const { return home() / "telemetry" / "outbox.jsonl"; }
  fs::path home() const { return dir_.path(); }
  void record(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      tr_core::telemetry::record_in(home(), tr_core::telemetry::Event::turn_finished("done"));
  }
  // Puts a raw line after those already recorded, which lets a test add text that the recorder
  // would not produce. A missing outbox counts as empty.
  void append(const std::string& line) {
    std::string text = fs::exists(outbox()) ? tr_test::read_file(outbox()) : "";
    tr_test::write_file(outbox(), text + line + "\n");
  }
  std::size_t pending() const { return tr_core::telemetry::pending_in(home()).size(); }

  tr_test::TempDir dir_;
  CollectionService service_;
};

TEST_F(TelemetryUpload, OneHundredTwentyLinesGoInBatchesOfFiftyFiftyAndTwenty) {
  record(120);
  // Read before the upload, because a successful pass empties the outbox.
  const std::string first = tr_core::telemetry::pending_in(home()).front();
  // The result counts requests, not lines: 120 lines make 50 + 50 + 20, so 3.
  EXPECT_EQ(telemetry::upload_pass(home(), service_.origin()), 3u);
  EXPECT_EQ(service_.batch_sizes(), (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(pending(), 0u);
  const Json& body = service_.bodies[0];
  EXPECT_EQ(body["sid"], "emberglade-desktop");
  EXPECT_EQ(service_.types[0], "application/json");
  const Json hit = body["hits"][0];
  EXPECT_EQ(hit["e"], "turn_finished");
  // `ep` is JSON held as text inside the hit, so it has to be parsed a second time. The version
  // has been added to the recorded outcome.
  EXPECT_EQ(Json::parse(hit["ep"].get<std::string>()), (Json{{"outcome", "done"}, {"v", tr_core::kVersion}}));
  EXPECT_EQ(hit["uid"], tr_core::telemetry::install_id_in(home()));
  EXPECT_EQ(Json::parse(first)["e"], "turn_finished");

  // Nothing left: no request.
  EXPECT_EQ(telemetry::upload_pass(home(), service_.origin()), 0u);
  EXPECT_EQ(service_.bodies.size(), 3u);
}

TEST_F(TelemetryUpload, ARefusingOrAbsentServiceKeepsEveryLine) {
  record(60);
  service_.status = 500;
  // 60 lines would need two requests, but the pass stops after the first one is refused. That
  // request still counts, hence 1.
  EXPECT_EQ(telemetry::upload_pass(home(), service_.origin()), 1u);
  EXPECT_EQ(pending(), 60u);
  // Nobody listening: the lines stay too.
  EXPECT_EQ(telemetry::upload_pass(home(), "http://127.0.0.1:1"), 1u);
  EXPECT_EQ(pending(), 60u);
  service_.status = 204;
  EXPECT_EQ(telemetry::upload_pass(home(), service_.origin()), 2u);
  // The first 50 is the refused batch, which the service stored before answering 500. The 50 and
  // 10 come from the last pass; the attempt on the other port left no trace here.
  EXPECT_EQ(service_.batch_sizes(), (std::vector<std::size_t>{50, 50, 10}));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(TelemetryUpload, UnusableLinesLeaveWithTheirBatch) {
  record(5);
  append("not json");
  append(R"({"e":"x","ep":5})");
  record(5);
  // Twelve lines fit in one batch. The two bad ones are left out of the 10 hits but leave the
  // outbox with the rest, so they can't block later uploads.
  EXPECT_EQ(telemetry::upload_pass(home(), service_.origin()), 1u);
  EXPECT_EQ(service_.batch_sizes(), std::vector<std::size_t>{10});
  EXPECT_EQ(pending(), 0u);

  // A batch with no usable line sends nothing and is dropped.
  append("[1]");
  append(R"({"e":"x","ep":"{"})");
  EXPECT_EQ(telemetry::upload_pass(home(), service_.origin()), 0u);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(service_.bodies.size(), 1u);
}

TEST(TelemetryHit, TheLineKeepsItsMembersAndGainsVersionPlatformAndInstallId) {
  struct Case {
    std::string line;
    std::optional<Json> hit;
  };
  // `ep` must be text that holds a JSON object or null; null gives an object with just the
  // version. A version already in the line, such as "9", is replaced by the running one, and `t`
  // appears in the hit just when the line has it. Whatever fails these rules gives no hit.
  const std::vector<Case> cases = {
      {R"({"e":"turn_finished","ep":"{\"outcome\":\"done\"}","t":7})",
       Json{{"e", "turn_finished"},
            {"ep", fmt::format(R"({{"outcome":"done","v":"{}"}})", tr_core::kVersion)},
            {"eg", "linux"},
            {"uid", "id1"},
            {"t", 7}}},
      {R"({"e":"app_opened","ep":"null"})", Json{{"e", "app_opened"},
                                                 {"ep", fmt::format(R"({{"v":"{}"}})", tr_core::kVersion)},
                                                 {"eg", "linux"},
                                                 {"uid", "id1"}}},
      {R"({"e":"app_opened","ep":"{\"v\":\"9\"}"})", Json{{"e", "app_opened"},
                                                          {"ep", fmt::format(R"({{"v":"{}"}})", tr_core::kVersion)},
                                                          {"eg", "linux"},
                                                          {"uid", "id1"}}},
      {R"({"e":"x","ep":"[1]"})", std::nullopt},
      {R"({"e":"x","ep":{}})", std::nullopt},
      {R"({"e":"x"})", std::nullopt},
      {R"({"e":"x","ep":"{"})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto hit = telemetry::hit(c.line, "id1");
    EXPECT_EQ(hit, c.hit) << c.line;
  }
}

}  // namespace telemetry_test
}  // namespace
