// The device-sync command set.
#include "tr_sync/api.hpp"

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"

namespace tr_sync {

namespace {

using JsonReply = nlohmann::json;

JsonReply optional_text(const std::optional<std::string>& s) { return s ? JsonReply(*s) : JsonReply(nullptr); }

std::string required_text(const JsonReply& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  tr_core::fail("missing argument {}", tr_core::json::quote(key));
}

}  // namespace

JsonReply report_json(const SyncReport& r) {
  return JsonReply{{"peer", r.peer},
                   {"rounds", r.rounds},
                   {"stats",
                    {{"upserted", r.stats.upserted},
                     {"deleted", r.stats.deleted},
                     {"orphans_fixed", r.stats.orphans_fixed},
                     {"reindexed", r.stats.reindexed}}}};
}

JsonReply device_json(const DeviceView& d) {
  return JsonReply{{"id", d.device.id},
                   {"name", d.device.name},
                   {"this_device", d.this_device},
                   {"added_at", d.device.added_at},
                   {"revoked_at", optional_text(d.device.revoked_at)},
                   {"last_sync_at", optional_text(d.last_sync_at)},
                   {"last_error", optional_text(d.last_error)}};
}

JsonReply results_json(const std::vector<std::pair<std::string, SyncOutcome>>& results) {
  JsonReply out = JsonReply::array();
  for (const auto& [id, outcome] : results) {
    if (const auto* report = std::get_if<SyncReport>(&outcome)) {
      out.push_back(JsonReply{{"peer", id}, {"ok", true}, {"report", report_json(*report)}});
    } else {
      out.push_back(JsonReply{{"peer", id}, {"ok", false}, {"error", std::get<std::string>(outcome)}});
    }
  }
  return out;
}

JsonReply api::handle(Node& node, std::string_view name, const JsonReply& args) {
  if (name == "sync_status") {
    JsonReply devices = JsonReply::array();
    for (const auto& d : node.devices()) devices.push_back(device_json(d));
    return JsonReply{{"id", node.id()}, {"name", node.name()}, {"devices", std::move(devices)}};
  }
  if (name == "sync_invite") {
    std::optional<std::string> web;
    if (args.is_object()) {
      auto it = args.find("web");
      if (it != args.end() && it->is_string() && !tr_core::text::trim_unicode(it->get<std::string>()).empty()) {
        web = it->get<std::string>();
      }
    }
    const auto invite = node.invite();
    if (web)
      return JsonReply{{"code", invite.encode()}, {"link", invite.link(*web)}, {"svg", invite.link_qr_svg(*web)}};
    return JsonReply{{"code", invite.encode()}, {"svg", invite.qr_svg()}};
  }
  if (name == "sync_join") {
    const auto invite = Invite::decode(required_text(args, "code"));
    return JsonReply{{"report", report_json(node.join(invite))}};
  }
  if (name == "sync_now") return JsonReply{{"results", results_json(node.sync_all())}};
  if (name == "sync_revoke") {
    const auto id = required_text(args, "id");
    node.revoke(id);
    return JsonReply{{"revoked", id}};
  }
  tr_core::fail("unknown command {}", tr_core::json::quote(name));
}

}  // namespace tr_sync
