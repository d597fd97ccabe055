/*
 * Sends ledger learnings to a graph server as MCP tool calls over HTTP, and reads facts, nodes and
 * episodes back. connect_with finishes the handshake before a Graphiti is handed out; the tool
 * methods then go through call, which unwraps the result, and post, which carries the session id.
 * ingest_pending runs on top of them: it clears duplicates, marks a learning attempted before
 * sending it, and leaves it to a later run to mark it done once its name turns up in the graph.
 * The uuid that episode_name puts at the end of the name ties graph and ledger together.
 */
#include "tr_memory/graphiti.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/version.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"

namespace tr_memory::graphiti {

namespace {

using Json = nlohmann::json;
namespace json = tr_core::json;

constexpr std::string_view kProtocol = "2025-06-18";
// Asked for when a group is listed; an episode the server leaves out is neither seen as a
// duplicate nor used to confirm a send.
constexpr std::uint64_t kMaxEpisodes = 10000;

const std::string kPrivate = "private";
const std::string kTeam = "team";

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A UUID in its hyphenated or its 32-digit form, as lower-case hyphenated text.
std::optional<std::string> parse_uuid(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // 36 characters are 32 digits and 4 hyphens; hyphens are accepted at these four places and
      // nowhere else.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? text[i] != '-' : !is_hex(text[i])) return std::nullopt;
      if (!dash) digits += text[i];
    }
  } else if (text.size() == 32) {
    if (!std::all_of(text.begin(), text.end(), is_hex)) return std::nullopt;
    digits = text;
  } else {
    return std::nullopt;
  }
  digits = tr_core::text::ascii_lower(digits);
  return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4), digits.substr(12, 4),
                     digits.substr(16, 4), digits.substr(20));
}

// A session id the server may give: visible ASCII only, so it never breaks a header.
bool valid_session_id(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

const Json& member(const Json& value, std::string_view key) { return json::member(value, key); }

// The reply of an event stream whose "id" matches the request's; a later match wins.
Json reply_in_stream(std::string_view body, const Json& id) {
  std::optional<Json> reply;
  std::string data;
  // Drops events that are not JSON or answer something else, such as a server notification, and
  // starts the next one empty.
  auto finish_event = [&] {
    if (data.empty()) return;
    if (auto parsed = json::try_parse(data); parsed && member(*parsed, "id") == id) reply = std::move(*parsed);
    data.clear();
  };
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      data += rest;
    } else if (tr_core::text::trim_ascii(line).empty()) {
      finish_event();
    }
  }
  // The stream may end without a blank line after its last event.
  finish_event();
  if (!reply) throw tr_core::Error(fmt::format("no response for request {} in event stream", id.dump()));
  return std::move(*reply);
}

Json groups_array(std::span<const std::string> groups) {
  // Starts as an array so that no groups give [] and not null.
  Json out = Json::array();
  for (const auto& g : groups) out.push_back(g);
  return out;
}

std::string_view group_of(const Episode& e) { return e.space == Space::team ? kTeam : kPrivate; }

// The send time of an attempted learning still inside the resend wait (or in the future).
bool still_waiting(const std::optional<std::string>& sent_at, std::chrono::seconds resend_after) {
  if (!sent_at) return false;
  std::optional<tr_core::time::Time> at;
  try {
    at = tr_core::time::parse_record(*sent_at);
  } catch (const std::exception&) {
    // An unreadable time does not hold the learning back: it is sent again.
    return false;
  }
  const auto now = tr_core::time::now();
  // With a wait of 600 seconds, a send 599 seconds ago still waits and one 600 seconds ago does
  // not.
  return *at > now || now - *at < resend_after;
}

}  // namespace

std::optional<std::string> GraphEpisode::ledger_uuid() const {
  // The last mark is taken; "p" is no hex digit, so a uuid cannot hold another. What follows must
  // be a uuid and nothing more.
  const auto at = name.rfind("ep-");
  if (at == std::string::npos) return std::nullopt;
  return parse_uuid(std::string_view(name).substr(at + 3));
}

// Times compare as text and the uuid settles ties, so the order, and with it the copy that
// duplicates spares, does not depend on how the server lists them. A missing time is empty text
// and sorts first.
void sort_episodes(std::vector<GraphEpisode>& episodes) {
  std::stable_sort(episodes.begin(), episodes.end(), [](const GraphEpisode& a, const GraphEpisode& b) {
    return std::tie(a.created_at, a.uuid) < std::tie(b.created_at, b.uuid);
  });
}

// ledger_uuid, name_id and ingest_pending read the uuid back from the end of this name, so a
// change of format would stop sent learnings from being recognised.
std::string episode_name(const Episode& episode) { return fmt::format("{} ep-{}", episode.kind.name(), episode.uuid); }

std::string_view name_id(std::string_view name) {
  const auto at = name.rfind("ep-");
  return at == std::string_view::npos ? name : name.substr(at + 3);
}

// ---- the connection ----

Graphiti Graphiti::connect(const config::Config& settings) {
  if (!settings.features.on(features::Feature::memory_graph))
    throw tr_core::Error(fmt::format("the memory graph is turned off ({}=off)",
                                     features::Feature(features::Feature::memory_graph).key()));
  return connect_with(settings.graph_url, std::chrono::duration_cast<std::chrono::milliseconds>(settings.net_timeout));
}

Graphiti Graphiti::connect_with(std::string url, std::chrono::milliseconds timeout) {
  Graphiti graph(std::move(url), net::client(timeout));
  // Retrying the whole handshake works because each try drops the session id of the one before.
  net::retry("graphiti handshake", [&] { graph.handshake(); });
  return graph;
}

Json Graphiti::post(const Json& message) {
  net::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"},
                     {"MCP-Protocol-Version", std::string(kProtocol)}};
  if (session_) request.headers.push_back({"Mcp-Session-Id", *session_});
  request.body = message.dump();

  net::Response response;
  try {
    response = client_.send(request);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("graphiti unreachable", e);
  }
  net::check(response, "graphiti");
  // Kept from any reply that brings one; an unusable id leaves the earlier one in place.
  if (auto id = response.header("mcp-session-id"); id && valid_session_id(*id)) session_ = std::move(*id);
  const bool stream = response.header("content-type").value_or("").starts_with("text/event-stream");

  // A notification has no id and expects no answer, so its body is not looked at.
  if (!message.contains("id")) return nullptr;
  if (tr_core::text::trim_ascii(response.body).empty()) return nullptr;
  if (stream) return reply_in_stream(response.body, message["id"]);
  return tr_core::with_context("graphiti reply", [&] { return json::parse(response.body); });
}

void Graphiti::handshake() {
  // The order matters: the old session is dropped, initialize brings the new id through post, and
  // the notification then goes out with it.
  session_.reset();
  const Json init = {{"id", 0},
                     {"jsonrpc", "2.0"},
                     {"method", "initialize"},
                     {"params",
                      {{"capabilities", Json::object()},
                       {"clientInfo", {{"name", "tallowreach-memory"}, {"version", tr_core::kVersion}}},
                       {"protocolVersion", kProtocol}}}};
  const Json reply = post(init);
  if (reply.is_object() && reply.contains("error"))
    throw tr_core::Error(fmt::format("initialize failed: {}", reply["error"].dump()));
  post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

Json Graphiti::call(std::string_view tool, Json arguments) {
  const std::uint64_t id = next_id_++;
  const Json request = {{"id", id},
                        {"jsonrpc", "2.0"},
                        {"method", "tools/call"},
                        {"params", {{"arguments", std::move(arguments)}, {"name", tool}}}};
  const Json reply = post(request);
  if (reply.is_object() && reply.contains("error")) {
    const auto message = json::text_member(reply["error"], "message");
    throw tr_core::Error(fmt::format("{}: {}", tool, message ? *message : "error"));
  }
  const Json& result = member(reply, "result");
  Json value;
  if (const Json& structured = member(result, "structuredContent"); !structured.is_null()) {
    // A wrapper is taken off: {"result": {"facts": []}} becomes {"facts": []}, the same shape as
    // an unwrapped answer.
    value = structured.is_object() && structured.contains("result") ? structured["result"] : structured;
  } else {
    // Without structured content the first content item counts. Its text is parsed as JSON, and
    // plain text such as "queued" becomes {"message": "queued"}.
    std::string text;
    if (const Json& content = member(result, "content"); content.is_array() && !content.empty())
      text = json::text_member(content[0], "text").value_or("");
    if (auto parsed = json::try_parse(text))
      value = std::move(*parsed);
    else
      value = Json{{"message", text}};
  }
  // A tool reports failure by the flag or by an "error" member in its value, so both are asked. A
  // missing flag compares unequal to true and counts as success.
  const bool is_error = member(result, "isError") == true;
  const Json& error = member(value, "error");
  if (is_error || !error.is_null())
    throw tr_core::Error(fmt::format("{}: {}", tool, error.is_string() ? error.get<std::string>() : value.dump()));
  return value;
}

// ---- the tools ----

void Graphiti::add_episode(const Episode& e) {
  const std::string description = e.kind == Kind::worked && e.space == Space::private_
                                      ? std::string("tallowreach private learning (worked)")
                                      : fmt::format("tallowreach {} learning ({})", e.space.name(), e.kind.name());
  call("add_memory", {{"episode_body", e.graph_body()},
                      {"group_id", group_of(e)},
                      {"name", episode_name(e)},
                      {"reference_time", e.created_at},
                      {"source", "text"},
                      {"source_description", description}});
}

std::vector<std::string> Graphiti::search_facts(std::string_view query, std::span<const std::string> groups,
                                                std::uint64_t max) {
  const Json value =
      call("search_memory_facts", {{"group_ids", groups_array(groups)}, {"max_facts", max}, {"query", query}});
  std::vector<std::string> facts;
  if (const Json& list = member(value, "facts"); list.is_array())
    for (const auto& f : list)
      if (auto text = json::text_member(f, "fact")) facts.push_back(std::move(*text));
  return facts;
}

std::vector<GraphNode> Graphiti::search_nodes(std::string_view query, std::span<const std::string> groups,
                                              std::uint64_t max) {
  const Json value = call("search_nodes", {{"group_ids", groups_array(groups)}, {"max_nodes", max}, {"query", query}});
  std::vector<GraphNode> nodes;
  if (const Json& list = member(value, "nodes"); list.is_array())
    for (const auto& n : list)
      if (auto name = json::text_member(n, "name"))
        nodes.push_back({std::move(*name), json::text_member(n, "summary").value_or("")});
  return nodes;
}

std::vector<GraphEpisode> Graphiti::episodes(std::string_view group, std::uint64_t max) {
  const Json value = call("get_episodes", {{"group_ids", Json::array({group})}, {"max_episodes", max}});
  std::vector<GraphEpisode> out;
  if (const Json& list = member(value, "episodes"); list.is_array())
    for (const auto& e : list) {
      auto uuid = json::text_member(e, "uuid");
      auto name = json::text_member(e, "name");
      // Both are needed: deletion goes by uuid and recognition by name.
      if (uuid && name)
        out.push_back({std::move(*uuid), std::move(*name), json::text_member(e, "created_at").value_or("")});
    }
  return out;
}

std::vector<std::string> Graphiti::episode_names(std::string_view group, std::uint64_t max) {
  std::vector<std::string> names;
  for (auto& e : episodes(group, max)) names.push_back(std::move(e.name));
  return names;
}

void Graphiti::delete_episode(std::string_view uuid, std::string_view group) {
  call("delete_episode", {{"group_id", group}, {"uuid", uuid}});
}

Json Graphiti::status() { return call("get_status", Json::object()); }

// ---- duplicates and ingestion ----

std::vector<GraphEpisode> duplicates(std::vector<GraphEpisode> episodes) {
  // Episodes without a ledger uuid in their name are left out here, so remove_duplicates does not
  // delete them however alike they are.
  std::map<std::string, std::vector<GraphEpisode>> by_learning;
  for (auto& e : episodes)
    if (auto id = e.ledger_uuid()) by_learning[*id].push_back(std::move(e));
  std::vector<GraphEpisode> out;
  for (auto& [id, group] : by_learning) {
    if (group.size() < 2) continue;
    sort_episodes(group);
    // The oldest copy stays and the others are returned: three copies give two.
    std::move(group.begin() + 1, group.end(), std::back_inserter(out));
  }
  return out;
}

std::uint64_t remove_duplicates(Graphiti& graph) {
  std::uint64_t removed = 0;
  // Groups are treated apart, so a learning with one copy in each loses neither. An error ends the
  // run, but deletions made before it stay.
  for (const auto& group : {kPrivate, kTeam})
    for (const auto& e : duplicates(graph.episodes(group, kMaxEpisodes))) {
      graph.delete_episode(e.uuid, group);
      ++removed;
    }
  return removed;
}

IngestReport ingest_pending(const config::Config& settings, ledger::Ledger& ledger) {
  // Connected first: with the graph away, the learnings waiting for it are not read at all.
  Graphiti graph = Graphiti::connect(settings);
  const auto learnings = ledger.to_ingest();
  IngestReport report;
  report.removed = remove_duplicates(graph);

  std::map<std::string, std::vector<std::string>, std::less<>> names;
  // Lists a group when an attempted learning first asks for it and then reuses the list. A
  // reference into a std::map stays valid when others are added.
  auto names_of = [&](std::string_view group) -> const std::vector<std::string>& {
    auto it = names.find(group);
    if (it == names.end()) it = names.emplace(std::string(group), graph.episode_names(group, kMaxEpisodes)).first;
    return it->second;
  };

  for (const auto& item : learnings) {
    const Episode& e = item.episode;
    if (item.ingest == ledger::Ingest::attempted) {
      const auto& stored = names_of(group_of(e));
      const bool found = std::any_of(stored.begin(), stored.end(), [&](const std::string& n) {
        // Every string ends with an empty one, so an empty uuid would match any name.
        return !e.uuid.empty() && std::string_view(n).ends_with(e.uuid);
      });
      if (found) {
        ledger.set_ingest(e.uuid, ledger::Ingest::done);
        ++report.confirmed;
        continue;
      }
      // Not in the list yet may mean the server is still working on it; sending again too soon
      // could add a second copy.
      if (still_waiting(item.ingest_at, settings.resend_after)) {
        ++report.waiting;
        continue;
      }
    }
    // Recorded before the send: if the process stops or the reply is lost, the next run checks the
    // graph before it sends again. Marked afterwards, such a learning would look unsent and could
    // be stored twice.
    ledger.set_ingest(e.uuid, ledger::Ingest::attempted);
    try {
      // A repeated try may store a second copy when the first one arrived but its reply was lost;
      // remove_duplicates can clear it in a later run.
      net::retry("graphiti add_memory", [&] { graph.add_episode(e); });
    } catch (const std::exception& err) {
      // Stops at the first failure and leaves this learning attempted. The total in the message
      // covers confirmed and waiting learnings too.
      throw tr_core::Error::wrap(fmt::format("sent {} of {}", report.sent, learnings.size()), err);
    }
    ++report.sent;
  }
  return report;
}

}  // namespace tr_memory::graphiti
