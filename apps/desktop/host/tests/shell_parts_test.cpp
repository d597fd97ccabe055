// The menu and tray handlers, the shortcuts, the theme, the window-state file
// and the launch-at-login entry, without a display.
#include <set>

#include <gtest/gtest.h>

#include "devices/autostart.hpp"
#include "tr_core/base/error.hpp"
#include "tr_test.hpp"
#include "window/menu.hpp"
#include "window/window_state.hpp"

namespace {
namespace shell_parts_test {

namespace fs = std::filesystem;
using tr_core::json::Value;
using namespace tr_desktop_lib;

// The prefix "session:" decides, with its colon and in lower case. What follows it is not checked,
// so "session:" alone goes through while "session" and "Session:new" do not.
TEST(MenuTest, OnlySessionIdsReachThePage) {
  const std::pair<std::string, bool> cases[] = {
      {"session:goto:4", true}, {"session:settings", true}, {"session:", true}, {"session", false},
      {"tray:open", false},     {"tray:quit", false},       {"copy", false},    {"Session:new", false},
  };
  for (const auto& [id, forwarded] : cases) {
    std::vector<std::pair<std::string, Value>> emitted;
    on_menu(id, [&](const char* name, const Value& payload) { emitted.emplace_back(name, payload); });
    if (!forwarded) {
      EXPECT_TRUE(emitted.empty()) << id;
      continue;
    }
    // Stops the test if nothing was emitted, since the next lines read the first element.
    ASSERT_EQ(emitted.size(), 1u) << id;
    EXPECT_EQ(emitted[0].first, "menu");
    // The whole id is the payload, prefix included, as a JSON string.
    EXPECT_EQ(emitted[0].second, Value(id));
  }
}

// Counts the calls instead of setting flags, so a handler that fires twice is caught as well. Ids
// of the app menu, such as session:new, must do nothing here.
TEST(MenuTest, TrayOpensAndQuitsAndIgnoresTheRest) {
  for (const std::string id : {"tray:open", "tray:quit", "tray:note", "session:new", "quit", ""}) {
    int shown = 0, quit = 0;
    on_tray_menu(
        id, [&] { ++shown; }, [&] { ++quit; });
    EXPECT_EQ(shown, id == "tray:open" ? 1 : 0) << id;
    EXPECT_EQ(quit, id == "tray:quit" ? 1 : 0) << id;
  }
}

// CmdOrCtrl turns into Control and Shift together, while plain Ctrl gives Control alone. The
// modifiers come out in a fixed order whatever order they were given in, and a Shift that is
// already there is not doubled. In "CmdOrCtrl++" the last plus is the key, not a separator.
TEST(MenuTest, ShortcutsInTheToolkitsTerms) {
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+,", "<Control><Shift>comma"},
      {"CmdOrCtrl+T", "<Control><Shift>t"},
      {"CmdOrCtrl+Alt+T", "<Control><Shift><Alt>t"},
      {"CmdOrCtrl+Shift+]", "<Control><Shift>bracketright"},
      {"Shift+CmdOrCtrl+[", "<Control><Shift>bracketleft"},
      {"CmdOrCtrl+4", "<Control><Shift>4"},
      {"CmdOrCtrl++", "<Control><Shift>plus"},
      {"Ctrl+Alt+T", "<Control><Alt>t"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(menu::gtk_accelerator(given), expected) << given;
  // Refused are a missing key, an unknown modifier, a key that is not supported and an empty text.
  for (const char* bad : {"CmdOrCtrl+", "Hyper+T", "CmdOrCtrl+F13", ""})
    EXPECT_THROW(menu::gtk_accelerator(bad), tr_core::Error) << bad;
}

TEST(MenuTest, EveryCustomItemHasItsOwnIdAndAUsableShortcut) {
  std::set<std::string> ids;
  for (const auto& m : menu::app_menu())
    for (const auto& item : m.items) {
      // Entries of other kinds are skipped, as the rules on ids and shortcuts below apply to
      // custom items only.
      if (item.kind != menu::Kind::item) continue;
      // insert reports false when the id is already in the set, so this catches duplicates across
      // all the menus, not just within one.
      EXPECT_TRUE(ids.insert(item.id).second) << item.id;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // on_menu drops an id without the prefix, and such an item would do nothing when chosen.
      EXPECT_EQ(item.id.rfind("session:", 0), 0u) << item.id;  // the page acts on every one
      EXPECT_NO_THROW(menu::gtk_accelerator(item.accelerator)) << item.id;
    }
  // Has to be changed along with the menu when a custom item is added or removed. It also keeps
  // the loop from passing on an empty menu.
  EXPECT_EQ(ids.size(), 17u);
}

TEST(MenuTest, TheMenusHoldOnlyWhatALinuxDesktopDoes) {
  for (const auto& m : menu::app_menu())
    for (const auto& item : m.items) EXPECT_NE(item.id, "hide_others") << m.title;
}

// The function put into the shell captures nothing, so it hands its arguments to the test through
// these globals. The start value -1 is none of the theme numbers expected below.
int g_theme = -1;
bool g_had_background = false;
unsigned char g_background[4];

TEST(ThemeTest, SystemThemeLeavesTheBackgroundAlone) {
  TrShell shell{};
  shell.apply_theme = [](int theme, const unsigned char* background) {
    g_theme = theme;
    g_had_background = background != nullptr;
    // The four bytes are copied during the call, so the test does not depend on the pointer
    // afterwards. With a null background the old bytes stay, which is why g_had_background is
    // checked too.
    if (background) std::copy(background, background + 4, g_background);
  };
  apply_theme(shell, Theme::system);
  // The system theme is 0 and comes with a null background, while dark is 2 and light is 1, each
  // with four color bytes.
  EXPECT_EQ(g_theme, 0);
  EXPECT_FALSE(g_had_background);
  apply_theme(shell, Theme::dark);
  EXPECT_EQ(g_theme, 2);
  ASSERT_TRUE(g_had_background);
  EXPECT_EQ(std::vector<int>(g_background, g_background + 4), (std::vector<int>{13, 16, 15, 255}));
  apply_theme(shell, Theme::light);
  EXPECT_EQ(g_theme, 1);
  EXPECT_EQ(std::vector<int>(g_background, g_background + 4), (std::vector<int>{244, 245, 244, 255}));
}

TEST(WindowStateTest, SavesOneWindowAndKeepsTheOthers) {
  tr_test::TempDir dir;
  // The folder does not exist yet, so the first save has to create it. Until then, loading gives
  // no state and no error.
  fs::path file = dir / "com.tallowreach.desktop" / ".window-state.json";
  EXPECT_FALSE(window_state::load(file, "main"));
  window_state::State other{5, 6, 700, 500, false, true, true, false};
  window_state::save(file, "microbrowser", other);
  // Each flag is the opposite of the one saved for the other window, so mixing up the two entries,
  // or two fields, would show. The negative x must survive too.
  window_state::State main{-40, 30, 900, 640, true, false, false, true};
  window_state::save(file, "main", main);
  main.width = 901;
  // Saving the same window again replaces its entry, so the width read back is 901 and not 900.
  window_state::save(file, "main", main);

  auto back = window_state::load(file, "main");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->x, -40);
  EXPECT_EQ(back->y, 30);
  EXPECT_EQ(back->width, 901);
  EXPECT_EQ(back->height, 640);
  EXPECT_TRUE(back->maximized);
  EXPECT_FALSE(back->visible);
  EXPECT_FALSE(back->decorated);
  EXPECT_TRUE(back->fullscreen);
  // Two saves of main have rewritten the file since this entry was written, and it must still be
  // there.
  auto kept = window_state::load(file, "microbrowser");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->width, 700);
  EXPECT_TRUE(kept->visible);
}

TEST(WindowStateTest, UnusableFilesGiveNoState) {
  tr_test::TempDir dir;
  fs::path file = dir / ".window-state.json";
  // Wrong at each level in turn: the text, the root, the entry and its fields. A width of 0 is
  // refused, 9999999999 does not fit in 32 bits, and visible given as 1 is a number and not a
  // boolean. Each one gives no state and throws nothing.
  for (const char* text : {"not json", "[]", "{\"main\": 3}", "{\"main\": {\"width\": \"wide\", \"height\": 400}}",
                           "{\"main\": {\"width\": 0, \"height\": 400}}", "{\"main\": {\"width\": 9999999999}}",
                           "{\"main\": {\"width\": 800, \"height\": 600, \"visible\": 1}}"}) {
    tr_test::write_file(file, text);
    EXPECT_FALSE(window_state::load(file, "main")) << text;
  }
  // A file that does not read is replaced by the next save.
  window_state::save(file, "main", window_state::State{1, 2, 800, 600, false, true, true, false});
  EXPECT_EQ(window_state::load(file, "main")->height, 600);
}

int g_shown = 0;
std::optional<TrWindowState> g_restored;

TEST(WindowStateTest, RestoreShowsUnlessSavedHiddenOrInTheBackground) {
  tr_test::TempDir dir;
  fs::path file = dir / ".window-state.json";
  TrShell shell{};
  shell.show_main = [] { ++g_shown; };
  // Copies the state, because the pointer need not stay valid after the call.
  shell.restore_window_state = [](const TrWindowState* s) { g_restored = *s; };
  struct Case {
    std::optional<bool> saved_visible;  // none: no saved state
    bool background;
    int shown;
  };
  // All six combinations of saved state and background start. The window is shown only when the
  // start is not in the background and no state says hidden; having no saved state counts as
  // visible.
  for (const Case c : {Case{std::nullopt, false, 1}, Case{std::nullopt, true, 0}, Case{true, false, 1},
                       Case{true, true, 0}, Case{false, false, 0}, Case{false, true, 0}}) {
    std::error_code ec;
    // Removes the file of the previous case, so a case without saved state really finds none.
    fs::remove(file, ec);
    if (c.saved_visible)
      window_state::save(file, "main", window_state::State{-7, 9, 640, 480, false, *c.saved_visible, false, false});
    g_shown = 0;
    g_restored.reset();
    window_state::restore(shell, file, "main", c.background);
    SCOPED_TRACE(testing::Message() << "saved " << (c.saved_visible ? (*c.saved_visible ? "shown" : "hidden") : "none")
                                    << ", background " << c.background);
    EXPECT_EQ(g_shown, c.shown);
    // The saved geometry is passed on whenever there is one, even if the window stays hidden. Only
    // showing it depends on the two conditions.
    ASSERT_EQ(g_restored.has_value(), c.saved_visible.has_value());
    if (g_restored) {
      EXPECT_EQ(g_restored->x, -7);
      EXPECT_EQ(g_restored->width, 640);
      EXPECT_EQ(g_restored->decorated, 0);
    }
  }
}

// Two layers of escaping apply: quoting puts a backslash before a quote, dollar, backtick or
// backslash, and then each of those backslashes is doubled for the file. One backslash in a path
// therefore becomes four. A percent sign is doubled so that it is not read as a field code.
TEST(AutostartTest, ExecArgumentsAreQuotedForTheDesktopEntry) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/tallowreach/tallowreach", "\"/opt/tallowreach/tallowreach\""},
      {"/home/a b/tallowreach", "\"/home/a b/tallowreach\""},
      {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\""},
      {"/x/$HOME`id`", "\"/x/\\\\$HOME\\\\`id\\\\`\""},
      {"/x\\y", "\"/x\\\\\\\\y\""},
      {"/x/100%u", "\"/x/100%%u\""},
      {"/x/a\nb", "\"/x/a\\nb\""},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(autostart::exec_argument(given), expected) << given;
}

TEST(AutostartTest, EnableDisableAndIsEnabled) {
  tr_test::TempDir dir;
  fs::path entry = dir / "config" / "autostart" / "com.tallowreach.desktop.desktop";
  EXPECT_FALSE(autostart::is_enabled(entry));
  // The failed call must also leave no file behind, which the next line checks.
  EXPECT_THROW(autostart::enable(entry, "tallowreach"), tr_core::Error);  // not absolute
  EXPECT_FALSE(autostart::is_enabled(entry));

  autostart::enable(entry, "/opt/my apps/tallowreach");
  EXPECT_TRUE(autostart::is_enabled(entry));
  std::string text = tr_test::read_file(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  // The quotes close before --background, so a path with a space stays one argument and the flag
  // is another.
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/tallowreach\" --background\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  autostart::enable(entry, "/opt/tallowreach");  // replaces the entry
  EXPECT_NE(tr_test::read_file(entry).find("\nExec=\"/opt/tallowreach\" --background\n"), std::string::npos);

  autostart::disable(entry);
  EXPECT_FALSE(autostart::is_enabled(entry));
  EXPECT_NO_THROW(autostart::disable(entry));  // already gone
  // The folder that enable created stays, but nothing may be left in it, such as a temporary file
  // from the two writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 0);
}

TEST(AutostartTest, EntryLivesInTheConfigFolder) {
  // Resolves the entry from two made-up variables; nullopt means the variable is not set, which
  // differs from an empty text.
  const auto entry = [](std::optional<std::string> xdg, std::optional<std::string> home) {
    return autostart::entry_file(tr_core::UserFolders::from(
        [&](std::string_view name) -> std::optional<std::string> {
          if (name == "HOME") return home;
          return name == "XDG_CONFIG_HOME" ? xdg : std::nullopt;
        },
        ""));
  };
  EXPECT_EQ(entry("/cfg", "/home/u"), fs::path("/cfg/autostart/com.tallowreach.desktop.desktop"));
  // An empty or relative XDG_CONFIG_HOME counts as not set, so the entry goes under .config in the
  // home folder.
  for (const char* unusable : {"", "relative/cfg"})
    EXPECT_EQ(entry(unusable, "/home/u"), fs::path("/home/u/.config/autostart/com.tallowreach.desktop.desktop"));
  // With neither variable there is no folder to use, and the answer is an empty path, not one
  // relative to the working folder.
  EXPECT_TRUE(entry(std::nullopt, std::nullopt).empty());
}

}  // namespace shell_parts_test
}  // namespace
