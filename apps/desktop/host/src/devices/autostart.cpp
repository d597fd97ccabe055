/*
 * Builds a desktop entry for one executable and installs it in, or removes it from, the user's
 * autostart folder. Text flows from exec_argument through entry_text to enable, which writes it
 * beside the target and renames it into place. The file itself is the only state, so is_enabled
 * and disable go by what is on disk at that moment.
 */
#include "devices/autostart.hpp"

#include <fmt/format.h>

#include <fstream>

#include "tr_core/base/error.hpp"
#include "window/context.hpp"

namespace tr_desktop_lib::autostart {

namespace fs = std::filesystem;

fs::path entry_file(const tr_core::UserFolders& user) {
  if (user.config.empty()) return {};
  return user.config / "autostart" / (std::string(kIdentity) + ".desktop");
}

std::string exec_argument(std::string_view argument) {
  // The argument is quoted whole; inside the quotes ", `, $ and \ take a
  // backslash, and the entry's string escapes then double every backslash.
  std::string out = "\"";
  // For example, /opt/a$b comes out as "/opt/a\\$b": the entry's string unescaping leaves \$, and
  // the Exec unquoting then leaves $. One backslash needs four for the same two passes.
  for (char c : argument) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";  // a field code otherwise
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string entry_text(const fs::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Tallowreach\n"
      "Exec={} --background\n"
      "Terminal=false\n"
      "StartupNotify=false\n",
      exec_argument(executable.string()));
}

void enable(const fs::path& entry, const fs::path& executable) {
  if (!executable.is_absolute())
    throw tr_core::Error(fmt::format("the executable's path {} is not absolute", executable.string()));
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) throw tr_core::Error(fmt::format("couldn't create {}: {}", entry.parent_path().string(), ec.message()));
  fs::path temp = entry;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << entry_text(executable);
    // Closing flushes the buffer, so a full disk shows in the stream state tested next.
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      throw tr_core::Error(fmt::format("couldn't write {}", temp.string()));
    }
  }
  // The temporary file is in the same folder, so the rename swaps the entry in one step and a
  // reader never meets half a file.
  fs::rename(temp, entry, ec);
  if (ec) {
    // A separate code keeps the rename's error in ec for the message below.
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw tr_core::Error(fmt::format("couldn't write {}: {}", entry.string(), ec.message()));
  }
}

void disable(const fs::path& entry) {
  std::error_code ec;
  fs::remove(entry, ec);
  if (ec) throw tr_core::Error(fmt::format("couldn't remove {}: {}", entry.string(), ec.message()));
}

bool is_enabled(const fs::path& entry) {
  std::error_code ec;
  return fs::is_regular_file(entry, ec);
}

}  // namespace tr_desktop_lib::autostart
