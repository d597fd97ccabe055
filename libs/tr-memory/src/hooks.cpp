/*
 * Decodes a hook's JSON into a HookInput, from text or from a parsed value, and appends
 * time-stamped lines to memory.log in the memory home. Both decoding entries rely on the same
 * decode function, and errors are logged through the plain log call.
 */
#include "tr_memory/hooks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "tr_core/base/json.hpp"
#include "tr_core/base/time.hpp"

namespace tr_memory::hooks {

namespace json = tr_core::json;

void decode(const json::Node& n, HookInput& h) {
  using Text = std::optional<std::string>;
  json::Fields f(n, "HookInput", {"session_id", "transcript_path", "cwd", "prompt", "source"});
  // A missing id becomes an empty string, which the handlers treat as no session; the other fields
  // become none.
  h.session_id = f.with_default<std::string>("session_id", std::string());
  h.transcript_path = f.with_default<Text>("transcript_path", std::nullopt);
  h.cwd = f.with_default<Text>("cwd", std::nullopt);
  h.prompt = f.with_default<Text>("prompt", std::nullopt);
  h.source = f.with_default<Text>("source", std::nullopt);
}

HookInput HookInput::from_text(std::string_view text) { return json::read_text<HookInput>(text); }

HookInput HookInput::from_value(const nlohmann::json& value) { return json::read_value<HookInput>(value); }

void log(const config::Config& settings, std::string_view message) {
  // Ignored on purpose: if the folder is missing, the open below fails and the line is dropped.
  std::error_code ec;
  std::filesystem::create_directories(settings.home, ec);
  std::string line = tr_core::time::format_whole_seconds(tr_core::time::now());
  line += ' ';
  line += message;
  line += '\n';
  // O_APPEND puts each write at the current end of the file, so processes do not overwrite each
  // other's lines.
  int fd = ::open((settings.home / "memory.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write call per line, so lines of processes logging at once stay whole.
  std::size_t done = 0;
  // Goes round again only after a short write; an error drops the rest of the line.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void log_error(const config::Config& settings, std::string_view step, const tr_core::Error& error) {
  log(settings, std::string(step) + ": " + error.chain());
}

}  // namespace tr_memory::hooks
