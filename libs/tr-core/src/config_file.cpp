// config.toml: loading the settings and rewriting the relay keys.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/config.hpp"

namespace tr_core::config {

namespace {

// The file's text, or none when it does not exist. Throws the bare cause otherwise.
std::optional<std::string> read_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist gives none; a refused or otherwise failed open is an error,
    // so it is not mistaken for empty settings.
    if (errno == ENOENT) return std::nullopt;
    throw Error(os_error(errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may change errno.
      int err = errno;
      ::close(fd);
      throw Error(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, because a character may be split between two reads.
  if (!text::valid_utf8(out)) throw Error("the file is not valid UTF-8");
  return out;
}

std::optional<std::string> read_config(const fs::path& path) {
  try {
    return read_text(path);
  } catch (const Error& e) {
    throw e.context(fmt::format("reading {}", path.string()));
  }
}

std::string where(const toml::source_region& src) {
  return fmt::format("line {}, column {}", src.begin.line, src.begin.column);
}

// Words the value found for an error message. Strings go through JSON quoting, so line breaks and
// quotes in them appear escaped.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string {}", nlohmann::json(node.as_string()->get()).dump());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    // Dates, times and date-times are what is left of the values a document can hold.
    default:
      return "date or time";
  }
}

// A failure of the TOML reader: the message with the place in the file.
[[noreturn]] void bad_value(const toml::node& node, std::string_view key, std::string_view what) {
  // Always throws; being marked noreturn, it lets callers use the value after the check without an
  // else branch.
  throw Error(fmt::format("{} for key `{}` at {}", what, key, where(node.source())));
}

[[noreturn]] void wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
  bad_value(node, key, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// Reads the entries of one section that the program knows; others are skipped.
class Section {
 public:
  // A missing section leaves table_ null, and each read then gives none, just like a missing key.
  // A value of that name that is no table is an error.
  Section(const toml::table& root, std::string_view name) : name_(name) {
    if (const toml::node* n = root.get(name)) {
      table_ = n->as_table();
      if (table_ == nullptr) wrong_type(*n, name, "a table");
    }
  }

  std::optional<std::string> string(std::string_view key) const {
    const toml::node* n = get(key);
    if (n == nullptr) return std::nullopt;
    if (!n->is_string()) wrong_type(*n, path(key), "a string");
    return n->as_string()->get();
  }

  std::optional<bool> boolean(std::string_view key) const {
    const toml::node* n = get(key);
    if (n == nullptr) return std::nullopt;
    if (!n->is_boolean()) wrong_type(*n, path(key), "a boolean");
    return n->as_boolean()->get();
  }

  std::optional<std::uint64_t> count(std::string_view key) const {
    const toml::node* n = get(key);
    if (n == nullptr) return std::nullopt;
    if (!n->is_integer()) wrong_type(*n, path(key), "a non-negative integer");
    std::int64_t v = n->as_integer()->get();
    // TOML integers are signed 64-bit numbers, so once negatives are refused the cast below loses
    // nothing.
    if (v < 0) bad_value(*n, path(key), fmt::format("invalid value: integer `{}`, expected a non-negative integer", v));
    return static_cast<std::uint64_t>(v);
  }

  // A missing key gives none, while [] gives an empty list, which parse_config then puts in place
  // of the default. One item that is no string rejects the whole list.
  std::optional<std::vector<std::string>> strings(std::string_view key) const {
    const toml::node* n = get(key);
    if (n == nullptr) return std::nullopt;
    const toml::array* arr = n->as_array();
    if (arr == nullptr) wrong_type(*n, path(key), "an array of strings");
    std::vector<std::string> out;
    for (const toml::node& item : *arr) {
      if (!item.is_string()) wrong_type(item, path(key), "a string");
      out.push_back(item.as_string()->get());
    }
    return out;
  }

  const toml::node* get(std::string_view key) const { return table_ ? table_->get(key) : nullptr; }
  std::string path(std::string_view key) const { return fmt::format("{}.{}", name_, key); }

 private:
  // Only a view: the name must outlive the section. parse_config passes string literals.
  std::string_view name_;
  const toml::table* table_ = nullptr;
};

// Converts recursively, so nested tables and arrays keep their shape.
nlohmann::json to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [k, v] : *node.as_table()) obj[std::string(k.str())] = to_json(v);
      return obj;
    }
    case toml::node_type::array: {
      nlohmann::json arr = nlohmann::json::array();
      for (const toml::node& v : *node.as_array()) arr.push_back(to_json(v));
      return arr;
    }
    case toml::node_type::string:
      return node.as_string()->get();
    case toml::node_type::integer:
      return node.as_integer()->get();
    case toml::node_type::floating_point: {
      double d = node.as_floating_point()->get();
      // JSON has no infinity or NaN, so these become null.
      return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
    }
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    default: {
      // Dates and times become their TOML text.
      std::ostringstream os;
      // visit calls the lambda with the node's concrete type, so one line prints dates, times and
      // date-times alike.
      node.visit([&](const auto& v) { os << v; });
      return os.str();
    }
  }
}

LlmMode parse_mode(const toml::node& node) {
  if (!node.is_string()) wrong_type(node, "llm.mode", "one of `hybrid`, `local`, `claude`");
  // The match is exact, including case: "Local" is refused and not taken for local.
  const std::string& word = node.as_string()->get();
  if (word == "hybrid") return LlmMode::hybrid;
  if (word == "local") return LlmMode::local;
  if (word == "claude") return LlmMode::claude;
  bad_value(
      node, "llm.mode",
      fmt::format("unknown variant {}, expected one of `hybrid`, `local`, `claude`", nlohmann::json(word).dump()));
}

// "https://" and a host with an optional port; nothing that could end a header
// value or a policy directive.
bool https_origin(std::string_view v) {
  constexpr std::string_view scheme = "https://";
  if (v.substr(0, scheme.size()) != scheme) return false;
  std::string_view host = v.substr(scheme.size());
  // A colon right after the scheme would be a port without a host.
  if (host.empty() || host.front() == ':') return false;
  for (char c : host) {
    // The list has no slash, blank, quote, comma or semicolon, so a path or even a single closing
    // slash is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// An https address with a host, or an http one whose host is this computer's
// loopback; no blanks or control characters anywhere.
bool update_address(std::string_view v) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
  // count as control characters.
  for (char c : v)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  auto rest_after = [&](std::string_view scheme) {
    return v.substr(0, scheme.size()) == scheme ? std::optional(v.substr(scheme.size())) : std::nullopt;
  };
  // For https only the first character of the rest is checked, so that a host is there; a path may
  // follow.
  if (auto rest = rest_after("https://")) return !rest->empty() && rest->front() != '/' && rest->front() != ':';
  auto rest = rest_after("http://");
  if (!rest) return false;
  // Everything up to the first slash; without a slash, find gives npos and substr takes the whole
  // rest.
  std::string_view authority = rest->substr(0, rest->find('/'));
  std::optional<std::string_view> after_host;
  // This is only a prefix match, so what follows the host decides below: "localhost.example"
  // leaves ".example", which does not begin with a colon and is refused.
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"})
    if (authority.substr(0, host.size()) == host) after_host = authority.substr(host.size());
  if (!after_host) return false;
  std::string_view port = *after_host;
  if (port.empty()) return true;
  if (port.front() != ':' || port.size() == 1) return false;
  // The test above has already refused a lone colon; only digits may follow it.
  return port.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// Starts from the defaults of Config and overwrites only what the file sets. The first wrong value
// throws, so no half-read Config is returned.
Config parse_config(const toml::table& root) {
  Config cfg;

  Section llm(root, "llm");
  if (const toml::node* n = llm.get("mode")) cfg.llm.mode = parse_mode(*n);
  if (auto v = llm.string("ollama_host")) cfg.llm.ollama_host = std::move(*v);
  if (auto v = llm.string("local_model")) cfg.llm.local_model = std::move(*v);
  if (auto v = llm.string("claude_model")) cfg.llm.claude_model = std::move(*v);
  if (auto v = llm.string("claude_fast_model")) cfg.llm.claude_fast_model = std::move(*v);

  Section test(root, "test");
  // Assigned directly, so a missing key leaves it unset; the settings read with an if keep their
  // default instead.
  cfg.test.webdriver_url = test.string("webdriver_url");
  if (auto v = test.string("browser")) cfg.test.browser = std::move(*v);
  // Takes a TOML value of any type and keeps it as JSON text.
  if (const toml::node* n = test.get("capabilities")) cfg.test.capabilities = to_json(*n).dump();
  if (auto v = test.count("timeout_secs")) cfg.test.timeout_secs = *v;
  cfg.test.remote_timeout_secs = test.count("remote_timeout_secs");
  if (auto v = test.string("driver_index_url")) cfg.test.driver_index_url = std::move(*v);

  Section sync(root, "sync");
  cfg.sync.device_name = sync.string("device_name");
  if (auto v = sync.boolean("relay")) cfg.sync.relay = *v;
  if (auto v = sync.strings("relay_urls")) cfg.sync.relay_urls = std::move(*v);
  cfg.sync.relay_token_setting = sync.string("relay_token");
  if (auto v = sync.string("relay_ca_file")) cfg.sync.relay_ca_file = fs::path(*v);

  Section telemetry(root, "telemetry");
  if (auto v = telemetry.string("endpoint")) {
    // An https origin, or an http one on this computer's loopback (for a local service).
    const bool loopback = v->starts_with("http://") && update_address(*v) && v->find('/', 7) == std::string::npos;
    // The search from 7 begins just after the http scheme, which is seven characters long. A
    // loopback address with any slash after the host fails here, though update_address alone would
    // take it.
    if (!https_origin(*v) && !loopback)
      bad_value(*telemetry.get("endpoint"), telemetry.path("endpoint"),
                fmt::format("invalid value: string {}, expected an https origin such as \"https://host:port\" (or "
                            "http on 127.0.0.1, [::1] or localhost)",
                            nlohmann::json(*v).dump()));
    cfg.telemetry.endpoint = std::move(*v);
  }
  if (auto v = telemetry.boolean("enabled")) cfg.telemetry.enabled = *v;

  Section updater(root, "updater");
  if (auto v = updater.string("endpoint")) {
    // Unlike the telemetry endpoint, this one may carry a path.
    if (!update_address(*v))
      bad_value(
          *updater.get("endpoint"), updater.path("endpoint"),
          fmt::format("invalid value: string {}, expected an https URL (or http on 127.0.0.1, [::1] or localhost)",
                      nlohmann::json(*v).dump()));
    cfg.updater.endpoint = std::move(*v);
  }
  cfg.updater.pubkey = updater.string("pubkey");
  return cfg;
}

toml::table parse_document(const std::string& content, const fs::path& path) {
  try {
    // The path given here only labels the source; the text has already been read.
    return toml::parse(content, path.string());
  } catch (const toml::parse_error& e) {
    throw Error(fmt::format("{} at {}", e.description(), where(e.source())))
        .context(fmt::format("parsing {}", path.string()));
  }
}

// An unsigned decimal integer with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With v at 1844674407370955161, a digit 5 gives
    // exactly the 64-bit maximum and passes; for a digit 6 the limit falls to 1844674407370955160
    // and the number is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Writes the text to a new owner-only file beside `path` and moves it over `path`.
void replace_file(const fs::path& path, const std::string& content) {
  // In the same folder, so that the rename stays on one file system. mkostemp replaces the six X
  // characters in place, and tmpl then names the real file for the later steps.
  std::string tmpl = (path.parent_path() / ".config.toml.XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw Error(os_error(errno)).context(fmt::format("writing {}", path.string()));
  // Closes and deletes the temporary file, then throws. Callers build the Error first, so errno is
  // read before close or unlink can change it.
  auto give_up = [&](const Error& e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw e;
  };
  // The mode is set before any text is written, since the text may hold the relay token.
  if (::fchmod(fd, 0600) != 0) give_up(Error(os_error(errno)).context(fmt::format("writing {}", path.string())));
  if (const int err = platform::write_all(fd, content))
    give_up(Error(os_error(err)).context(fmt::format("writing {}", path.string())));
  // The bytes must reach the disk before the rename; otherwise a crash could leave config.toml
  // under its name with incomplete content.
  if (::fsync(fd) != 0) give_up(Error(os_error(errno)).context(fmt::format("writing {}", path.string())));
  // give_up is not used from here on, because the descriptor must not be closed a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw Error(os_error(err)).context(fmt::format("writing {}", path.string()));
  }
  // Readers find either the old file or the complete new one. A link at path is itself replaced.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw Error(os_error(err)).context(fmt::format("writing {}", path.string()));
  }
}

}  // namespace

std::string_view to_string(LlmMode mode) {
  switch (mode) {
    case LlmMode::hybrid:
      return "hybrid";
    case LlmMode::local:
      return "local";
    case LlmMode::claude:
      return "claude";
  }
  return "hybrid";
}

std::chrono::seconds TestConfig::remote_timeout() const {
  std::optional<std::uint64_t> secs;
  // The variable goes before the setting in the file. If it is empty, not UTF-8 or not a plain
  // number, the setting counts, and after that 120 seconds.
  if (auto env = tr_core::Environment::nonempty(remote_timeout_variable); env && text::valid_utf8(*env))
    secs = parse_u64(text::trim_unicode(*env));
  if (!secs) secs = remote_timeout_secs;
  std::uint64_t v = secs.value_or(120);
  // Zero is raised to one second, whichever source it came from.
  if (v == 0) v = 1;
  // Keep the count representable in std::chrono::seconds.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(v > max ? max : v));
}

std::optional<std::string> SyncConfig::relay_token() const {
  // The variable wins over the file. An empty value counts as no token in both places; blanks
  // around a token are kept.
  if (auto env = tr_core::Environment::nonempty(relay_token_variable); env && text::valid_utf8(*env)) return env;
  if (relay_token_setting && !relay_token_setting->empty()) return relay_token_setting;
  return std::nullopt;
}

Config Config::load(const Home& home) {
  const fs::path path = home.config_file();
  auto content = read_config(path);
  Config cfg;
  // A missing file is no error: the defaults stay, and the variables below still apply.
  if (content) {
    toml::table root = parse_document(*content, path);
    try {
      // parse_document names the path in its own errors, parse_config does not, so only this call
      // is wrapped.
      cfg = parse_config(root);
    } catch (const Error& e) {
      throw e.context(fmt::format("parsing {}", path.string()));
    }
  }
  const Environment& env = home.environment();
  // The variables are only stored here; remote_timeout() and relay_token() weigh them against the
  // file's settings when asked.
  cfg.test.remote_timeout_variable = env.remote_timeout_secs;
  cfg.sync.relay_token_variable = env.relay_token;
  if (content) cfg.telemetry.do_not_track = Environment::nonempty(env.do_not_track).value_or("0") != "0";
  return cfg;
}

namespace {

// The [name] table of the document, made when missing.
toml::table& table_in(toml::table& doc, const char* name) {
  toml::node* node = doc.get(name);
  // The reference returned points into doc, so it is good only while doc lives and keeps this
  // entry.
  if (node == nullptr) node = &doc.insert_or_assign(name, toml::table{}).first->second;
  toml::table* table = node->as_table();
  if (table == nullptr) fail("[{}] in config.toml is not a table", name);
  return *table;
}

// Writes the document whole as config.toml, owner only.
fs::path write_document(const fs::path& path, const toml::table& doc) {
  std::ostringstream os;
  // The text is made anew from the parsed tables, so comments in the former file are not carried
  // over. Without the indentation flag, nested tables start at the left margin.
  os << toml::toml_formatter(doc, toml::toml_formatter::default_flags & ~toml::format_flags::indentation);
  std::string out = os.str();
  if (!out.empty() && out.back() != '\n') out += '\n';

  if (!path.has_parent_path()) fail("no config folder");
  std::error_code ec;
  // Folders that already exist are no error here.
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error(fmt::format("creating {}", path.parent_path().string()), {ec.message()});
  replace_file(path, out);
  return path;
}

}  // namespace

fs::path set_relay(const Home& home, const std::vector<std::string>& urls, const std::optional<std::string>& token,
                   const std::optional<fs::path>& ca_file) {
  const fs::path path = home.config_file();
  // A missing file starts as an empty document. Only the syntax is checked, not the settings, so a
  // wrong value elsewhere does not stop the change; unknown keys are written back as well.
  toml::table doc = parse_document(read_config(path).value_or(""), path);
  toml::table& sync = table_in(doc, "sync");
  // All three go first, so that a token or CA file of the former relay is never left beside new
  // addresses.
  sync.erase("relay_urls");
  sync.erase("relay_token");
  sync.erase("relay_ca_file");
  // An empty list only removes the three keys; the "relay" switch keeps the value it had.
  if (!urls.empty()) {
    sync.insert_or_assign("relay", true);
    toml::array list;
    for (const auto& url : urls) list.push_back(url);
    sync.insert_or_assign("relay_urls", std::move(list));
    if (token && !token->empty()) sync.insert_or_assign("relay_token", *token);
    // TOML text must be UTF-8, which a path's bytes need not be; bytes that do not fit are
    // replaced, and the stored path then differs from the real one.
    if (ca_file) sync.insert_or_assign("relay_ca_file", text::lossy_utf8(ca_file->native()));
  }
  return write_document(path, doc);
}

fs::path set_telemetry_enabled(const Home& home, bool enabled) {
  const fs::path path = home.config_file();
  toml::table doc = parse_document(read_config(path).value_or(""), path);
  // Changes this one key; the other telemetry settings are written back with their values
  // unchanged.
  table_in(doc, "telemetry").insert_or_assign("enabled", enabled);
  return write_document(path, doc);
}

}  // namespace tr_core::config
