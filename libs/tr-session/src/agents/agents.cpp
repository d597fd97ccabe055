/*
 * Builds the list of agent definitions from the user's own agents folder and the folders of the
 * installed plugins. The config folder is handed to list_in, which reads the user's folder first,
 * then one folder per plugin install, and only then sorts and removes repeats. A definition's name
 * starts as the stem of its file name, and the file's header may replace it. A definition that
 * can't be read or named costs only its own entry, and a missing folder adds nothing.
 */
#include "tr_session/agents/agents.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/home.hpp"
#include "tr_session/agents/chat.hpp"

namespace tr_session::agents {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;
using tr_core::text::trim_unicode;

namespace {

// The stem of a definition file's name, when its extension is exactly "md". A name that
// begins with "." and holds no other "." has no extension.
std::optional<std::string_view> definition_stem(std::string_view file_name) {
  // The last dot decides: "a.b.md" gives "a.b", while ".md" has its only dot at 0 and gives none.
  // The match is case-sensitive, so "a.MD" is passed over.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name.substr(dot + 1) != "md") return std::nullopt;
  return file_name.substr(0, dot);
}

std::string_view header_value(std::string_view v) {
  // White space goes first, then every quote mark of either kind at both ends, paired or not.
  // White space inside the quotes stays.
  v = trim_unicode(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// The name and description a definition's header gives, over the defaults. The header is
// the lines after a first line of "---", up to the next "---" line or the end.
void read_header(std::string_view text, std::string& name, std::string& description) {
  std::size_t end = text.find('\n');
  std::string_view first = text.substr(0, end);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (trim_unicode(first) != "---") return;
  // Here end is the line feed that closed the previous line, so npos means no line is left. A text
  // of one line has no header fields.
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (trim_unicode(line) == "---") return;
    // Only the first colon splits, so "description: a: b" gives "a: b".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim_unicode(line.substr(0, colon));
    const std::string_view value = header_value(line.substr(colon + 1));
    // An empty value leaves the default in place. A key given twice takes its last non-empty
    // value.
    if (value.empty()) continue;
    if (key == "name") name = value;
    if (key == "description") description = value;
  }
}

// The definitions directly inside one agents folder, in the order the folder lists them.
std::vector<Agent> read_dir(const fs::path& folder, const std::optional<std::string>& plugin) {
  std::vector<Agent> out;
  std::error_code ec;
  // A folder that can't be opened sets ec and ends the loop at once; an error while stepping ends
  // it with what was gathered so far.
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file_name = it->path().filename().string();
    const auto stem = definition_stem(file_name);
    if (!stem) continue;
    const auto text = paths::read_file(it->path());
    if (!text || !tr_core::text::valid_utf8(*text)) continue;
    Agent a;
    // This must come before read_header, which only overwrites. A stem that isn't UTF-8 leaves the
    // name empty, and the file then counts only if its header names it.
    if (tr_core::text::valid_utf8(*stem)) a.name = *stem;
    read_header(*text, a.name, a.description);
    if (a.name.empty()) continue;
    if (plugin) {
      // An agent "lint" of plugin "tools" becomes "tools:lint", so it stays apart from the user's
      // own "lint" when names are compared.
      a.name = *plugin + ":" + a.name;
      a.source = *plugin;
    } else {
      a.source = "user";
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The agents folders of the installed plugins, with each plugin's name, by plugin key.
std::vector<std::pair<fs::path, std::string>> plugin_folders(const fs::path& config_folder) {
  std::vector<std::pair<fs::path, std::string>> out;
  const auto text = paths::read_file(config_folder / "plugins" / "installed_plugins.json");
  if (!text) return out;
  // With exceptions off, bad JSON comes back as a discarded value, which is no object and so ends
  // in an empty list.
  const auto record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object()) return out;
  const auto plugins = record.find("plugins");
  if (plugins == record.end() || !plugins->is_object()) return out;
  for (const auto& [key, installs] : plugins->items()) {  // keys in ascending byte order
    if (!installs.is_array()) continue;
    // The key "tools@market" gives "tools". Without an "@" find returns npos, and substr takes the
    // whole key.
    const std::string plugin = key.substr(0, key.find('@'));
    for (const auto& install : installs) {
      if (!install.is_object()) continue;
      const auto path = install.find("installPath");
      if (path == install.end() || !path->is_string()) continue;
      out.emplace_back(fs::path(path->get<std::string>()) / "agents", plugin);
    }
  }
  return out;
}

}  // namespace

// Names that differ only in case count as equal here, so the sort must be stable to keep their
// reading order.
bool agent_order(const Agent& a, const Agent& b) {
  return tr_core::unicode::lower(a.name) < tr_core::unicode::lower(b.name);
}

// Compares neighbours by exact name and keeps the first, so equal names must already stand side by
// side. "Lint" and "lint" both stay.
void dedup_names(std::vector<Agent>& agents) {
  const auto repeated = std::ranges::unique(agents, {}, &Agent::name);
  agents.erase(repeated.begin(), repeated.end());
}

nlohmann::json to_json(const Agent& a) {
  return nlohmann::json{{"name", a.name}, {"description", a.description}, {"source", a.source}};
}

std::vector<Agent> list_in(const fs::path& config_folder) {
  // Reading the user's folder first matters: among equal names the stable sort leaves the user's
  // entry in front, and dedup_names keeps the front one.
  std::vector<Agent> out = read_dir(config_folder / "agents", std::nullopt);
  for (const auto& [folder, plugin] : plugin_folders(config_folder)) {
    auto found = read_dir(folder, plugin);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  std::ranges::stable_sort(out, agent_order);
  dedup_names(out);
  return out;
}

std::vector<Agent> list(const tr_core::UserFolders& user) {
  const auto folder = chat::claude_dir(user);
  return folder ? list_in(*folder) : std::vector<Agent>{};
}

}  // namespace tr_session::agents
