#include "app/telemetry.hpp"

#include <thread>
#include <vector>

#include "tr_core/base/http.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_core/version.hpp"

namespace tr_desktop_lib::telemetry {

using tr_core::json::Value;

std::optional<Value> hit(std::string_view line, std::string_view install_id) {
  std::optional<Value> v = tr_core::json::try_parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  auto ep = v->find("ep");
  if (ep == v->end() || !ep->is_string()) return std::nullopt;
  std::optional<Value> props = tr_core::json::try_parse(ep->get<std::string>());
  if (!props) return std::nullopt;
  if (props->is_null()) *props = Value::object();
  // Properties that are not an object cannot carry the version.
  if (!props->is_object()) return std::nullopt;
  (*props)["v"] = tr_core::kVersion;
  (*v)["ep"] = tr_core::json::write(*props);
  (*v)["eg"] = "linux";
  (*v)["uid"] = std::string(install_id);
  return v;
}

std::size_t upload_pass(const std::filesystem::path& home, const std::string& origin, std::chrono::milliseconds limit) {
  std::size_t sent = 0;
  try {
    const std::string id = tr_core::telemetry::install_id_in(home);
    const tr_core::http::Url url = tr_core::http::Url::parse(origin + "/collect/batch");
    const tr_core::http::Client client(tr_core::http::Timeouts{{}, limit, {}});
    for (;;) {
      const std::vector<std::string> lines = tr_core::telemetry::pending_in(home);
      if (lines.empty()) return sent;
      const std::size_t n = std::min(kBatch, lines.size());
      Value hits = Value::array();
      for (std::size_t i = 0; i < n; ++i)
        if (auto h = hit(lines[i], id)) hits.push_back(std::move(*h));
      if (!hits.empty()) {
        const std::string body = tr_core::json::write(Value{{"hits", std::move(hits)}, {"sid", "emberglade-desktop"}});
        ++sent;
        const tr_core::http::Response r = client.post(url, {{"Content-Type", "application/json"}}, body);
        if (!r.success()) return sent;
      }
      tr_core::telemetry::drop_sent_in(home, n);
    }
  } catch (const std::exception&) {
    // No connection, a time-out or an outbox that cannot be read or rewritten: the lines
    // stay for the next pass.
  }
  return sent;
}

void spawn_uploader(std::filesystem::path home, std::string origin) {
  std::thread([home = std::move(home), origin = std::move(origin)] {
    for (;;) {
      if (tr_core::telemetry::counting()) upload_pass(home, origin);
      std::this_thread::sleep_for(std::chrono::seconds(300));
    }
  }).detach();
}

}  // namespace tr_desktop_lib::telemetry
