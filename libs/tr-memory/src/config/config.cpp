/*
 * Reads the memory settings from an env-style file and the process environment into a Config, and
 * writes chosen keys back while keeping comments and unrelated lines. Reading runs from parse_env
 * to a map of variables, which Config::load overlays with the environment and from_vars turns into
 * typed fields. Writing runs through write_env, which checks the values and takes EnvLock;
 * write_env_locked then rebuilds the lines and replace_file_locked swaps the file. line_key and
 * quote_value have to agree with parse_env, or a saved value would not be read back.
 */
#include "tr_memory/config.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "config/envfile.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/home.hpp"
#include "tr_core/legacy.hpp"

namespace tr_memory::config {

// Each row holds the name save_setting accepts, the variable it writes and the allowed values,
// which also appear in the error text when a value is refused.
const std::vector<NamedSetting> SETTINGS = {
    {"research_reuse", "TR_RESEARCH_REUSE", {"auto", "skip", "offer", "off"}},
    {"summary_model", "TR_SUMMARY_MODEL", {"haiku", "sonnet", "opus"}},
};

// The only keys update_env_file accepts, and the ones team_settings returns. The variables in
// SETTINGS are not among them and go through save_setting.
const std::array<std::string_view, 12> TEAM_KEYS = {
    "TR_TEAM_ID",  "TR_USER_ID",   "TR_MEMORY_WORKER_URL", "TR_MEMORY_TOKEN", "LLM_PROVIDER",     "LLM_MODEL",
    "LLM_API_KEY", "LLM_BASE_URL", "EMBEDDER_PROVIDER",    "EMBEDDER_MODEL",  "EMBEDDER_API_KEY", "EMBEDDER_BASE_URL",
};

// team_settings reports these only as set or not set. A new key that holds a secret has to be
// added here as well as to TEAM_KEYS, or its text would be returned.
const std::array<std::string_view, 3> SECRET_KEYS = {"TR_MEMORY_TOKEN", "LLM_API_KEY", "EMBEDDER_API_KEY"};

// Starting text for a settings file that does not exist yet, written by features::save. parse_env
// skips lines starting with #, so the Ollama block has no effect until it is uncommented. A hex
// escape swallows any hex digits that follow it, so the space after \xB6 matters.
const std::string_view ENV_TEMPLATE =
    "# Tallowreach learning memory settings. Copied to ~/.tallowreach/memory/.env by\n"
    "# `tr memory up` (or the \xE2\x96\xB6 button); edit that copy. No real secrets here.\n"
    "# The same file is the Docker Compose env file, so it configures the stack too.\n"
    "\n"
    "# --- Who you are -------------------------------------------------------------\n"
    "# Team and user IDs: lowercase letters, digits, - and _ (others become -).\n"
    "TR_TEAM_ID=your-team\n"
    "TR_USER_ID=your-name\n"
    "\n"
    "# --- Team sync (Cloudflare Worker + R2) --------------------------------------\n"
    "# Leave TR_MEMORY_WORKER_URL empty to stay fully local (team episodes queue up\n"
    "# and are pushed once it is set). The token comes from your team admin\n"
    "# (memory/worker/README.md); it only works with the Worker, never with R2.\n"
    "TR_MEMORY_WORKER_URL=\n"
    "TR_MEMORY_TOKEN=\n"
    "\n"
    "# --- LLM for Graphiti extraction and session summaries (bring your own key) --\n"
    "# provider: anthropic | openai | groq | gemini | azure_openai\n"
    "# Default: a cheap Haiku-class model.\n"
    "LLM_PROVIDER=anthropic\n"
    "LLM_MODEL=claude-haiku-5-5\n"
    "LLM_API_KEY=\n"
    "# Only for non-default endpoints (Azure, proxies, local servers).\n"
    "LLM_BASE_URL=\n"
    "# json_schema (default) or json_object for endpoints that ignore schemas (e.g. Ollama).\n"
    "LLM_STRUCTURED_OUTPUT_MODE=json_schema\n"
    "\n"
    "# --- Embeddings (Graphiti search) --------------------------------------------\n"
    "# provider: openai (or any OpenAI-compatible endpoint) | gemini | voyage | azure_openai\n"
    "EMBEDDER_PROVIDER=openai\n"
    "EMBEDDER_MODEL=text-embedding-3-small\n"
    "EMBEDDER_DIMENSIONS=1536\n"
    "EMBEDDER_API_KEY=\n"
    "EMBEDDER_BASE_URL=https://api.openai.com/v1\n"
    "\n"
    "# --- Fully local, no keys: Ollama on this machine -----------------------------\n"
    "# ollama pull qwen3:30b-a3b && ollama pull nomic-embed-text\n"
    "# LLM_PROVIDER=openai\n"
    "# LLM_MODEL=qwen3:30b-a3b\n"
    "# LLM_API_KEY=ollama\n"
    "# LLM_BASE_URL=http://host.docker.internal:11434/v1\n"
    "# LLM_STRUCTURED_OUTPUT_MODE=json_object\n"
    "# EMBEDDER_MODEL=nomic-embed-text\n"
    "# EMBEDDER_DIMENSIONS=768\n"
    "# EMBEDDER_API_KEY=ollama\n"
    "# EMBEDDER_BASE_URL=http://host.docker.internal:11434/v1\n"
    "# SEMAPHORE_LIMIT=1\n"
    "\n"
    "# --- Stack -------------------------------------------------------------------\n"
    "# Graphiti MCP port on 127.0.0.1 (never exposed beyond this machine).\n"
    "GRAPHITI_MCP_PORT=8000\n"
    "# Docker Compose project name; the graph lives in the volume <name>_falkordb_data.\n"
    "TR_MEMORY_STACK=emberglade-memory\n"
    "FALKORDB_PASSWORD=\n"
    "# Concurrent extractions; lower it if your provider rate-limits.\n"
    "SEMAPHORE_LIMIT=4\n"
    "\n"
    "# --- Timeouts (every network call also gets one retry) ------------------------\n"
    "TR_MEMORY_NET_TIMEOUT_SECS=8\n"
    "TR_MEMORY_LLM_TIMEOUT_SECS=90\n"
    "# Recall waits this long for the graph, then shows the cached digest.\n"
    "TR_MEMORY_RECALL_BUDGET_MS=3500\n"
    "# Re-send an episode the graph accepted but never stored (extraction failed) after this long.\n"
    "TR_MEMORY_RESEND_MINUTES=30\n"
    "# Write a full team snapshot when the newest one is older than this.\n"
    "TR_MEMORY_SNAPSHOT_DAYS=7\n";

namespace {

std::string_view trim(std::string_view s) { return tr_core::text::trim_unicode(s); }

// Lines split at line feeds, a carriage return before each dropped; no empty
// line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\r" gives "a" and "b\r", as only
  // a carriage return in front of a line feed goes.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The file's bytes; none when it cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
  // Config::load and team_settings treat a failed read like a missing file and go on without file
  // values.
  try {
    return tr_core::platform::read_whole(path, tr_core::platform::FinalLink::follow);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Decimal digits with one optional leading "+" (and "-" when allowed).
template <typename T>
std::optional<T> parse_number(std::string_view s, bool allow_minus) {
  // std::from_chars takes no leading plus, so the sign is removed here and the rest must be digits
  // alone. "+5" gives 5, while "", "+" and "5s" give none.
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+') {
    s.remove_prefix(1);
  } else if (allow_minus && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (negative) {
      // The negative range reaches one further than the positive one. For 64 bits, the magnitude
      // 9223372036854775808 does not fit the signed type, so min() is returned directly instead of
      // negating a cast value.
      if (v > max + 1) return std::nullopt;
      return v == max + 1 ? std::numeric_limits<T>::min() : -static_cast<T>(v);
    }
    if (v > max) return std::nullopt;
    return static_cast<T>(v);
  } else {
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
  }
}

// A count of units that also fits the signed representation of std::chrono.
std::optional<std::int64_t> parse_duration_count(const Vars& vars, std::string_view key) {
  // A blank, negative, malformed or too large value gives none, and from_vars then keeps the
  // field's default. Zero is accepted.
  auto v = lookup(vars, key);
  if (!v) return std::nullopt;
  auto n = parse_number<std::uint64_t>(*v, false);
  if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

tr_core::Error path_error(const fs::path& path, int err) {
  return tr_core::Error(fmt::format("{}: {}", path.string(), tr_core::os_error(err)));
}

void make_parent(const fs::path& path) {
  // A bare name such as `.env` has no folder to create. A folder that already exists is not an
  // error.
  if (!path.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw path_error(path.parent_path(), ec.value());
}

}  // namespace

Vars parse_env(std::string_view text) {
  // When a key appears twice, the later line wins.
  Vars vars;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    auto quoted = [](std::string_view v) {
      return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
    };
    // Quotes are checked first, so `"Blue # Team"` keeps its hash. In a bare value a comment needs
    // a space before the hash: `blue # note` gives `blue`, while `blue#2` stays whole.
    if (quoted(value)) {
      value = value.substr(1, value.size() - 2);
    } else {
      std::size_t hash = value.find(" #");
      if (hash != std::string_view::npos) value = trim(value.substr(0, hash));
      // A quoted value followed by a comment: "Blue Team" # note
      if (hash != std::string_view::npos && quoted(value)) value = value.substr(1, value.size() - 2);
    }
    vars[std::string(key)] = std::string(value);
  }
  // A value under an old name is copied to the current name unless the file has the current one
  // too, which then wins. The copies are gathered in a second map so that the loop does not add to
  // the map it walks.
  Vars current;
  for (const auto& [key, value] : vars) {
    auto now_name = tr_core::legacy::new_env_name(key);
    if (now_name && !vars.contains(*now_name)) current[*now_name] = value;
  }
  for (auto& [key, value] : current) vars[key] = std::move(value);
  return vars;
}

std::optional<std::string> line_key(std::string_view line) {
  // Has to find the same key as parse_env: `export TR_USER_ID=ann` and `TR_USER_ID = ann` both
  // give TR_USER_ID. If the two differed, write_env_locked would append a second line instead of
  // replacing the first.
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.starts_with("export ")) line.remove_prefix(7);
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(trim(line.substr(0, eq)));
}

std::string quote_value(std::string_view value) {
  value = trim(value);
  if (value.empty()) return {};
  // A space, a hash or a non-ASCII byte is not in this set and puts the value in quotes, so
  // parse_env cannot take part of it for a comment.
  constexpr std::string_view safe = "-_./:@+,=";
  bool bare = true;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              safe.find(c) != std::string_view::npos;
    if (!ok) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(value);
  // parse_env strips the outer pair and knows no escapes, so inner double quotes are left out:
  // `say "hi" now` is stored as `"say hi now"`.
  std::string out = "\"";
  for (char c : value)
    if (c != '"') out += c;
  out += '"';
  return out;
}

std::optional<std::string> lookup(const Vars& vars, std::string_view key) {
  auto it = vars.find(std::string(key));
  if (it == vars.end()) return std::nullopt;
  // Blank counts as absent, so a line `LLM_API_KEY=` has the same effect on from_vars as no line.
  std::string_view v = trim(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::string sanitize_id(std::string_view text) {
  text = trim(text);
  std::string out;
  // Steps by decoded character, so a multi-byte letter becomes one dash, not one per byte. "Blue
  // Team!" becomes "blue-team-" here and "blue-team" once the outer dashes are cut. Text with
  // nothing to keep, such as "***", gives an empty string, which callers have to handle.
  for (std::size_t i = 0; i < text.size();) {
    auto d = tr_core::unicode::decode(text, i);
    char32_t c = d.cp;
    if (c >= U'A' && c <= U'Z') c += 32;
    bool keep = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-';
    out += keep ? static_cast<char>(c) : '-';
    i += d.len;
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string file_id(std::string_view session_id) {
  std::string cleaned = sanitize_id(session_id);
  // An id that is already clean keeps its name. Otherwise 12 hex digits from the hash of the
  // uncleaned id are added, so "A b" and "a-b", which both clean to "a-b", get different names. If
  // cleaning leaves nothing, the digits stand alone.
  if (cleaned == session_id) return cleaned;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(session_id.data()), session_id.size());
  std::string hex;
  for (std::size_t i = 0; i < 6; ++i) hex += fmt::format("{:02x}", digest[i]);
  return cleaned.empty() ? hex : cleaned + "-" + hex;
}

Config Config::load(const tr_core::Home& where) {
  fs::path home = where.memory_dir;
  fs::path env_file = where.memory_env;
  Vars vars;
  if (auto text = read_text(env_file)) vars = parse_env(*text);
  // Later assignments win, so an environment variable overrides the file. One that is set but
  // empty also hides the file's value, since lookup then reports it as absent. Names or values
  // that are not valid UTF-8 are passed over, leaving the file's value in place.
  for (const auto& [name, value] : where.environment().all) {
    if (!tr_core::text::valid_utf8(name) || !tr_core::text::valid_utf8(value)) continue;
    vars[name] = value;
  }
  for (auto& [name, value] : tr_core::legacy::old_env(where.environment())) {
    if (!tr_core::text::valid_utf8(value)) continue;
    vars[name] = value;
  }
  Config c = from_vars(std::move(home), std::move(env_file), vars);
  // from_vars knows nothing of the Home, so a Config built by calling it directly has `app` at its
  // default.
  c.app = where;
  return c;
}

Config Config::from_vars(fs::path home, fs::path env_file, const Vars& vars) {
  Config c;
  c.home = std::move(home);
  c.env_file = std::move(env_file);
  // USER is consulted only when TR_USER_ID is absent or blank. A TR_USER_ID of "***" is present
  // but cleans to nothing, so the result is "me" and not the login name.
  if (auto v = lookup(vars, "TR_USER_ID")) {
    c.user_id = sanitize_id(*v);
  } else if (auto u = lookup(vars, "USER")) {
    c.user_id = sanitize_id(*u);
  }
  if (c.user_id.empty()) c.user_id = "me";
  if (auto v = lookup(vars, "TR_TEAM_ID")) {
    auto id = sanitize_id(*v);
    if (!id.empty()) c.team_id = std::move(id);
  }
  if (auto v = lookup(vars, "TR_MEMORY_WORKER_URL")) {
    std::string url = *v;
    while (!url.empty() && url.back() == '/') url.pop_back();
    c.worker_url = std::move(url);
  }
  c.token = lookup(vars, "TR_MEMORY_TOKEN");
  // A full URL takes precedence, and the port is then ignored. A port that does not parse or fit
  // 16 bits, such as 70000, falls back to 8000.
  if (auto v = lookup(vars, "GRAPHITI_MCP_URL")) {
    c.graph_url = *v;
  } else {
    std::uint16_t port = 8000;
    if (auto p = lookup(vars, "GRAPHITI_MCP_PORT"))
      if (auto n = parse_number<std::uint16_t>(*p, false)) port = *n;
    c.graph_url = fmt::format("http://127.0.0.1:{}/mcp", port);
  }
  if (auto v = lookup(vars, "LLM_PROVIDER")) c.llm.provider = tr_core::unicode::ascii_lower(*v);
  if (auto v = lookup(vars, "LLM_MODEL")) c.llm.model = *v;
  c.llm.api_key = lookup(vars, "LLM_API_KEY");
  c.llm.base_url = lookup(vars, "LLM_BASE_URL");
  if (auto v = lookup(vars, "TR_MEMORY_STACK")) c.stack = sanitize_id(*v);
  if (auto n = parse_duration_count(vars, "TR_MEMORY_NET_TIMEOUT_SECS")) c.net_timeout = std::chrono::seconds(*n);
  if (auto n = parse_duration_count(vars, "TR_MEMORY_LLM_TIMEOUT_SECS")) c.llm_timeout = std::chrono::seconds(*n);
  if (auto n = parse_duration_count(vars, "TR_MEMORY_RECALL_BUDGET_MS"))
    c.recall_budget = std::chrono::milliseconds(*n);
  // Minutes are stored as seconds, so the bound is checked before multiplying: 30 becomes 1800,
  // and a count whose product would overflow leaves the default.
  if (auto n = parse_duration_count(vars, "TR_MEMORY_RESEND_MINUTES"))
    if (*n <= std::numeric_limits<std::int64_t>::max() / 60) c.resend_after = std::chrono::seconds(*n * 60);
  // Unlike the durations above, this count may be negative.
  if (auto v = lookup(vars, "TR_MEMORY_SNAPSHOT_DAYS"))
    if (auto n = parse_number<std::int64_t>(*v, true)) c.snapshot_days = *n;
  c.features = features::Features::from_vars(vars);
  auto reuse = lookup(vars, "TR_RESEARCH_REUSE");
  c.research_reuse = research::ReuseMode::parse(reuse ? std::optional<std::string_view>(*reuse) : std::nullopt);
  return c;
}

void write_env(const fs::path& path, const Updates& updates) {
  // Checked before the lock is taken, because EnvLock creates the folder and the lock file; a
  // refused update leaves neither behind. A line break in a value would start another setting.
  for (const auto& [key, value] : updates)
    if (value.find_first_of("\r\n") != std::string::npos) tr_core::fail("`{}` must be one line", key);
  EnvLock lock(path);
  write_env_locked(path, updates);
}

void write_env_locked(const fs::path& path, const Updates& updates) {
  // Repeated here because features::save calls this function directly, without write_env.
  for (const auto& [key, value] : updates)
    if (value.find_first_of("\r\n") != std::string::npos) tr_core::fail("`{}` must be one line", key);

  std::string text = read_text(path).value_or(std::string());
  auto lines = split_lines(text);
  std::vector<std::optional<std::string>> keys;
  keys.reserve(lines.size());
  // keys[i] belongs to lines[i]; none marks a comment, a blank line or one without =, which is
  // copied as it stands.
  for (auto line : lines) keys.push_back(line_key(line));
  auto file_has = [&](std::string_view key) {
    for (const auto& k : keys)
      if (k && *k == key) return true;
    return false;
  };
  auto is_update_key = [&](std::string_view key) {
    for (const auto& u : updates)
      if (u.first == key) return true;
    return false;
  };

  std::vector<bool> used(updates.size(), false);
  std::vector<std::string> out;
  out.reserve(lines.size() + updates.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!keys[i]) {
      out.emplace_back(lines[i]);
      continue;
    }
    std::string key = *keys[i];
    // Handles a line under an old name whose current name is being updated. Say OLD is the old
    // name of NEW and the update is NEW=2: if the file also has a NEW line, the OLD line is
    // dropped; if not, it becomes NEW=2 in the same place.
    if (auto current = tr_core::legacy::new_env_name(key); current && is_update_key(*current)) {
      if (file_has(*current)) continue;  // the current-name line takes the update
      key = *current;
    }
    bool replaced = false;
    for (std::size_t u = 0; u < updates.size(); ++u) {
      if (used[u] || updates[u].first != key) continue;
      used[u] = true;
      out.push_back(updates[u].first + "=" + quote_value(updates[u].second));
      replaced = true;
      break;
    }
    if (!replaced) out.emplace_back(lines[i]);
  }
  // Keys the file did not have are appended in the order given.
  for (std::size_t u = 0; u < updates.size(); ++u)
    if (!used[u]) out.push_back(updates[u].first + "=" + quote_value(updates[u].second));

  std::string content;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) content += '\n';
    content += out[i];
  }
  // The result ends in one line feed, and earlier CRLF endings become LF. With no lines and no
  // updates the file holds a single line feed.
  content += '\n';
  replace_file_locked(path, content);
}

void replace_file_locked(const fs::path& path, std::string_view content) {
  make_parent(path);
  // `.env` becomes `.env.tmp`, since a leading dot does not start an extension. The temporary file
  // stays in the same folder because rename cannot cross file systems. Its name is fixed, so the
  // caller's lock is what keeps two writers from sharing it.
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  // Created owner-only from the start, so the secrets are never readable by others.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw path_error(tmp, errno);
  try {
    // The mode given to open applies only to a newly created file. A leftover temporary file keeps
    // its old mode, so access is narrowed before the first byte is written.
    tr_core::platform::owner_only(tmp);
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than asked for, so the loop continues from `done`, and a call
    // interrupted by a signal is repeated.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the cause is saved first.
      int err = errno;
      ::close(fd);
      throw path_error(tmp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // A delayed write error can surface at close; throwing here keeps the old settings file in
  // place.
  if (::close(fd) != 0) throw path_error(tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw path_error(path, errno);
}

EnvLock::EnvLock(const fs::path& env_file) {
  make_parent(env_file);
  // The lock sits on a separate file because rename puts a new file at the settings path, and a
  // lock on the old one would no longer exclude anybody. flock belongs to the open file, so a
  // second EnvLock for the same path blocks even within one thread: code that holds the lock must
  // call write_env_locked, not write_env.
  fs::path lock = env_file;
  lock += ".lock";
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw path_error(lock, errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The destructor does not run when the constructor throws, so the descriptor is closed here.
    int err = errno;
    ::close(fd_);
    throw path_error(lock, err);
  }
}

EnvLock::~EnvLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

void update_env_file(const fs::path& env_file, const Updates& updates) {
  // The whole batch is checked first, so one unknown key means nothing is written.
  for (const auto& [key, value] : updates) {
    bool known = false;
    for (auto k : TEAM_KEYS) known = known || k == key;
    if (!known) tr_core::fail("`{}` is not a team setting", key);
  }
  write_env(env_file, updates);
}

void save_setting(const fs::path& env_file, std::string_view name, std::string_view value) {
  for (const auto& s : SETTINGS) {
    if (s.name != name) continue;
    // The match is exact and case-sensitive: "haiku" is stored, "Haiku" is refused.
    for (auto v : s.values)
      if (v == value) return write_env(env_file, {{std::string(s.key), std::string(value)}});
    tr_core::fail("`{}` is not a value for {} ({})", value, name, fmt::join(s.values, ", "));
  }
  tr_core::fail("unknown memory setting `{}`", name);
}

nlohmann::json team_settings(const fs::path& env_file) {
  // Shows what the file holds and ignores the environment, so it can differ from Config::load.
  Vars vars;
  if (auto text = read_text(env_file)) vars = parse_env(*text);
  tr_core::json::Value out = tr_core::json::Value::object();
  for (auto key : TEAM_KEYS) {
    auto it = vars.find(std::string(key));
    bool secret = std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), key) != SECRET_KEYS.end();
    // The text of a secret never enters the result, only whether it is non-blank. Other keys
    // appear with their value, or an empty string when missing.
    if (secret) {
      bool set = it != vars.end() && !trim(it->second).empty();
      out[std::string(key)] = tr_core::json::Value{{"set", set}};
    } else {
      out[std::string(key)] = it == vars.end() ? std::string() : it->second;
    }
  }
  return out;
}

}  // namespace tr_memory::config
