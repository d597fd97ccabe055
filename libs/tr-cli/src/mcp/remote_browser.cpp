// The remote_browser tool: one run in a Chrome tab on any computer, through the Browser Link extension.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "mcp/tools.hpp"
#include "tr_browser/captures.hpp"
#include "tr_browser/tab_link.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_web/ext_link.hpp"
#include "tr_web/recording.hpp"

namespace tr_cli::mcp {

namespace {

using namespace std::chrono_literals;
namespace browse = tr_browser::browse;

// Drives one browser tab across several tool calls. The open run lives in server.remote_run():
// start fills it, stop empties it, and the actions between them use its link, so they are refused
// while no run is open. The details of an action are read from the nested "args" object, except
// "browser", which is read beside it. A recording belongs to the run, and stop ends it before the
// link is detached.
std::optional<std::string> text_member(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative whole number of the arguments.
std::optional<std::uint64_t> count_member(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  // A negative number, a fraction and a string all count as not given, so the default of the
  // caller applies instead of an error.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

Json start(McpServer& server, const Json& args, const std::optional<std::string>& browser) {
  if (server.remote_run()) tr_core::fail("a run is already open in {}; use stop first", server.remote_run()->where);
  const std::string name = text_member(args, "name").value_or("Tallowreach session");
  // A code among the action's own arguments goes before the browser named beside them.
  const std::optional<std::string> code = text_member(args, "code") ? text_member(args, "code") : browser;
  const auto secs = count_member(args, "timeout_secs");
  // With no timeout given this is 120 seconds; 2 is raised to 5 and 3600 is lowered to 600.
  const std::uint64_t allow = secs ? std::clamp<std::uint64_t>(*secs, 5, 600) : 120;
  auto open = tr_web::connect(std::chrono::seconds(allow), name, code, server.home().environment());
  // Stored only once connect has returned, so a failed start leaves no run behind and can simply
  // be repeated.
  server.remote_run() = RemoteRun{open.link, open.name};
  return {{"started", true}, {"tab", open.tab}, {"url", open.url}};
}

// Returns the picture twice: as a file path and under "_image". tool_result looks for that exact
// key and sends its content as an MCP image, so the two must stay in step.
Json screenshot(McpServer& server, tr_browser::tab_link::ExtLink& link) {
  const Json shot = link.call("screenshot", Json::object(), 30s);
  const Json* data = member(shot, "data");
  if (data == nullptr || !data->is_string()) tr_core::fail("the browser sent no picture");
  // Decoded only for the file; the reply reuses the Base64 text as it came.
  const auto png = tr_core::base64::decode(data->get<std::string>());
  if (!png) throw tr_core::Error("the browser sent a broken picture", {"the picture is not standard Base64"});
  const auto path = browse::write_new_private(browse::captures_dir(server.home().dir),
                                              fmt::format("Screenshot {}", browse::stamp()), ".png", *png);
  return {{"path", path.string()}, {"_image", {{"data", *data}, {"mimeType", "image/png"}}}};
}

Json saved_json(const tr_web::Recording::Saved& saved) {
  return {{"frames", saved.frames}, {"seconds", saved.seconds}, {"video", saved.video.string()}};
}

}  // namespace

Json remote_browser(McpServer& server, const Json& args) {
  const std::string action = text_member(args, "action").value_or("");
  const Json* given = member(args, "args");
  // Anything that is not an object is treated as empty, so later lookups simply find nothing.
  const Json action_args = given != nullptr && given->is_object() ? *given : Json::object();
  auto& run = server.remote_run();
  // A run whose link has ended is dropped, which lets start work without a stop first. One that
  // has a recording is kept, so that stop or record_stop can still save the video.
  if (run && !run->recording && run->link->ended()) run.reset();
  if (action == "start") return start(server, action_args, text_member(args, "browser"));
  if (action == "stop") {
    if (!run) tr_core::fail("no run is open; use start first");
    // Moving out of the optional leaves it engaged, so it is reset as well. Doing both first means
    // that an exception further down can't leave a half-stopped run in the server.
    RemoteRun stopped = std::move(*run);
    run.reset();
    Json out = {{"stopped", true}};
    if (stopped.recording) {
      // A video that can't be saved is reported in "video_error", and the tab is still detached.
      try {
        out.update(saved_json(stopped.recording->stop()));
      } catch (const tr_core::Error& e) {
        out["video_error"] = e.chain(": ");
      }
      stopped.recording.reset();
    }
    stopped.link->detach();
    return out;
  }
  if (!run) tr_core::fail("no run is open in a remote browser; use start first");
  auto& link = *run->link;
  if (action == "navigate") {
    const auto url = text_member(action_args, "url");
    if (!url) tr_core::fail("navigate needs args.url");
    return link.call("navigate", {{"url", *url}}, 60s);
  }
  if (action == "info") return link.call("info", Json::object(), 30s);
  if (action == "screenshot") return screenshot(server, link);
  if (action == "record_start") {
    if (run->recording) tr_core::fail("already recording; stop it first");
    const auto fps = count_member(action_args, "fps").value_or(5);
    // The rate is limited while still 64 bits wide, before it is narrowed: 30 becomes 10, and no
    // rate at all means 5.
    run->recording = tr_web::Recording::start(run->link, browse::captures_dir(server.home().dir),
                                              static_cast<std::uint32_t>(std::min<std::uint64_t>(fps, 10)));
    return {{"recording", true}};
  }
  if (action == "record_stop") {
    if (!run->recording) tr_core::fail("not recording; use record_start first");
    auto recording = std::move(run->recording);
    return saved_json(recording->stop());
  }
  tr_core::fail("unknown remote_browser action {}", action);
}

}  // namespace tr_cli::mcp
