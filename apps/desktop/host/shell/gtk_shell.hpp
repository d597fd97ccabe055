// What the window shell's files share: the host's hooks, the main window and its view, the other windows, the way
// onto the main thread, and the functions of the table the host calls (shell.h), each in the file of its role.
// Main thread only, unless a comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell.h"

// The executable carries its own C++ runtime and this module uses the system's:
// what either side calls of the other is noexcept, so no exception crosses.
namespace tr_gtk {

// The program's own scheme, which serves the page.
inline constexpr const char* kScheme = "tallowreach";

inline TrShellHost g_host{};
inline GtkWidget* g_window = nullptr;
inline GtkWidget* g_box = nullptr;
inline GtkWidget* g_view = nullptr;
inline std::string g_label;
// Read from any thread.
inline std::atomic<int> g_focused{0};
inline std::atomic<bool> g_loop_ended{false};
// The normal (not maximised, not full-screen) size and position, kept as the
// window is configured so that a hidden or maximised window still has them.
inline int g_x = 0, g_y = 0, g_width = 0, g_height = 0;

// A window of its own beside the main one.
struct Extra {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
};
inline std::map<std::string, std::unique_ptr<Extra>> g_extras;

// gtk_shell.cpp: the main window, its start and the event loop.
GtkWidget* new_toplevel(const TrWindowConfig* window);
int build(const TrShellHost* host, const TrWindowConfig* window, char* err, size_t err_size) noexcept;
void run() noexcept;
void show_main() noexcept;
void quit() noexcept;

// page_calls.cpp: page calls and their answers, events to the page, work on the main thread.
bool on_main(std::function<void()> work, int priority = G_PRIORITY_DEFAULT);
void refuse_waiting_calls();
std::string json_text(const std::string& text);
bool add_page_calls(GtkWidget* view, Extra* data);
void answer(void* call, int ok, const char* json) noexcept;
void deliver(const char* batch) noexcept;
void deliver_to(const char* label, const char* batch) noexcept;

// drag_drop.cpp: files dragged onto the view.
void connect_drag_drop(GtkWidget* view);

// menus.cpp: the application menu and pop-ups.
bool fill_menu(GtkWidget* menu, const TrMenuItem* items, size_t count, GtkAccelGroup* group, char* err,
               size_t err_size);
int set_menu_bar(const TrMenuBar* bar, char* err, size_t err_size) noexcept;
int popup_menu(const TrMenuItem* items, size_t count, int at, int x, int y, char* err, size_t err_size) noexcept;

// tray.cpp: the trays.
int set_tray(const TrTray* tray, char* err, size_t err_size) noexcept;
void remove_tray(const char* id, unsigned long long generation) noexcept;

// windows.cpp: the main window's state and actions, the other windows.
int main_focused() noexcept;
void apply_theme(int theme, const unsigned char* background) noexcept;
void focus_main() noexcept;
void set_fullscreen(int on) noexcept;
void window_state(TrWindowState* out) noexcept;
void restore_window_state(const TrWindowState* s) noexcept;
int window_info(TrWindowInfo* out) noexcept;
void window_action(int action) noexcept;
int open_window(const TrWindowConfig* window, int keep_above, char* err, size_t err_size) noexcept;
void close_window(const char* label) noexcept;
int window_exists(const char* label) noexcept;

// system.cpp: the file manager and image decoding.
int show_in_folder(const char* path, char* err, size_t err_size) noexcept;
int decode_image(const unsigned char* data, size_t size, unsigned char** rgba, int* width, int* height, char* err,
                 size_t err_size) noexcept;
void free_image(unsigned char* rgba) noexcept;

}  // namespace tr_gtk
