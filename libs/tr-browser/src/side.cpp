// Selenium IDE projects.
#include "tr_browser/side.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <system_error>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/regular_file.hpp"
#include "tr_core/base/text.hpp"

namespace tr_browser::side {

namespace {

// Fills the whole array or fails: a short read continues after the bytes already received, and an
// interrupted call is repeated.
void side_random_bytes(std::array<unsigned char, 16>& bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      tr_core::fail("no random source: {}", tr_core::os_error(errno));
    }
    got += static_cast<std::size_t>(n);
  }
}

// Each alternative target is written as a two-element array, [locator, label], the shape that
// decode() reads back into a pair.
void side_write_command(tr_core::json::Writer& w, const SideCommand& c) {
  w.begin_object().field("id", c.id).field("comment", c.comment).field("command", c.command).field("target", c.target);
  w.key("targets").begin_array();
  for (const auto& [locator, label] : c.targets) w.begin_array().value(locator).value(label).end_array();
  w.end_array().field("value", c.value).end_object();
}

// Declared ahead because its definition comes after uuid(), which it calls.
std::string side_read_id(tr_core::json::Fields& f);

}  // namespace

std::string uuid() {
  std::array<unsigned char, 16> b{};
  side_random_bytes(b);
  // These two lines mark a random (version 4) UUID: the high half of byte 6 becomes 4, so 0xAB
  // turns into 0x4B, and the top two bits of byte 8 become 10, so 0xFF turns into 0xBF. The other
  // 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0fU) | 0x40U);
  b[8] = static_cast<unsigned char>((b[8] & 0x3fU) | 0x80U);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// The comment and the alternative targets keep their defaults; only the id is generated.
SideCommand SideCommand::make(std::string command, std::string target, std::string value) {
  SideCommand c;
  c.id = uuid();
  c.command = std::move(command);
  c.target = std::move(target);
  c.value = std::move(value);
  return c;
}

// Builds the smallest complete project: one test, and one suite that refers to it by id.
SideProject SideProject::single(std::string name, std::string url, std::vector<SideCommand> commands) {
  SideTest test;
  test.id = uuid();
  // Copied here because the project takes the same name by move further down.
  test.name = name;
  test.commands = std::move(commands);
  SideSuite suite;
  suite.id = uuid();
  suite.name = "Default Suite";
  // The id has to be copied into the suite before the test is moved into the project, or the suite
  // would refer to a moved-from string.
  suite.tests.push_back(test.id);
  SideProject p;
  p.id = uuid();
  p.name = std::move(name);
  // A copy again: the original url is moved into the urls list at the end.
  p.url = url;
  p.tests.push_back(std::move(test));
  p.suites.push_back(std::move(suite));
  p.urls.push_back(std::move(url));
  return p;
}

namespace {

// A record's id, a fresh one when the key is absent.
std::string side_read_id(tr_core::json::Fields& f) {
  // Only a missing key leads to a new id. One that is present is kept as read, so the suites'
  // references to tests still match.
  std::optional<tr_core::json::Node> n = f.maybe_node("id");
  if (!n) return uuid();
  std::string id;
  decode(*n, id);
  return id;
}

}  // namespace

void decode(const tr_core::json::Node& node, SideCommand& out) {
  tr_core::json::Fields f(node, "SideCommand", {"id", "comment", "command", "target", "targets", "value"});
  // Unlike tests, suites and projects, a command without an id gets an empty one, not a fresh
  // UUID.
  out.id = f.with_default<std::string>("id", {});
  out.comment = f.with_default<std::string>("comment", {});
  out.command = f.with_default<std::string>("command", {});
  out.target = f.with_default<std::string>("target", {});
  out.targets = f.with_default<std::vector<std::pair<std::string, std::string>>>("targets", {});
  out.value = f.with_default<std::string>("value", {});
}

void decode(const tr_core::json::Node& node, SideTest& out) {
  tr_core::json::Fields f(node, "SideTest", {"id", "name", "commands"});
  out.id = side_read_id(f);
  out.name = f.with_default<std::string>("name", {});
  out.commands = f.with_default<std::vector<SideCommand>>("commands", {});
}

void decode(const tr_core::json::Node& node, SideSuite& out) {
  tr_core::json::Fields f(node, "SideSuite", {"id", "name", "persistSession", "parallel", "timeout", "tests"});
  out.id = side_read_id(f);
  out.name = f.with_default<std::string>("name", {});
  out.persistSession = f.with_default<bool>("persistSession", false);
  out.parallel = f.with_default<bool>("parallel", false);
  out.timeout = f.with_default<std::uint64_t>("timeout", 300);
  // These are test ids, not names; they aren't checked against the project's tests here.
  out.tests = f.with_default<std::vector<std::string>>("tests", {});
}

void decode(const tr_core::json::Node& node, SideProject& out) {
  tr_core::json::Fields f(node, "SideProject", {"id", "version", "name", "url", "tests", "suites", "urls", "plugins"});
  out.id = side_read_id(f);
  out.version = f.with_default<std::string>("version", "2.0");
  out.name = f.with_default<std::string>("name", {});
  out.url = f.with_default<std::string>("url", {});
  out.tests = f.with_default<std::vector<SideTest>>("tests", {});
  out.suites = f.with_default<std::vector<SideSuite>>("suites", {});
  out.urls = f.with_default<std::vector<std::string>>("urls", {});
  // Plugin entries stay raw JSON values, so to_text() can write them back without knowing their
  // structure.
  out.plugins = f.with_default<std::vector<tr_core::json::Value>>("plugins", {});
}

SideProject parse(std::string_view text) { return tr_core::json::read_text<SideProject>(text); }

// Each container opened here must be closed in the same chain or after its loop. A field added to
// a type has to be added both here and in its decode(), or it is lost when a project is loaded and
// saved.
std::string to_text(const SideProject& p) {
  tr_core::json::Writer w(tr_core::json::Layout::pretty);
  w.begin_object().field("id", p.id).field("version", p.version).field("name", p.name).field("url", p.url);
  w.key("tests").begin_array();
  for (const auto& t : p.tests) {
    w.begin_object().field("id", t.id).field("name", t.name).key("commands").begin_array();
    for (const auto& c : t.commands) side_write_command(w, c);
    w.end_array().end_object();
  }
  w.end_array().key("suites").begin_array();
  for (const auto& s : p.suites) {
    // The macro is given only member names, so these have to stay equal to the keys that decode()
    // reads.
    TR_JSON_FIELDS(w.begin_object(), s, id, name, persistSession, parallel, timeout, tests).end_object();
  }
  w.end_array().field("urls", p.urls).key("plugins").begin_array();
  for (const auto& v : p.plugins) w.value(v);
  w.end_array().end_object();
  return w.take();
}

SideProject SideProject::load(const std::filesystem::path& path) {
  const std::string text = tr_core::read_regular_file(path, kMaxFileBytes);
  // Checked before parsing, so that a wrong encoding is reported as such and not as an invalid
  // project.
  if (!tr_core::text::valid_utf8(text))
    throw tr_core::Error(fmt::format("reading {}", path.string()), {"stream did not contain valid UTF-8"});
  // Only parsing errors get the "not a valid .side file" message; errors from reading the file
  // leave as they are.
  try {
    return parse(text);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap(fmt::format("{} is not a valid .side file", path.string()), e);
  }
}

void SideProject::save(const std::filesystem::path& path) const {
  // A bare name such as demo.side has no parent, and there is nothing to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw tr_core::Error(tr_core::Error::Kind::io, tr_core::os_error(ec.value()));
  }
  // The text is complete before open() truncates the file, so a failure while building it leaves
  // an existing project untouched.
  std::string bytes = to_text(*this);
  bytes += '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw tr_core::Error(fmt::format("writing {}", path.string()), {tr_core::os_error(errno)});
  int err = tr_core::platform::write_all(fd, bytes);
  // The close comes first in the condition so that it runs even after a failed write; its errno is
  // used only when the write went well, which keeps the earlier error.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw tr_core::Error(fmt::format("writing {}", path.string()), {tr_core::os_error(err)});
}

}  // namespace tr_browser::side
