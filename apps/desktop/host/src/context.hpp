#pragma once
// The application's fixed configuration: identity and the declared main window.
#include <optional>
#include <string>

#include "../shell/shell.h"

namespace tr_desktop_lib {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Tallowreach";
  std::string url = "tallowreach://app/index.html";
  int width = 1100, height = 760;
  int min_width = 360, min_height = 480;
  bool visible = false;  // created hidden; the host shows it
  // Sent with every HTML file of the page.
  std::string csp =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
      "http://ipc.localhost";
};

struct Context {
  std::string product_name = "Tallowreach";
  std::string version = "0.1.4";
  std::string identifier = "com.tallowreach.desktop";
  WindowConfig window;
};

// Builds the context on a thread of its own with an 8 MiB stack. Prints the
// reason and gives nothing when that fails.
std::optional<Context> build_context_on_thread();

// The main window's settings in the window shell's terms; points into the context.
TrWindowConfig to_shell_window(const Context& context);

}  // namespace tr_desktop_lib
