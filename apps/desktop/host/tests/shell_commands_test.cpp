// The shell commands the page is granted beyond identity and paths: its event
// listeners, images and resources, the window's and web view's state, the
// base folders and revealing a file.
#include <fstream>

#include <gtest/gtest.h>

#include "tr_test.hpp"
#include "window/shell_commands.hpp"

namespace {
namespace shell_commands_test {

namespace shell = tr_desktop_lib::shell_commands;
namespace page_events = tr_desktop_lib::page_events;
namespace images = tr_desktop_lib::images;
using Json = tr_core::json::Value;
using tr_desktop_lib::permissions::Caller;

const Caller kMain{"main", true};

// Runs a command; a failure comes back as "error: " and its text.
Json run(const shell::Hooks& hooks, const std::string& key, const Json& args, const Caller& caller = kMain) {
  // Built on the first call and shared by all the tests here. It is const, so whatever a test
  // changes has to live in the hooks it passes in.
  static const tr_desktop_lib::Context context = tr_desktop_lib::build_context({.endpoint = "https://t.example"});
  try {
    return shell::run(context, hooks, key, args, caller);
  } catch (const tr_core::Error& e) {
    // Turning the failure into a JSON string lets one table column hold both results and errors.
    // chain() joins the message and its causes with a colon, as in "the image does not decode: not
    // an image". Other exception types are not caught and fail the test.
    return "error: " + e.chain();
  }
}

// Plays the page's side of the events: batches collects what would be delivered to its handlers,
// parsed from JSON text, and seen collects the event name and raw payload text given to the
// bridge. Both callbacks capture this, so a Page must stay where it was built and must not be
// copied or moved.
struct Page {
  std::vector<Json> batches;
  std::vector<std::pair<std::string, std::string>> seen;
  page_events::Listeners listeners{"main", [this](const std::string& b) { batches.push_back(Json::parse(b)); },
                                   [this](const std::string& e, const std::string& j) { seen.emplace_back(e, j); }};
  images::Resources resources;
  // The hooks point into this Page, so they must not outlive it. The other hooks keep their
  // defaults, and a test that needs one sets it on the returned value.
  shell::Hooks hooks() {
    shell::Hooks h;
    h.listeners = &listeners;
    h.resources = &resources;
    return h;
  }
};

TEST(PageEventsTest, ListenersHearTheirEventUntilTheyUnlisten) {
  Page page;
  auto hooks = page.hooks();
  const Json any{{"kind", "Any"}};
  // The handler number is chosen by the page and comes back first in each batch entry. The id
  // returned here is a separate value, needed later to unlisten.
  Json first = run(hooks, "plugin:event|listen", {{"event", "session"}, {"target", any}, {"handler", 7}});
  Json second = run(hooks, "plugin:event|listen",
                    {{"event", "session"}, {"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"handler", 9}});
  // Same event name but another window as target, so handler 11 must be absent from the batches
  // below: a listener is matched by target as well as by name.
  Json elsewhere =
      run(hooks, "plugin:event|listen",
          {{"event", "session"}, {"target", {{"kind", "Window"}, {"label", "microbrowser"}}}, {"handler", 11}});
  Json other = run(hooks, "plugin:event|listen", {{"event", "menu"}, {"target", any}, {"handler", 8}});
  // An error would be a string here, so this stops the test before a failed listen is used as an
  // id.
  ASSERT_TRUE(first.is_number_unsigned()) << first.dump();
  EXPECT_NE(first, second);

  // A host event and one the page emits take the same way.
  page.listeners.emit("session", R"({"kind":"update"})");
  EXPECT_EQ(run(hooks, "plugin:event|emit", {{"event", "session"}, {"payload", {1, 2}}}), nullptr);
  ASSERT_EQ(page.batches.size(), 2u);
  // One emit makes one batch with an entry for each matching listener, in the order they were
  // registered: handler 7, then 9. The payload arrives as a JSON object, not as quoted text.
  EXPECT_EQ(page.batches[0],
            Json::array({Json::array({7, {{"event", "session"}, {"id", first}, {"payload", {{"kind", "update"}}}}}),
                         Json::array({9, {{"event", "session"}, {"id", second}, {"payload", {{"kind", "update"}}}}})}));
  // The indexes read as second batch, second listener (handler 9), then the message object that
  // follows the handler number.
  EXPECT_EQ(page.batches[1][1][1]["payload"], Json({1, 2}));

  // Removing a listener takes both the event name and the id. The next call gives the id of a
  // session listener under the name menu: it answers null like a success, yet handler 9 stays
  // registered, as the third batch shows.
  EXPECT_EQ(run(hooks, "plugin:event|unlisten", {{"event", "session"}, {"eventId", first}}), nullptr);
  EXPECT_EQ(run(hooks, "plugin:event|unlisten", {{"event", "menu"}, {"eventId", second}}), nullptr);  // wrong event
  EXPECT_EQ(run(hooks, "plugin:event|emit_to",
                {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "session"}}),
            nullptr);
  ASSERT_EQ(page.batches.size(), 3u);
  // No payload was given, so the listener gets null. Only handler 9 is left, since 7 was removed.
  EXPECT_EQ(page.batches[2],
            Json::array({Json::array({9, {{"event", "session"}, {"id", second}, {"payload", nullptr}}})}));

  // Sent to a window the page is not in: nobody hears it, nor does the bridge.
  EXPECT_EQ(
      run(hooks, "plugin:event|emit_to", {{"target", {{"kind", "Window"}, {"label", "other"}}}, {"event", "menu"}}),
      nullptr);
  // Heard by nobody: no batch, yet the bridge sees it.
  page.listeners.emit("microbrowser", "{}");
  // Handler 8 listens for menu with the target Any and still was not called by the emit to the
  // window named other, so the count stays at three.
  EXPECT_EQ(page.batches.size(), 3u);
  // The bridge gets one entry for each emit, not one for each listener, with the payload as
  // compact JSON text: the array {1, 2} is seen as "[1,2]" and a missing payload as "null".
  EXPECT_EQ(
      page.seen,
      (std::vector<std::pair<std::string, std::string>>{
          {"session", R"({"kind":"update"})"}, {"session", "[1,2]"}, {"session", "null"}, {"microbrowser", "{}"}}));
  // These two listeners never show up in a batch. Without checking that they were registered,
  // their silence would prove nothing, because a refused listen would look the same.
  EXPECT_FALSE(elsewhere.is_string());
  EXPECT_FALSE(other.is_string());
}

TEST(PageEventsTest, BadNamesTargetsAndHandlersAreRefused) {
  Page page;
  auto hooks = page.hooks();
  const Json any{{"kind", "Any"}};
  // Each case breaks one thing and keeps the rest valid; the target and handler cases use the good
  // name "x", for example, so the name check cannot be what refuses them. The error text leaves
  // out the "error: " prefix, which the loop adds.
  struct Case {
    std::string key;
    Json args;
    std::string error;
  } cases[] = {
      {"plugin:event|listen",
       {{"event", "a b"}, {"target", any}, {"handler", 1}},
       "the event name `a b` may only hold letters, digits, `-`, `/`, `:` and `_`, and not be empty"},
      {"plugin:event|emit",
       {{"event", ""}},
       "the event name `` may only hold letters, digits, `-`, `/`, `:` and `_`, and not be empty"},
      {"plugin:event|listen",
       {{"event", "x"}, {"target", {{"kind", "Nowhere"}}}, {"handler", 1}},
       "invalid args `target` for command `plugin:event|listen`: unknown variant `Nowhere`, expected one of `Any`, "
       "`AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`"},
      {"plugin:event|emit_to",
       {{"event", "x"}, {"target", {{"kind", "Window"}}}},
       "invalid args `target` for command `plugin:event|emit_to`: missing field `label`"},
      {"plugin:event|listen",
       {{"event", "x"}, {"target", any}, {"handler", -1}},
       "invalid args `handler` for command `plugin:event|listen`: invalid value: integer `-1`, expected u32"},
      {"plugin:event|unlisten",
       {{"event", "x"}},
       "invalid args `eventId` for command `plugin:event|unlisten`: command plugin:event|unlisten missing required key "
       "eventId"},
  };
  // The arguments are printed on a mismatch because several cases share the same command.
  for (const auto& c : cases) EXPECT_EQ(run(hooks, c.key, c.args), "error: " + c.error) << c.args.dump();
  // A refused command must leave no trace: nothing is delivered to the page and the bridge is not
  // told, even for the two emit commands.
  EXPECT_TRUE(page.batches.empty());
  EXPECT_TRUE(page.seen.empty());
}

TEST(PageEventsTest, AppListenersGoToTheSameTable) {
  Page page;
  auto hooks = page.hooks();
  // This way of registering takes no target, and its counterpart names the id `id` where
  // plugin:event|unlisten wants `eventId`.
  Json id = run(hooks, "plugin:app|register_listener", {{"event", "back-button"}, {"handler", 3}});
  page.listeners.emit("back-button", "true");
  EXPECT_EQ(run(hooks, "plugin:app|remove_listener", {{"event", "back-button"}, {"id", id}}), nullptr);
  page.listeners.emit("back-button", "false");
  // Only the payload true arrives. The false was emitted after the listener had been removed, so
  // it makes no second batch.
  EXPECT_EQ(
      page.batches,
      std::vector<Json>{Json::array({Json::array({3, {{"event", "back-button"}, {"id", id}, {"payload", true}}})})});
}

TEST(PageEventsTest, ANewPageStartsWithNoListenersOrResources) {
  Page page;
  auto hooks = page.hooks();
  run(hooks, "plugin:event|listen", {{"event", "menu"}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
  // One pixel takes four bytes, so four values fit a 1 x 1 image and the command gives back a
  // resource id.
  Json rid = run(hooks, "plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  // Listeners and resources are separate tables and each needs its own clear. Leaving one out
  // would let a new page receive events for old handlers, or reach images by ids it never got.
  page.listeners.clear();
  page.resources.clear();
  page.listeners.emit("menu", "\"session:new\"");
  EXPECT_TRUE(page.batches.empty());
  EXPECT_EQ(run(hooks, "plugin:image|size", {{"rid", rid}}), "error: no open resource has the id " + rid.dump());
}

TEST(ImagesTest, ImagesAreResourcesUntilClosed) {
  Page page;
  auto hooks = page.hooks();
  // Stands in for a real decoder: only the three bytes "PNG" decode, and the result is always 2 x
  // 1 pixels. That size differs from the 1 x 1 image made from raw bytes, so a mix-up of the two
  // ids would show.
  hooks.decode_image = [](const std::string& bytes) {
    if (bytes != "PNG") throw tr_core::Error("the image does not decode", {"not an image"});
    return images::from_rgba({1, 2, 3, 4, 5, 6, 7, 8}, 2, 1);
  };
  Json made = run(hooks, "plugin:image|new", {{"rgba", {9, 8, 7, 6}}, {"width", 1}, {"height", 1}});
  // The bytes travel as a JSON array of numbers, here 80, 78 and 71, and must reach the decoder as
  // the string "PNG".
  Json decoded = run(hooks, "plugin:image|from_bytes", {{"bytes", {'P', 'N', 'G'}}});
  ASSERT_TRUE(made.is_number_unsigned()) << made.dump();
  ASSERT_TRUE(decoded.is_number_unsigned()) << decoded.dump();
  EXPECT_EQ(run(hooks, "plugin:image|rgba", {{"rid", made}}), Json({9, 8, 7, 6}));
  EXPECT_EQ(run(hooks, "plugin:image|size", {{"rid", decoded}}), (Json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(run(hooks, "plugin:image|rgba", {{"rid", decoded}}), Json({1, 2, 3, 4, 5, 6, 7, 8}));

  tr_test::TempDir dir;
  std::ofstream(dir / "a.png") << "PNG";
  // The name ends in .png but the content is not what the decoder takes, so the failure below
  // shows that the bytes in the file decide and not its extension.
  std::ofstream(dir / "b.png") << "GIF";
  Json from_file = run(hooks, "plugin:image|from_path", {{"path", (dir / "a.png").string()}});
  EXPECT_EQ(run(hooks, "plugin:image|size", {{"rid", from_file}}), (Json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(run(hooks, "plugin:image|from_path", {{"path", (dir / "b.png").string()}}),
            "error: the image does not decode: not an image");

  EXPECT_EQ(run(hooks, "plugin:resources|close", {{"rid", made}}), nullptr);
  // The same text is expected from reading a closed image and from closing it a second time: a
  // stale id is an error in both cases, not a silent success.
  const std::string gone = "error: no open resource has the id " + made.dump();
  EXPECT_EQ(run(hooks, "plugin:image|rgba", {{"rid", made}}), gone);
  EXPECT_EQ(run(hooks, "plugin:resources|close", {{"rid", made}}), gone);
  // Closing one resource must leave the ids of the others valid.
  EXPECT_EQ(run(hooks, "plugin:image|size", {{"rid", decoded}}), (Json{{"width", 2}, {"height", 1}}));

  // The byte count has to be width x height x 4, so 1 x 1 needs 4 and 3 is refused.
  EXPECT_EQ(run(hooks, "plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}),
            "error: 1 x 1 pixels take 4 RGBA bytes, not 3");
  // An empty array does match 0 x 5 x 4 = 0 bytes, so the length check alone would let this
  // through. The zero side is refused on its own.
  EXPECT_EQ(run(hooks, "plugin:image|new", {{"rgba", Json::array()}, {"width", 0}, {"height", 5}}),
            "error: an image of 0 x 5 pixels is empty");
  // 256 is one above the largest byte value. It must be refused, not wrapped around to 0.
  EXPECT_EQ(run(hooks, "plugin:image|new", {{"rgba", {256, 0, 0, 0}}, {"width", 1}, {"height", 1}}),
            "error: invalid args `rgba` for command `plugin:image|new`: invalid value: 256, expected u8");
}

// Starts from a zeroed struct, so the flags not set here stay 0; minimized, always on top,
// fullscreen and focused are expected to read as false. Two answers have no field set for them
// here: is_maximizable is expected false, next to resizable 0, and is_minimizable true.
TrWindowInfo sample_window() {
  TrWindowInfo w{};
  w.inner_x = 100, w.inner_y = 80, w.inner_width = 800, w.inner_height = 600;
  // The outer rectangle surrounds the inner one with 5 pixels left, right and below and 30 on top:
  // 5 + 800 + 5 = 810 and 30 + 600 + 5 = 635. All the numbers differ, so a getter that reads the
  // wrong rectangle is caught.
  w.outer_x = 95, w.outer_y = 50, w.outer_width = 810, w.outer_height = 635;
  w.scale = 2;
  w.maximized = 1, w.visible = 1, w.decorated = 1, w.resizable = 0, w.closable = 1, w.enabled = 1, w.dark = 1;
  w.view_x = 0, w.view_y = 30, w.view_width = 800, w.view_height = 570;
  w.cursor_x = 5, w.cursor_y = 6;
  // The two monitors lie side by side: the first covers x from 0 up to 1920, where the second
  // begins. The second group of four numbers is the work area, here 32 pixels lower and shorter
  // than the monitor.
  w.monitors[0] = TrMonitor{"left", 0, 0, 1920, 1080, 0, 32, 1920, 1048, 1};
  w.monitors[1] = TrMonitor{"", 1920, 0, 2560, 1440, 1920, 0, 2560, 1440, 2};
  w.monitor_count = 2;
  // An index into monitors, so 1 is the unnamed monitor on the right.
  w.current_monitor = 1;
  w.primary_monitor = 0;
  return w;
}

TEST(WindowCommandsTest, GettersReadTheShellsWindow) {
  shell::Hooks hooks;
  std::vector<TrWindowAction> actions;
  hooks.window_info = [](TrWindowInfo& out) {
    out = sample_window();
    return true;
  };
  hooks.window_action = [&](TrWindowAction a) { actions.push_back(a); };
  const Json left{{"name", "left"},
                  {"size", {{"width", 1920}, {"height", 1080}}},
                  {"position", {{"x", 0}, {"y", 0}}},
                  {"workArea", {{"position", {{"x", 0}, {"y", 32}}}, {"size", {{"width", 1920}, {"height", 1048}}}}},
                  {"scaleFactor", 1.0}};
  // The empty name in the struct becomes null in the answer, not an empty string.
  const Json right{{"name", nullptr},
                   {"size", {{"width", 2560}, {"height", 1440}}},
                   {"position", {{"x", 1920}, {"y", 0}}},
                   {"workArea", {{"position", {{"x", 1920}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 1440}}}}},
                   {"scaleFactor", 2.0}};
  // The position and size answers are the struct's numbers as they are, not divided by the scale
  // of 2. For monitor_from_point the left edge belongs to a monitor and the right edge does not: x
  // = 1920 finds the right one, 1919.5 still the left one, and -1 none, which gives null.
  struct Case {
    std::string command;
    Json args;
    Json expected;
  } cases[] = {
      {"window|inner_position", Json::object(), {{"x", 100}, {"y", 80}}},
      {"window|outer_position", {{"label", "main"}}, {{"x", 95}, {"y", 50}}},
      {"window|inner_size", Json::object(), {{"width", 800}, {"height", 600}}},
      {"window|outer_size", Json::object(), {{"width", 810}, {"height", 635}}},
      {"window|scale_factor", Json::object(), 2.0},
      {"window|is_maximized", Json::object(), true},
      {"window|is_minimized", Json::object(), false},
      {"window|is_visible", Json::object(), true},
      {"window|is_decorated", Json::object(), true},
      {"window|is_resizable", Json::object(), false},
      {"window|is_maximizable", Json::object(), false},
      {"window|is_minimizable", Json::object(), true},
      {"window|is_closable", Json::object(), true},
      {"window|is_enabled", Json::object(), true},
      {"window|is_always_on_top", Json::object(), false},
      {"window|is_fullscreen", Json::object(), false},
      {"window|is_focused", Json::object(), false},
      {"window|theme", Json::object(), "dark"},
      {"window|cursor_position", Json::object(), {{"x", 5}, {"y", 6}}},
      {"window|current_monitor", Json::object(), right},
      {"window|primary_monitor", Json::object(), left},
      {"window|available_monitors", Json::object(), {left, right}},
      {"window|monitor_from_point", {{"x", 1920}, {"y", 10.5}}, right},
      {"window|monitor_from_point", {{"x", 1919.5}, {"y", 0}}, left},
      {"window|monitor_from_point", {{"x", -1}, {"y", 0}}, nullptr},
      {"window|monitor_from_point",
       {{"x", "1"}, {"y", 0}},
       "error: invalid args `x` for command `plugin:window|monitor_from_point`: invalid type: a string, expected f64"},
      {"window|get_all_windows", Json::object(), {"main"}},
      {"window|activity_name", Json::object(), "error: plugin:window|activity_name is not available on this platform"},
      {"window|scene_identifier", Json::object(),
       "error: plugin:window|scene_identifier is not available on this platform"},
      {"window|inner_size", {{"label", "microbrowser"}}, "error: window \"microbrowser\" not found"},
      {"webview|get_all_webviews", Json::object(), {{{"label", "main"}, {"windowLabel", "main"}}}},
      {"webview|webview_position", {{"label", "main"}}, {{"x", 0}, {"y", 30}}},
      {"webview|webview_size", {{"label", "main"}}, {{"width", 800}, {"height", 570}}},
      {"window|internal_toggle_maximize", Json::object(), nullptr},
      {"window|start_dragging", Json::object(), nullptr},
      {"webview|internal_toggle_devtools", Json::object(), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(run(hooks, "plugin:" + c.command, c.args), c.expected) << c.command;
  // The cases run in order on the same hooks, so the last three rows of the table fill this list
  // in that order. The getters must not add to it.
  EXPECT_EQ(actions, (std::vector<TrWindowAction>{TR_TOGGLE_MAXIMIZE, TR_START_DRAGGING, TR_TOGGLE_DEVTOOLS}));

  // Once the shell has stopped there is no window to read.
  hooks.window_info = [](TrWindowInfo&) { return false; };
  // The hook's return value decides here. If it were ignored, the command would answer with a size
  // that nobody filled in.
  EXPECT_EQ(run(hooks, "plugin:window|inner_size", Json::object()), "error: the window is closed");
}

TEST(BaseFoldersTest, XdgPlacesAndTheUsersFolders) {
  tr_test::TempDir dir;
  const std::string home = (dir / "home").string();
  // A relative path in an XDG variable does not count, so the cache folder is expected under the
  // home folder, as if the variable were not set.
  std::map<std::string, std::string> vars = {{"HOME", home}, {"XDG_CACHE_HOME", "relative/ignored"}};
  // The lookup holds a reference to vars, so later changes to the map take effect without building
  // places again.
  shell::Places places{[&](const char* name) -> std::optional<std::string> {
                         auto it = vars.find(name);
                         return it == vars.end() ? std::nullopt : std::optional(it->second);
                       },
                       "dev.tallowreach", "/opt/tallowreach/bin"};
  // An output stream does not create folders, so this has to come before the file is written.
  std::filesystem::create_directories(dir / "home/.config");
  // Three forms are covered: $HOME is replaced, the slash at the end of /srv/music/ is dropped,
  // and a folder that is just $HOME/ counts as not set, hence the error for videos. Documents has
  // no line and fails too, while the desktop folder, also without a line, falls back to Desktop
  // under the home folder.
  std::ofstream(dir / "home/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                        "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                                        "XDG_MUSIC_DIR=\"/srv/music/\"\n"
                                                        "XDG_VIDEOS_DIR=\"$HOME/\"\n";
  struct Case {
    int directory;
    std::string expected;  // "error: " and the failure text
  } cases[] = {
      {1, "/srv/music"},
      {2, home + "/.cache"},
      {3, home + "/.config"},
      {4, home + "/.local/share"},
      {6, "error: no documents folder is set for this user"},
      {7, home + "/Downloads"},
      {10, "error: no videos folder is set for this user"},
      {11, "/opt/tallowreach/bin"},
      {12, "/tmp"},
      {13, home + "/.config/dev.tallowreach"},
      {14, home + "/.local/share/dev.tallowreach"},
      {16, home + "/.cache/dev.tallowreach"},
      {17, home + "/.local/share/dev.tallowreach/logs"},
      {18, home + "/Desktop"},
      {21, home},
      {22, "error: no runtime folder is set for this user: XDG_RUNTIME_DIR is not set"},
      {24, "error: 24 names no base folder"},
      {0, "error: 0 names no base folder"},
  };
  // base_dir is called directly and not through run, so the error prefix is added here in the same
  // form.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = shell::base_dir(c.directory, places);
    } catch (const tr_core::Error& e) {
      got = "error: " + e.chain();
    }
    EXPECT_EQ(got, c.expected) << c.directory;
  }
  vars["XDG_DATA_HOME"] = "/data";
  vars["XDG_RUNTIME_DIR"] = "/run/user/1000";
  EXPECT_EQ(shell::base_dir(15, places), "/data/dev.tallowreach");
  EXPECT_EQ(shell::base_dir(22, places), "/run/user/1000");
  // Without HOME there is no home folder to give, and that must be a failure and not an empty
  // path.
  vars.erase("HOME");
  EXPECT_THROW(shell::base_dir(21, places), tr_core::Error);

  shell::Hooks hooks;
  // HOME is put back only after this assignment. That works because the lookup still refers to
  // vars.
  hooks.places = places;
  vars["HOME"] = home;
  // The path is tidied as text: a/.. cancels out although no folder named a exists, and neither
  // does Downloads.
  EXPECT_EQ(run(hooks, "plugin:path|resolve_directory", {{"directory", 7}, {"path", "a/../b.txt"}}),
            home + "/Downloads/b.txt");
  // Without a path the answer is the base folder itself.
  EXPECT_EQ(run(hooks, "plugin:path|resolve_directory", {{"directory", 21}}), home);
  EXPECT_EQ(run(hooks, "plugin:path|resolve", {{"paths", {"/x", "y", "..", "z"}}}), "/x/z");
}

TEST(RevealTest, FileManagerFirstThenTheFolder) {
  tr_test::TempDir dir;
  std::ofstream(dir / "notes.md") << "x";
  const std::string file = (dir / "notes.md").string();
  std::vector<std::string> shown, opened;
  shell::Hooks hooks;
  // Records each fallback, that is, a folder opened because the file manager did not show the
  // file.
  hooks.open_url = [&](const std::string& url) { opened.push_back(url); };
  bool answers = true;
  // Reads answers by reference, so the test can switch the file manager from working to failing
  // between two commands.
  hooks.show_in_folder = [&](const std::string& path) {
    if (!answers) throw tr_core::Error("the file manager did not show " + path);
    shown.push_back(path);
  };
  EXPECT_EQ(run(hooks, "plugin:opener|reveal_item_in_dir", {{"path", file}}), nullptr);
  answers = false;
  std::ofstream(dir / "other.md") << "y";
  // Both files exist and share a folder, and the file manager now fails. The command still answers
  // null, because opening the folder takes the place of showing the files.
  EXPECT_EQ(run(hooks, "plugin:opener|reveal_item_in_dir", {{"paths", {file, (dir / "other.md").string()}}}), nullptr);
  // One missing file: nothing is revealed.
  EXPECT_EQ(run(hooks, "plugin:opener|reveal_item_in_dir", {{"paths", {file, (dir / "gone").string()}}}),
            "error: " + (dir / "gone").string() + " does not exist");
  EXPECT_EQ(shown, std::vector<std::string>{file});
  // A single entry covers two rules: two files in one folder open it once, and the call with a
  // missing file opens nothing, although the file listed before it exists. The folder is passed as
  // a plain path.
  EXPECT_EQ(opened, std::vector<std::string>{dir.path().string()});
}

}  // namespace shell_commands_test
}  // namespace
