// The log of the memory's own summary calls, "usage.jsonl".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "tr_core/base/json.hpp"
#include "tr_core/base/time.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/tokens.hpp"

namespace tr_memory::tokens {

void log_summary_usage(const config::Config& settings, std::string_view mode, const nlohmann::json& usage) {
  try {
    const nlohmann::json line = {
        {"at", tr_core::time::format_whole_seconds(tr_core::time::now())}, {"mode", mode}, {"usage", usage}};
    const std::string text = tr_core::json::write(line) + "\n";
    std::error_code ec;
    std::filesystem::create_directories(settings.home, ec);
    const int fd = ::open((settings.home / "usage.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // Appended whole, so the lines of processes logging at once stay apart.
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  } catch (const std::exception&) {
    // Logging never disturbs the summary.
  }
}

}  // namespace tr_memory::tokens
