#pragma once
// The window shell: the only part of the desktop that links GTK and WebKitGTK.
// It is built as the module "tallowreach-desktop.so" beside the executable,
// which loads it only when it starts as the desktop, so the command-line tool
// never maps the toolkit. Plain C types only: both sides are built separately.
#include <stddef.h>

extern "C" {

#define TR_SHELL_ABI 7

#define TR_BUILD_NO_DISPLAY 2

// What the host gives the shell.
struct TrShellHost {
  void* ctx;
  // Called once on the main thread when the event loop has started, before
  // any other event is handled.
  void (*setup)(void* ctx);
  // The page file at the path (without the leading "/"): nonzero when found,
  // with its bytes, its media type (valid for the process) and a handle. The
  // bytes are the shell's own copy, valid until it hands the handle to
  // page_release once the web view has read them. Any thread.
  int (*page_file)(void* ctx, const char* path, const char** data, size_t* size, const char** mime, void** handle);
  void (*page_release)(void* ctx, void* handle);
  // A menu item of the application menu or the tray was chosen: its id. Main
  // thread. Standard items are handled by the shell and never reported.
  void (*menu)(void* ctx, const char* id);
  // A page called a host command. The page's script has
  //   window.__TR__.invoke(name, args) -> Promise
  // which resolves with the command's JSON value or rejects with its failure
  // text. args_json is the JSON text of the page's argument object, or null
  // when the page sent raw bytes; local is nonzero when the page is served from
  // the program's own scheme. The host answers the call exactly once through
  // TrShell.answer, from any thread; a call still unanswered when the event
  // loop ends is refused to the page. Main thread.
  void (*invoke)(void* ctx, const char* window_label, int local, const char* name, const char* args_json, void* call);
  // Something happened in the main window's web view that the page's
  // listeners hear: the event's name and its payload as JSON text. Files
  // dragged over the view give "tallowreach://drag-enter" {paths, position},
  // "tallowreach://drag-over" {position}, "tallowreach://drag-drop" {paths,
  // position} and "tallowreach://drag-leave" null; positions {x, y} are in
  // physical pixels within the view. May be null. Main thread.
  void (*event)(void* ctx, const char* name, const char* json);
  // A new document has replaced the page: what the old one registered is
  // gone with it. May be null. Main thread.
  void (*page_loaded)(void* ctx);
  // A window other than the main one: its page was replaced (event 0) or the
  // window was closed (event 1). May be null. Main thread.
  void (*window_event)(void* ctx, const char* window_label, int event);
};

// The declared main window: created hidden, shown by the host.
struct TrWindowConfig {
  const char* label;
  const char* title;
  const char* url;  // the page, served from the program's own scheme
  int width, height;
  int min_width, min_height;
  // The content-security policy sent with every HTML file of the page; none
  // when null or empty.
  const char* csp;
};

enum TrMenuKind {
  TR_MENU_ITEM = 0,       // text, id, accelerator (GTK syntax, may be null; with Shift on a key
                          // without case it is only shown, the page acting on it), enabled, icon
  TR_MENU_SEPARATOR = 1,  // nothing else
  TR_MENU_STANDARD = 2,   // id names the toolkit's own item: "about", "hide", "quit",
                          // "undo", "redo", "cut", "copy", "paste", "select_all", "minimize",
                          // "maximize", "fullscreen", "close_window"; text, when not null, replaces
                          // its label
  TR_MENU_SUBMENU = 3,    // text, enabled and its own items
  TR_MENU_CHECK = 4,      // as an item, with a check mark that choosing it turns over
};

struct TrMenuItem {
  int kind;  // TrMenuKind
  const char* text;
  const char* id;  // reported to the host when the item is chosen
  const char* accelerator;
  int enabled;
  int checked;                // check items
  const unsigned char* icon;  // RGBA rows without padding, or null
  int icon_width, icon_height;
  const struct TrMenuItem* items;  // a submenu's items
  size_t count;
};

// The application menu, shown as a menu bar at the top of the main window.
// Each change of the menu comes with a larger generation; a change that
// arrives after a later one is dropped.
struct TrMenuBar {
  const TrMenuItem* items;  // top-level entries, usually submenus
  size_t count;
  const char* app_name;  // for the standard "about" item
  const char* version;
  unsigned long long generation;
};

// A status item of the desktop's panel and its menu, by id.
struct TrTray {
  const char* id;
  const char* tooltip;  // the item's title, which panels show on hover; null: none
  const char* title;    // the text beside the icon; null: none
  const TrMenuItem* items;
  size_t count;
  const unsigned char* icon;  // RGBA, or null for the shell's own icon
  int icon_width, icon_height;
  const char* icon_dir;  // where the icon's file goes; null: the user's runtime folder
  int visible;
  unsigned long long generation;  // as for the menu bar, per id
};

// The main window's six remembered properties. Size and position are the
// window's normal ones (not maximised or full screen), in logical pixels.
struct TrWindowState {
  int x, y, width, height;
  int maximized, visible, decorated, fullscreen;
};

// A monitor, in physical pixels; name empty when the display gives none.
struct TrMonitor {
  char name[64];
  int x, y, width, height;
  int work_x, work_y, work_width, work_height;  // the part not taken by panels
  double scale;
};

enum { TR_MAX_MONITORS = 16 };

// The main window and its surroundings now; sizes and positions in physical
// pixels, flags 0 or 1.
struct TrWindowInfo {
  int inner_x, inner_y, inner_width, inner_height;  // the client area, on the screen
  int outer_x, outer_y, outer_width, outer_height;  // with the decorations
  double scale;
  int maximized, minimized, visible, decorated, resizable, closable, enabled, always_on_top, focused, fullscreen;
  int dark;                                     // the theme in effect is dark
  int view_x, view_y, view_width, view_height;  // the web view, within the client area
  int cursor_x, cursor_y;                       // the pointer, on the screen
  TrMonitor monitors[TR_MAX_MONITORS];
  int monitor_count;
  int current_monitor, primary_monitor;  // indexes into monitors, -1 when none
};

enum TrWindowAction {
  TR_TOGGLE_MAXIMIZE = 0,  // maximises a resizable window, or restores a maximised one
  TR_START_DRAGGING = 1,   // moves the window with the pointer while its first button is down
  TR_TOGGLE_DEVTOOLS = 2,  // opens or closes the web view's inspector
};

struct TrShell {
  int abi;  // TR_SHELL_ABI
  // Opens the display and creates the main window, hidden, with its page.
  // Returns 0, TR_BUILD_NO_DISPLAY when no display could be opened, or another
  // nonzero value; a failure leaves a message in err.
  int (*build)(const TrShellHost* host, const TrWindowConfig* window, char* err, size_t err_size);
  // Runs the event loop on the calling (main) thread until quit.
  void (*run)(void);
  // Shows, un-minimises and focuses the main window. Any thread.
  void (*show_main)(void);
  // Ends the event loop. Any thread.
  void (*quit)(void);
  // Hands the page a batch of events for its listeners, as JSON text:
  // [[handler, {"event": name, "id": listener id, "payload": value}], ...].
  // The page's script runs each handler it registered with
  //   window.__TR__.callback(fn) -> handler id
  // and ignores ids it does not know. Any thread.
  void (*deliver)(const char* batch_json);
  // Puts up the application menu, replacing the one shown. Returns 0, or
  // nonzero with a message in err. Any thread.
  int (*set_menu_bar)(const TrMenuBar* bar, char* err, size_t err_size);
  // Creates the tray of the id, or updates the one there is. Returns 0, or
  // nonzero with a message in err. Any thread.
  int (*set_tray)(const TrTray* tray, char* err, size_t err_size);
  // Takes the tray of the id off the panel; no such tray is not an error. The
  // generation orders it with the tray's changes. Any thread.
  void (*remove_tray)(const char* id, unsigned long long generation);
  // Pops the menu up over the main window: at (x, y) of its client area in
  // logical pixels when `at` is 1, in physical pixels when it is 2, else at the
  // pointer. Returns 0, or
  // nonzero with a message in err. Any thread.
  int (*popup_menu)(const TrMenuItem* items, size_t count, int at, int x, int y, char* err, size_t err_size);
  // Nonzero when the main window is shown and has the keyboard focus. Any thread.
  int (*main_focused)(void);
  // Sets the main window's theme (0 follows the system, 1 light, 2 dark) and,
  // when background is not null, its background colour as red, green, blue,
  // alpha. Any thread.
  void (*apply_theme)(int theme, const unsigned char* background);
  // Gives the main window the keyboard focus. Any thread.
  void (*focus_main)(void);
  // Puts the main window into full screen (nonzero) or out of it. Any thread.
  void (*set_fullscreen)(int on);
  // The main window's state now. Main thread.
  void (*window_state)(TrWindowState* out);
  // Gives the main window the saved size, position, maximised, decorated and
  // full-screen state; its visibility is the host's. Main thread.
  void (*restore_window_state)(const TrWindowState* state);
  // Answers a page call: ok and the command's JSON value, or not ok and its
  // failure text as a JSON string. Later answers to the same call, and answers
  // after the event loop has ended, are ignored. Any thread.
  void (*answer)(void* call, int ok, const char* json);
  // Fills the main window's state from the main thread, waiting for it when
  // called from another. Returns 0 once the event loop has ended. Any thread.
  int (*window_info)(TrWindowInfo* out);
  // Does a TrWindowAction to the main window. Any thread.
  void (*window_action)(int action);
  // Asks the desktop's file manager over the session bus to show the file in
  // its folder. Returns 0, or nonzero with the reason in err. Any thread.
  int (*show_in_folder)(const char* path, char* err, size_t err_size);
  // Decodes a PNG, JPEG, ICO or other image file the toolkit reads into RGBA
  // bytes (4 per pixel, rows without padding). Returns 0 and sets *rgba, which
  // the caller frees with free_image, or nonzero with the reason in err. Any thread.
  int (*decode_image)(const unsigned char* data, size_t size, unsigned char** rgba, int* width, int* height, char* err,
                      size_t err_size);
  void (*free_image)(unsigned char* rgba);
  // Windows of their own beside the main one, by label, each with a web view
  // of the same page and the same page calls (reported with its label).
  // Creates the window with the page at its url, size and minimum size, kept
  // above other windows when keep_above is nonzero, shown and focused; when a
  // window of the label exists it is only shown and focused. Returns 0, or
  // nonzero with a message in err. Any thread.
  int (*open_window)(const TrWindowConfig* window, int keep_above, char* err, size_t err_size);
  // Destroys the window of the label; none is not an error. Any thread.
  void (*close_window)(const char* label);
  // Nonzero while a window of the label exists. Any thread.
  int (*window_exists)(const char* label);
  // Hands that window's page a batch of events, as deliver does. Any thread.
  void (*deliver_to)(const char* label, const char* batch_json);
};

// The module's one exported symbol.
const TrShell* tr_shell(void);
typedef const TrShell* (*TrShellEntry)(void);

}  // extern "C"
