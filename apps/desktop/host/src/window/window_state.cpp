#include "window/window_state.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"

namespace tr_desktop_lib::window_state {

namespace fs = std::filesystem;
using tr_core::json::Value;

namespace {

std::optional<Value> read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto value = tr_core::json::try_parse(text.str());
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

bool read_int(const Value& entry, const char* key, int& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;  // keeps the default
  if (!it->is_number_integer()) return false;
  auto v = it->get<long long>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

bool read_bool(const Value& entry, const char* key, bool& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

std::optional<State> load(const fs::path& file, const std::string& label) {
  auto all = read(file);
  if (!all) return std::nullopt;
  auto it = all->find(label);
  if (it == all->end() || !it->is_object()) return std::nullopt;
  State s;
  const Value& e = *it;
  if (!read_int(e, "x", s.x) || !read_int(e, "y", s.y) || !read_int(e, "width", s.width) ||
      !read_int(e, "height", s.height) || !read_bool(e, "maximized", s.maximized) ||
      !read_bool(e, "visible", s.visible) || !read_bool(e, "decorated", s.decorated) ||
      !read_bool(e, "fullscreen", s.fullscreen))
    return std::nullopt;
  if (s.width <= 0 || s.height <= 0) return std::nullopt;
  return s;
}

void save(const fs::path& file, const std::string& label, const State& state) {
  Value all = read(file).value_or(Value::object());
  all[label] = TR_JSON_MEMBERS(Value, state, decorated, fullscreen, height, maximized, visible, width, x, y);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  fs::path temp = file;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << tr_core::json::write(all);
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("couldn't write {}", temp.string()));
    }
  }
  fs::rename(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("couldn't write {}: {}", file.string(), ec.message()));
  }
}

void restore(const TrShell& shell, const fs::path& file, const std::string& label, bool background) {
  std::optional<State> saved;
  if (!file.empty()) saved = load(file, label);
  if (saved) {
    TrWindowState s{saved->x,         saved->y,       saved->width,     saved->height,
                    saved->maximized, saved->visible, saved->decorated, saved->fullscreen};
    shell.restore_window_state(&s);
  }
  if (!background && (!saved || saved->visible)) shell.show_main();
}

void save_from(const TrShell& shell, const fs::path& file, const std::string& label) {
  if (file.empty()) return;
  TrWindowState s{};
  shell.window_state(&s);
  try {
    save(file, label,
         State{s.x, s.y, s.width, s.height, s.maximized != 0, s.visible != 0, s.decorated != 0, s.fullscreen != 0});
  } catch (const std::exception& e) {
    std::cerr << "couldn't save the window state: " << tr_core::Error::from(e).chain() << "\n";
  }
}

}  // namespace tr_desktop_lib::window_state
