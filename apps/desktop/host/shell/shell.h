#pragma once
// The window shell: the only part of the desktop that links GTK and WebKitGTK.
// It is built as the module "tallowreach-desktop.so" beside the executable,
// which loads it only when it starts as the desktop, so the command-line tool
// never maps the toolkit. Plain C types only: both sides are built separately.
#include <stddef.h>

extern "C" {

#define TR_SHELL_ABI 1

// What the host gives the shell.
struct TrShellHost {
  void* ctx;
  // Called once on the main thread when the event loop has started, before
  // any other event is handled.
  void (*setup)(void* ctx);
  // The page file at the path (without the leading "/"): nonzero when found,
  // with its bytes and media type, which stay valid for the process.
  int (*page_file)(void* ctx, const char* path, const char** data, size_t* size, const char** mime);
};

// The declared main window: created hidden, shown by the host.
struct TrWindowConfig {
  const char* label;
  const char* title;
  const char* url;  // the page, served from the program's own scheme
  int width, height;
  int min_width, min_height;
};

struct TrShell {
  int abi;  // TR_SHELL_ABI
  // Opens the display and creates the main window, hidden, with its page.
  // Returns 0, or nonzero with a message in err.
  int (*build)(const TrShellHost* host, const TrWindowConfig* window, char* err, size_t err_size);
  // Runs the event loop on the calling (main) thread until quit.
  void (*run)(void);
  // Shows, un-minimises and focuses the main window. Any thread.
  void (*show_main)(void);
  // Ends the event loop. Any thread.
  void (*quit)(void);
  // Dispatches a host-to-page event: its name and its payload as JSON text.
  // Any thread.
  void (*emit)(const char* name, const char* json);
};

// The module's one exported symbol.
const TrShell* tr_shell(void);
typedef const TrShell* (*TrShellEntry)(void);

}  // extern "C"
