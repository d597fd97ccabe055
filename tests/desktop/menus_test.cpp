// The page's menus and trays on the real desktop, driven through the bridge as
// the page calls them: what the panel reads of the trays over the session bus,
// the main window's menu bar and pop-ups pressed on the virtual display, and
// the choices that come back on the page's channels.
#include <httplib.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "session_bridge.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"
#include "tray_bus.hpp"

// Last: Xlib's macros (Success, None, Status) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace {
namespace menus_test {

using tr_desktop_test::EventStream;
using tr_desktop_test::eventually;
using tr_desktop_test::Json;
using tr_desktop_test::menu_layout;
using tr_desktop_test::menu_text;
using tr_desktop_test::Watcher;
namespace fs = std::filesystem;
using Item = std::pair<std::string, std::string>;

// The desktop with its bridge and the bridge's event stream.
struct MenuDesktop {
  // The page is reached only through the bridge: port 0 in the environment asks for a free port,
  // and the port really taken is read back from the application. When that fails, port stays 0 and
  // events stays null. A constructor cannot use the ASSERT macros, so each test checks the port
  // itself before it goes on.
  MenuDesktop(const fs::path& home, const std::vector<std::string>& args)
      : app(home, args, {{"TR_TEST_BRIDGE", "0"}, {"TR_TEST_BRIDGE_TOKEN", tr_desktop_test::kToken}}) {
    port = tr_desktop_test::wait_bridge_port(app);
    EXPECT_NE(port, 0) << app.err();
    if (port == 0) return;
    // The stream opens before any item is made, so the messages of the first choices are already
    // being collected when a test clicks.
    events = std::make_unique<EventStream>(port);
    // What the bridge makes is the page's and goes when a page loads: wait for the window's
    // page, which registers listeners of its own once it has loaded. Listener ids are never
    // reused, so an id beyond this test's own probes shows that it has.
    int probes = 0;
    // The comparison relies on ids that go up by one from 1. While this probe is the only one
    // asking, its third id is 3 and probes is 3, so the wait goes on; once the page has taken an
    // id in between, the third probe gets 4 or more and the wait ends.
    EXPECT_TRUE(eventually(
        [&] {
          Json id =
              invoke("plugin:event|listen", {{"event", "tr:probe"}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
          // Counted before the answer is looked at, so a probe that got an error counts as well.
          // That can only make the wait longer, never end it too soon.
          ++probes;
          if (!id.is_number()) return false;
          // Each probe takes its listener off again, so the repeated tries leave none behind.
          invoke("plugin:event|unlisten", {{"event", "tr:probe"}, {"eventId", id}});
          return id.get<int>() > probes;
        },
        std::chrono::seconds(30)))
        << app.err();
  }
  // The command's value; a failure comes back as "error: " and its text.
  Json invoke(const std::string& command, const Json& args) const {
    // A new client for each call keeps no connection between calls, which also lets the method be
    // const. An answer may take up to 20 seconds.
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    auto res = c.Post("/invoke/" + command, {{"x-tr-token", tr_desktop_test::kToken}}, tr_core::json::write(args),
                      "application/json");
    // A lost connection becomes a plain text value. Comparisons with an expected value then fail
    // with something readable instead of a crash on an empty result.
    if (!res) return "no answer";
    Json reply = tr_core::json::parse(res->body);
    return reply["ok"] == true ? reply["value"] : Json("error: " + reply["error"].get<std::string>());
  }
  // A new item's resource id; the item's own id is checked against the one asked for.
  std::uint32_t make(const std::string& kind, const Json& options, int handler = 0) const {
    // The answer is an array of the resource id and the item's own id, and only the first is
    // returned; a caller that needs a generated id has to call invoke itself. A result of 0 stands
    // for failure.
    Json args = {{"kind", kind}, {"options", options}};
    // Handler 0 means that the key is left out, so the item is made without a channel. Tests
    // therefore number their handlers from 1 up.
    if (handler) args["handler"] = handler;
    Json made = invoke("plugin:menu|new", args);
    EXPECT_TRUE(made.is_array()) << made.dump();
    if (!made.is_array()) return 0;
    if (options.contains("id")) {
      EXPECT_EQ(made[1], options["id"]);
    }
    return made[0].get<std::uint32_t>();
  }
  // The messages the page's channels got, as [handler, message] pairs.
  std::vector<std::pair<int, std::string>> choices() const {
    // Pairs stand in the order in which the stream delivered them, so tests can compare the whole
    // list and catch wrong order, repeats and extra messages at once. For a menu choice the
    // message is the item's own id, as in {7, "open"}.
    std::vector<std::pair<int, std::string>> out;
    for (const auto& e : events->named("channel"))
      out.emplace_back(e["handler"].get<int>(), e["message"].get<std::string>());
    return out;
  }
  // Members are destroyed in reverse order, so the event stream closes before the application that
  // feeds it is stopped.
  tr_desktop_test::Desktop app;
  int port = 0;
  std::unique_ptr<EventStream> events;
};

// The panel's item of the tray with this id.
std::optional<Item> tray_item(Watcher& watcher, const std::string& id) {
  // Trays register on the bus in their own time, so the whole list is read again on every try. An
  // item that cannot be read is passed over, and the result stays empty if the id has not turned
  // up when the wait gives up; callers must check it.
  std::optional<Item> found;
  eventually([&] {
    for (size_t i = 0; i < watcher.count(); ++i)
      if (auto item = watcher.item(i); item && tr_desktop_test::item_property(*item, "Id") == id) found = item;
    return found.has_value();
  });
  return found;
}

// The entry with the label, searched through submenus.
int entry_id(const std::vector<tr_desktop_test::MenuEntry>& entries, const std::string& label) {
  // Depth first, in the order of the menu: an entry is compared before its children, and the first
  // match wins. 0 means that no entry has the label, also from the inner calls, which is why a 0
  // from a submenu lets the search go on with the next entry.
  for (const auto& e : entries) {
    if (e.label == label) return e.id;
    if (int id = entry_id(e.children, label)) return id;
  }
  return 0;
}

// Four red pixels a side, as RGBA.
Json red_square() {
  // Sixteen pixels of four numbers each give 64 entries, which is what a width and height of 4
  // call for. The last number of each pixel, 255, makes it opaque.
  Json rgba = Json::array();
  for (int i = 0; i < 16; ++i)
    for (int c : {255, 0, 0, 255}) rgba.push_back(c);
  return Json{{"rgba", rgba}, {"width", 4}, {"height", 4}};
}

// One menu is built, hung on a tray and then changed step by step. Every state is looked at from
// two sides: what the command answers to the page, and what a reader of the session bus sees.
TEST(DesktopMenusTest, PageMenuOnATrayShowsOnTheBusFollowsEveryChangeAndReportsChoices) {
  tr_test::TempDir dir;
  // The order of these locals matters. The watcher and the display are there before the
  // application starts, and since locals go in reverse, the application is stopped before the
  // display, the watcher and its home directory disappear.
  Watcher watcher;
  tr_desktop_test::Display x;
  MenuDesktop d(dir / "home", {"--background"});
  ASSERT_NE(d.port, 0);
  // Each item gets a handler number of its own, so the list of choices tells later which item was
  // chosen.
  const std::uint32_t open = d.make("MenuItem", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+K"}}, 7);
  const std::uint32_t wrap = d.make("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", false}}, 8);
  const std::uint32_t picture = d.make("Icon", {{"id", "pic"}, {"text", "Picture"}, {"icon", red_square()}}, 9);
  // A submenu with an item made inline, with a channel of its own.
  const std::uint32_t more = d.make(
      "Submenu", {{"id", "more"}, {"text", "More"}, {"items", {{{"id", "deep"}, {"text", "Deep"}, {"handler", 10}}}}});
  // Called directly rather than through make, because the separator's generated id is needed again
  // when the item is removed by position.
  Json separator = d.invoke("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}});
  ASSERT_TRUE(separator.is_array()) << separator.dump();
  const std::uint32_t line = separator[0].get<std::uint32_t>();
  // Existing items are passed as pairs of resource id and kind. An inner list that starts with a
  // number becomes a JSON array, while pairs that start with a string become the members of an
  // object; {open, "MenuItem"} is thus sent as a two-element array.
  const std::uint32_t menu = d.make(
      "Menu",
      {{"id", "page"},
       {"items", {{open, "MenuItem"}, {line, "Predefined"}, {wrap, "Check"}, {picture, "Icon"}, {more, "Submenu"}}}});
  // Handler 11 is the tray's own channel. The exact comparison of the choices further down shows
  // that a choice in the menu does not arrive on it.
  Json tray =
      d.invoke("plugin:tray|new",
               {{"options", {{"id", "page-tray"}, {"menu", {menu, "Menu"}}, {"tooltip", "Tip"}}}, {"handler", 11}});
  ASSERT_TRUE(tray.is_array()) << tray.dump();
  EXPECT_EQ(tray[1], "page-tray");
  auto item = tray_item(watcher, "page-tray");
  ASSERT_TRUE(item) << d.app.err();
  // The path is read once and used for every later layout, so the test also depends on the menu
  // staying at the same path while its items change.
  const std::string path = tr_desktop_test::item_property(*item, "Menu");
  auto shown = [&] { return menu_text(menu_layout(item->first, path)); };
  std::string last;
  // The text is polled, and the latest reading stays in last, so a failure prints what the panel
  // really had at the end of the wait.
  auto shows = [&](const std::string& expected) { return eventually([&] { return (last = shown()) == expected; }); };
  // In this notation commas part the entries, - is a separator, [ ] and [x] are check marks, *
  // means that an icon is there, ! that the entry is disabled, and >( ) holds the entries of a
  // submenu.
  ASSERT_TRUE(shows("Open,-,Wrap[ ],Picture*,More>(Deep)")) << last;

  // Each change, and the menu as the panel then reads it.
  struct Step {
    std::string command;
    Json args;
    Json answer;
    std::string menu;
  };
  // The steps build on each other, and each expected text contains all changes before it. Picture,
  // for example, is disabled in the second step, loses its icon in the fourth, is removed in the
  // sixth and comes back inside the submenu in the seventh, still disabled and without an icon. A
  // step that is moved, added or dropped changes the texts of those after it.
  const Step steps[] = {
      {"set_text",
       {{"rid", open}, {"kind", "MenuItem"}, {"text", "Open now"}},
       nullptr,
       "Open now,-,Wrap[ ],Picture*,More>(Deep)"},
      {"set_enabled",
       {{"rid", picture}, {"kind", "Icon"}, {"enabled", false}},
       nullptr,
       "Open now,-,Wrap[ ],Picture!*,More>(Deep)"},
      {"set_checked", {{"rid", wrap}, {"checked", true}}, nullptr, "Open now,-,Wrap[x],Picture!*,More>(Deep)"},
      {"set_icon",
       {{"rid", picture}, {"kind", "Icon"}, {"icon", nullptr}},
       nullptr,
       "Open now,-,Wrap[x],Picture!,More>(Deep)"},
      {"insert",
       {{"rid", menu}, {"kind", "Menu"}, {"items", {{{"id", "first"}, {"text", "First"}}}}, {"position", 1}},
       nullptr,
       "Open now,First,-,Wrap[x],Picture!,More>(Deep)"},
      {"remove",
       {{"rid", menu}, {"kind", "Menu"}, {"item", {picture, "Icon"}}},
       nullptr,
       "Open now,First,-,Wrap[x],More>(Deep)"},
      {"prepend",
       {{"rid", more}, {"kind", "Submenu"}, {"items", {{picture, "Icon"}}}},
       nullptr,
       "Open now,First,-,Wrap[x],More>(Picture!,Deep)"},
      {"set_text",
       {{"rid", more}, {"kind", "Submenu"}, {"text", "Extra"}},
       nullptr,
       "Open now,First,-,Wrap[x],Extra>(Picture!,Deep)"},
      {"append",
       {{"rid", menu}, {"kind", "Menu"}, {"items", {{{"item", "Copy"}}}}},
       nullptr,
       "Open now,First,-,Wrap[x],Extra>(Picture!,Deep),_Copy"},
  };
  for (const auto& step : steps) {
    // The answer is compared at once but the menu is polled, because the bus may show a change a
    // little after the command has answered.
    EXPECT_EQ(d.invoke("plugin:menu|" + step.command, step.args), step.answer) << step.command;
    EXPECT_TRUE(shows(step.menu)) << step.command << ": " << last;
  }
  // Removing by position gives the item back.
  Json removed = d.invoke("plugin:menu|remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 2}});
  ASSERT_TRUE(removed.is_array()) << removed.dump();
  EXPECT_EQ(removed[1], separator[1]);
  EXPECT_EQ(removed[2], "Predefined");
  EXPECT_TRUE(shows("Open now,First,Wrap[x],Extra>(Picture!,Deep),_Copy")) << last;
  // Five items are left, so position 9 is past the end. Removing there answers null, whereas
  // inserting past the end is an error.
  EXPECT_EQ(d.invoke("plugin:menu|remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 9}}), nullptr);

  // What the page reads back.
  EXPECT_EQ(d.invoke("plugin:menu|text", {{"rid", open}, {"kind", "MenuItem"}}), "Open now");
  EXPECT_EQ(d.invoke("plugin:menu|is_enabled", {{"rid", picture}, {"kind", "Icon"}}), false);
  EXPECT_EQ(d.invoke("plugin:menu|is_checked", {{"rid", wrap}}), true);
  Json items = d.invoke("plugin:menu|items", {{"rid", menu}, {"kind", "Menu"}});
  ASSERT_TRUE(items.is_array()) << items.dump();
  // Only the first four ids are compared, as the test chose those itself. The fifth item, Copy,
  // was made without an id and is checked by its kind alone.
  std::vector<std::string> ids, kinds;
  for (const auto& i : items) {
    ids.push_back(i[1].get<std::string>());
    kinds.push_back(i[2].get<std::string>());
  }
  EXPECT_EQ(ids[0], "open");
  EXPECT_EQ(ids[1], "first");
  EXPECT_EQ(ids[2], "wrap");
  EXPECT_EQ(ids[3], "more");
  EXPECT_EQ(kinds, (std::vector<std::string>{"MenuItem", "MenuItem", "Check", "Submenu", "Predefined"}));
  // The lookup goes by the item's id, which stays "more" although the text has become Extra. It
  // covers only the menu's own items: "deep" sits inside the submenu and is answered with null.
  Json got = d.invoke("plugin:menu|get", {{"rid", menu}, {"kind", "Menu"}, {"id", "more"}});
  ASSERT_TRUE(got.is_array()) << got.dump();
  EXPECT_EQ(d.invoke("plugin:menu|text", {{"rid", got[0]}, {"kind", "Submenu"}}), "Extra");
  EXPECT_EQ(d.invoke("plugin:menu|get", {{"rid", menu}, {"kind", "Menu"}, {"id", "deep"}}), nullptr);

  // Choices on the panel reach the item's channel; a check item turns over.
  auto entries = menu_layout(item->first, path);
  tr_desktop_test::click(item->first, path, entry_id(entries, "Open now"));
  tr_desktop_test::click(item->first, path, entry_id(entries, "Wrap"));
  tr_desktop_test::click(item->first, path, entry_id(entries, "Deep"));
  tr_desktop_test::click(item->first, path, entry_id(entries, "Picture"));  // disabled: nothing
  // The disabled entry is pressed as well but has no place in the list. Picture's handler 9 would
  // show up here as a fourth pair.
  const std::vector<std::pair<int, std::string>> expected = {{7, "open"}, {8, "wrap"}, {10, "deep"}};
  EXPECT_TRUE(eventually([&] { return d.choices().size() >= expected.size(); }));
  EXPECT_EQ(d.choices(), expected);
  // The third step had set the mark, so the one click turns it off. The page's reading and the
  // panel's text must agree on that.
  EXPECT_EQ(d.invoke("plugin:menu|is_checked", {{"rid", wrap}}), false);
  EXPECT_TRUE(shows("Open now,First,Wrap[ ],Extra>(Picture!,Deep),_Copy")) << last;
  // The application's own tray is still there, with its own menu.
  auto main = tray_item(watcher, "main");
  ASSERT_TRUE(main);
  EXPECT_EQ(menu_text(menu_layout(main->first, tr_desktop_test::item_property(*main, "Menu"))),
            "Running, so your phone can reach your sessions!,-,Open Tallowreach,Quit Tallowreach");
}

// The application's own tray is changed first and a tray of the page's after it. The last check
// makes sure that removing the second leaves the first on the panel.
TEST(DesktopMenusTest, TrayPropertiesFollowTheCommandsAndARemovedTrayLeavesThePanel) {
  tr_test::TempDir dir;
  Watcher watcher;
  tr_desktop_test::Display x;
  MenuDesktop d(dir / "home", {"--background"});
  ASSERT_NE(d.port, 0);
  auto main = tray_item(watcher, "main");
  ASSERT_TRUE(main) << d.app.err();
  // The lookup answers with the bare resource id, not with a pair as tray|new does, and with null
  // for an id that no tray has.
  Json rid = d.invoke("plugin:tray|get_by_id", {{"id", "main"}});
  ASSERT_TRUE(rid.is_number()) << rid.dump();
  EXPECT_EQ(d.invoke("plugin:tray|get_by_id", {{"id", "elsewhere"}}), nullptr);
  // Polls until the property has the expected value and reports the last one read, since a
  // property may change after the command has answered.
  auto property = [&](const Item& item, const char* name, const std::string& expected) {
    std::string got;
    bool ok = eventually([&] { return (got = tr_desktop_test::item_property(item, name)) == expected; });
    EXPECT_TRUE(ok) << name << ": " << got;
  };
  property(*main, "Title", "Tallowreach");
  property(*main, "IconName", "tallowreach-tray");

  const fs::path icons = dir / "icons";
  fs::create_directories(icons);
  struct Change {
    std::string command;
    Json args;
    // The property on which the change is looked for. The two commands at the end of the table
    // watch Status instead, which has to stay Active.
    const char* property;
    std::string expected;
  };
  // The changes run in order on the same tray. The expected value for set_temp_dir_path is read
  // while this table is built, before any change is made: a new directory alone leaves
  // IconThemePath as it was, and only the set_icon after it moves the path to the new directory.
  const Change changes[] = {
      {"set_tooltip", {{"tooltip", "Two sessions wait"}}, "Title", "Two sessions wait"},
      // Without a tooltip the panel is given the program's name.
      {"set_tooltip", {{"tooltip", nullptr}}, "Title", "tallowreach"},
      {"set_title", {{"title", "2"}}, "XAyatanaLabel", "2"},
      {"set_visible", {{"visible", false}}, "Status", "Passive"},
      {"set_visible", {{"visible", true}}, "Status", "Active"},
      {"set_temp_dir_path",
       {{"path", icons.string()}},
       "IconThemePath",
       tr_desktop_test::item_property(*main, "IconThemePath")},
      {"set_icon", {{"icon", red_square()}}, "IconThemePath", icons.string()},
      {"set_icon_with_as_template", {{"icon", nullptr}, {"asTemplate", true}}, "IconName", "tallowreach-tray"},
      {"set_show_menu_on_left_click", {{"onLeft", false}}, "Status", "Active"},
      {"set_icon_as_template", {{"asTemplate", true}}, "Status", "Active"},
  };
  for (const auto& change : changes) {
    // The table is const, so the tray's resource id is added to a copy of the arguments.
    Json args = change.args;
    args["rid"] = rid;
    EXPECT_EQ(d.invoke("plugin:tray|" + change.command, args), nullptr) << change.command;
    property(*main, change.property, change.expected);
    // Looked at right here, because the next change goes back to the application's icon and the
    // file is then gone.
    if (change.command == "set_icon") {
      // The page's picture is the icon file the panel is pointed at, and it is the only one there.
      std::string name = tr_desktop_test::item_property(*main, "IconName");
      EXPECT_TRUE(fs::exists(icons / (name + ".png"))) << name;
      EXPECT_EQ(std::distance(fs::directory_iterator(icons), fs::directory_iterator()), 1);
    }
  }
  EXPECT_TRUE(fs::is_empty(icons));  // the page's icon went with the change back to the application's

  // A tray of the page's own, with a generated id; taken off the bus when removed.
  Json made = d.invoke("plugin:tray|new", {{"options", {{"title", "page"}}}});
  ASSERT_TRUE(made.is_array()) << made.dump();
  const std::string id = made[1].get<std::string>();
  // The number comes from this being the first tray made without an id in this process; making
  // another one earlier in the test would change it.
  EXPECT_EQ(id, "tray-1");
  auto page = tray_item(watcher, id);
  ASSERT_TRUE(page) << watcher.count() << " items registered; the desktop's threads:\n" << d.app.threads();
  property(*page, "XAyatanaLabel", "page");
  property(*page, "Status", "Active");
  // A menu given later, and taken away.
  const std::string path = tr_desktop_test::item_property(*page, "Menu");
  // No id is given here, so make has nothing to compare and just returns the resource id.
  const std::uint32_t only = d.make("MenuItem", {{"text", "Only"}});
  const std::uint32_t menu = d.make("Menu", {{"items", {{only, "MenuItem"}}}});
  auto shows = [&](const std::string& expected) {
    std::string last;
    bool ok = eventually([&] { return (last = menu_text(menu_layout(page->first, path))) == expected; });
    EXPECT_TRUE(ok) << last;
  };
  shows("");
  EXPECT_EQ(d.invoke("plugin:tray|set_menu", {{"rid", made[0]}, {"menu", {menu, "Menu"}}}), nullptr);
  shows("Only");
  EXPECT_EQ(d.invoke("plugin:tray|set_menu", {{"rid", made[0]}, {"menu", nullptr}}), nullptr);
  shows("");
  EXPECT_EQ(d.invoke("plugin:tray|remove_by_id", {{"id", id}}), nullptr);
  // A failed read comes back as text that begins with "error: ". Waiting for that text is how the
  // test sees that the item has left the bus.
  EXPECT_TRUE(eventually([&] { return tr_desktop_test::item_property(*page, "Id").starts_with("error: "); }));
  EXPECT_EQ(d.invoke("plugin:tray|get_by_id", {{"id", id}}), nullptr);
  // The two errors differ on purpose of the checks: the resource id still leads to the tray and
  // says that it was removed, while the tray's id is no longer known at all.
  EXPECT_EQ(d.invoke("plugin:tray|set_title", {{"rid", made[0]}, {"title", "x"}}),
            "error: the tray `" + id + "` has been removed");
  EXPECT_EQ(d.invoke("plugin:tray|remove_by_id", {{"id", id}}), "error: no tray has the id `" + id + "`");
  property(*main, "Status", "Active");
}

// Each row is a call that must fail with exactly the given text. The rows share one item, one
// menu, one submenu and one image, and nothing may change them on the way.
TEST(DesktopMenusTest, BadIdsAndArgumentsGetClearErrors) {
  tr_test::TempDir dir;
  Watcher watcher;
  tr_desktop_test::Display x;
  MenuDesktop d(dir / "home", {"--background"});
  ASSERT_NE(d.port, 0);
  const std::uint32_t item = d.make("MenuItem", {{"id", "a"}, {"text", "A"}});
  const std::uint32_t menu = d.make("Menu", Json::object());
  const std::uint32_t sub = d.make("Submenu", {{"text", "Sub"}});
  // An image is an open resource too, but neither a menu item nor a tray. It serves for the cases
  // in which the id exists and its type is wrong.
  Json image = d.invoke("plugin:image|new", red_square());
  ASSERT_TRUE(image.is_number()) << image.dump();
  // Builds the common form of an argument error. With the key kind and the command menu|new it
  // begins "error: invalid args `kind` for command `plugin:menu|new`: ", and the reason follows.
  auto bad = [](const std::string& key, const std::string& command, const std::string& reason) {
    return "error: invalid args `" + key + "` for command `plugin:" + command + "`: " + reason;
  };
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Resource ids are given out at run time, so the expected texts that mention one are put
  // together from the id received.
  const std::string n = std::to_string(item);
  // Some rows depend on the failures before them leaving no trace: the insert at position 5
  // expects a menu of 0 items, and the remove expects that `a` never got into it. The two popup
  // rows use the same hidden window, yet the one with a malformed position gets the argument
  // error, so arguments are checked before the window is.
  const Case cases[] = {
      {"menu|new",
       {{"kind", "Window"}},
       bad("kind", "menu|new",
           "unknown variant `Window`, expected one of `Menu`, `MenuItem`, `Predefined`, `Submenu`, `Check`, `Icon`")},
      {"menu|new",
       {{"kind", "MenuItem"}, {"options", Json::object()}},
       bad("options", "menu|new", "missing field `text`")},
      {"menu|new",
       {{"kind", "MenuItem"}, {"options", {{"text", 3}}}},
       bad("options", "menu|new", "invalid type: a number, expected a string for `text`")},
      {"menu|new",
       {{"kind", "MenuItem"}, {"options", {{"text", "x"}, {"accelerator", "CmdOrCtrl+F13"}}}},
       "error: unknown key `F13` in the shortcut `CmdOrCtrl+F13`"},
      {"menu|new",
       {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}},
       "error: the predefined item `Services` is not available on Linux"},
      {"menu|new",
       {{"kind", "Predefined"}, {"options", {{"item", "HideOthers"}}}},
       "error: the predefined item `HideOthers` is not available on Linux"},
      {"menu|new",
       {{"kind", "Predefined"}, {"options", {{"item", "Nope"}}}},
       bad("options", "menu|new", "unknown predefined item `Nope`")},
      {"menu|new",
       {{"kind", "Icon"}, {"options", {{"text", "x"}, {"icon", true}}}},
       bad("options", "menu|new",
           "invalid type: a boolean, expected an image: a resource id, bytes, a path or RGBA pixels")},
      {"menu|text", {{"rid", 999}, {"kind", "MenuItem"}}, "error: no open resource has the id 999"},
      {"menu|text", {{"rid", item}, {"kind", "Check"}}, "error: the resource " + n + " is a MenuItem, not a Check"},
      {"menu|text",
       {{"rid", image}, {"kind", "MenuItem"}},
       "error: the resource " + image.dump() + " is not a menu or a menu item"},
      {"menu|text", {{"rid", menu}, {"kind", "Menu"}}, "error: a Menu has no text"},
      {"menu|set_checked", {{"rid", item}, {"checked", true}}, "error: a MenuItem has no check mark"},
      {"menu|set_enabled",
       {{"rid", item}, {"kind", "MenuItem"}},
       bad("enabled", "menu|set_enabled",
           "command plugin:menu|set_enabled missing "
           "required key enabled")},
      {"menu|append",
       {{"rid", item}, {"kind", "MenuItem"}, {"items", Json::array()}},
       "error: a MenuItem has no items"},
      {"menu|append",
       {{"rid", menu}, {"kind", "Menu"}, {"items", {{menu, "Menu"}}}},
       "error: a menu cannot go inside another menu; a submenu can"},
      {"menu|append",
       {{"rid", sub}, {"kind", "Submenu"}, {"items", {{sub, "Submenu"}}}},
       "error: a submenu cannot go inside itself"},
      {"menu|append",
       {{"rid", menu}, {"kind", "Menu"}, {"items", {{item}}}},
       bad("items", "menu|append", "invalid length 1, expected a resource id and a kind")},
      {"menu|insert",
       {{"rid", menu}, {"kind", "Menu"}, {"items", {{item, "MenuItem"}}}, {"position", 5}},
       "error: position 5 is past the end of the 0 items of the menu"},
      {"menu|remove",
       {{"rid", menu}, {"kind", "Menu"}, {"item", {item, "MenuItem"}}},
       "error: the item `a` is not in this Menu"},
      {"menu|set_as_window_menu", {{"rid", menu}, {"window", "other"}}, "error: window \"other\" not found"},
      {"menu|set_as_app_menu",
       {{"rid", sub}},
       "error: the resource " + std::to_string(sub) + " is a Submenu, not a Menu"},
      {"menu|popup",
       {{"rid", menu}, {"kind", "Menu"}},
       "error: couldn't pop up the menu: the main window is not shown"},
      {"menu|popup",
       {{"rid", menu}, {"kind", "Menu"}, {"at", {{"x", 1}}}},
       bad("at", "menu|popup", "expected {\"Logical\": {x, y}} or {\"Physical\": {x, y}}")},
      {"tray|new", {{"options", {{"id", "main"}}}}, "error: a tray with the id `main` is already there"},
      {"tray|new", {{"options", {{"menu", {item, "MenuItem"}}}}}, "error: a tray's menu is a menu or a submenu"},
      {"tray|remove_by_id", {{"id", "nope"}}, "error: no tray has the id `nope`"},
      {"tray|set_title", {{"rid", image}, {"title", "x"}}, "error: the resource " + image.dump() + " is not a tray"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the command and its
  // arguments tell which row it was.
  for (const auto& c : cases)
    EXPECT_EQ(d.invoke("plugin:" + c.command, c.args), c.error) << c.command << " " << c.args.dump();
  // Nothing that failed was kept: the menu is still empty and no tray was added.
  EXPECT_EQ(d.invoke("plugin:menu|items", {{"rid", menu}, {"kind", "Menu"}}), Json::array());
  // The first generated tray id would be tray-1, so its absence shows that the failed calls made
  // no tray.
  EXPECT_EQ(d.invoke("plugin:tray|get_by_id", {{"id", "tray-1"}}), nullptr);
  // Menus of the macOS application menu are accepted and change nothing here.
  EXPECT_EQ(d.invoke("plugin:menu|set_as_help_menu_for_nsapp", {{"rid", sub}}), nullptr);
  EXPECT_EQ(d.invoke("plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", sub}}), nullptr);
}

// Presses on the X display: keys with Control and Shift in a window, and the
// pointer's first button at a point of the screen.
struct Pointer {
  // Without a name Xlib takes the display from the DISPLAY variable. A null result is turned into
  // an exception here, so the other methods and the destructor can count on an open connection.
  Pointer() : d(XOpenDisplay(nullptr)) {
    if (!d) throw std::runtime_error("no X display");
  }
  ~Pointer() { XCloseDisplay(d); }
  // The connection has one owner; a copy would close it a second time.
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;
  void control_shift(unsigned long window, KeySym key) const {
    // Synthetic key events go to whichever window has the input focus, so the focus is set first.
    // X refuses the focus to a window that is not viewable, which is why the tests wait for the
    // window before they press keys.
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    // XTest works with key codes, which depend on the keyboard map of the server, so they are
    // looked up from the key symbols.
    KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), shift = XKeysymToKeycode(d, XK_Shift_L);
    KeyCode k = XKeysymToKeycode(d, key);
    // The modifiers go down before the key and come up after it, as with a real hand. One left
    // down would alter every later key press and click on this display.
    XTestFakeKeyEvent(d, ctrl, True, 0);
    XTestFakeKeyEvent(d, shift, True, 0);
    XTestFakeKeyEvent(d, k, True, 0);
    XTestFakeKeyEvent(d, k, False, 0);
    XTestFakeKeyEvent(d, shift, False, 0);
    XTestFakeKeyEvent(d, ctrl, False, 0);
    // Sends the queued requests and waits until the server has handled them, so the keys have been
    // pressed when the method returns.
    XSync(d, False);
  }
  // Held for a while: the toolkit's menu bar keeps a menu open on a release
  // that follows the press at once.
  void click(int x, int y, std::chrono::milliseconds held = std::chrono::milliseconds(0)) const {
    // The coordinates are those of the screen, not of a window, and -1 means the screen the
    // pointer is on. The sync after each request puts the pointer in place before the button goes
    // down, and makes the hold begin only once the press has been handled.
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XSync(d, False);
    XTestFakeButtonEvent(d, 1, True, 0);
    XSync(d, False);
    std::this_thread::sleep_for(held);
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
  }
  // The window's top-left corner on the screen.
  std::pair<int, int> origin(unsigned long window) const {
    // Xlib insists on a place for the child window, though its value is not used. The window's own
    // point 0, 0 is translated into the coordinates of the root window.
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y};
  }
  // The screen's windows that are shown now.
  std::set<unsigned long> shown() const {
    // Only direct children of the root window are listed, which covers top-level windows and
    // pop-up menus but no widgets inside them.
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::set<unsigned long> out;
    XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      // Windows that exist but are not mapped are left out, so a pop-up counts only from the
      // moment it can be seen.
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) out.insert(children[i]);
    }
    // The list belongs to the caller and has to be given back to Xlib; it is null when there are
    // no children.
    if (children) XFree(children);
    return out;
  }
  Display* d;
};

// Key presses and clicks are told apart only by how many choices have come in, so the numbers 1, 2
// and 3 below follow the order of the actions.
TEST(DesktopMenusTest, PageMenuOnTheMenuBarAnswersItsShortcutAndThePointerUntilTheOwnMenuIsBack) {
  tr_test::TempDir dir;
  Watcher watcher;
  tr_desktop_test::Display x;
  Pointer pointer;
  MenuDesktop d(dir / "home", {});
  ASSERT_NE(d.port, 0);
  unsigned long window = 0;
  // The search stores its result in window on every try, so after the wait the variable holds the
  // window that was found viewable.
  ASSERT_TRUE(eventually([&] { return x.viewable(window = x.find_window(d.app.pid(), "Tallowreach")); }));
  const std::uint32_t go = d.make("MenuItem", {{"id", "bar-go"}, {"text", "Go"}, {"accelerator", "CmdOrCtrl+K"}}, 21);
  const std::uint32_t tools = d.make("Submenu", {{"id", "tools"}, {"text", "Tools"}});
  const std::uint32_t menu = d.make("Menu", {{"items", {{go, "MenuItem"}, {tools, "Submenu"}}}});
  // The answer names the menu that was on the bar before. It has to be kept, as the test puts that
  // same menu back later.
  Json previous = d.invoke("plugin:menu|set_as_app_menu", {{"rid", menu}});
  ASSERT_TRUE(previous.is_array()) << previous.dump();
  EXPECT_EQ(d.invoke("plugin:menu|items", {{"rid", previous[0]}, {"kind", "Menu"}}).size(), 4u);

  // The page's shortcut, then a click on its item at the start of the bar.
  pointer.control_shift(window, XK_k);
  ASSERT_TRUE(eventually([&] { return d.choices().size() == 1; })) << d.app.err();
  Json view;
  // The page starts below the menu bar, so its y position is the height of the bar. It is polled
  // because it is 0 until the bar has been laid out.
  ASSERT_TRUE(eventually([&] {
    view = d.invoke("plugin:webview|webview_position", {{"label", "main"}});
    return view.is_object() && view["y"].get<int>() > 0;
  })) << view.dump();
  auto [left, top] = pointer.origin(window);
  // Half the page's offset is the middle of the bar: for a bar 30 pixels high the click lands 15
  // below the window's top. Twelve pixels from the left edge is inside the first item.
  pointer.click(left + 12, top + view["y"].get<int>() / 2, std::chrono::milliseconds(700));
  ASSERT_TRUE(eventually([&] { return d.choices().size() == 2; }));
  EXPECT_EQ(d.choices(), (std::vector<std::pair<int, std::string>>{{21, "bar-go"}, {21, "bar-go"}}));
  // A new shortcut takes the old one's place.
  EXPECT_EQ(
      d.invoke("plugin:menu|set_accelerator", {{"rid", go}, {"kind", "MenuItem"}, {"accelerator", "CmdOrCtrl+J"}}),
      nullptr);
  // Two presses bring one new choice: the total goes from 2 to 3, and K no longer adds to it.
  pointer.control_shift(window, XK_k);
  pointer.control_shift(window, XK_j);
  ASSERT_TRUE(eventually([&] { return d.choices().size() >= 3; }));
  EXPECT_EQ(d.choices().size(), 3u);
  // The application's own bar is gone: its shortcut for the sessions list does nothing now.
  pointer.control_shift(window, XK_o);

  // The application's menu back: its shortcut reaches the page as "menu", the page's no longer does.
  Json back = d.invoke("plugin:menu|set_as_window_menu", {{"rid", previous[0]}, {"window", "main"}});
  ASSERT_TRUE(back.is_array()) << back.dump();
  EXPECT_EQ(d.invoke("plugin:menu|items", {{"rid", back[0]}, {"kind", "Menu"}}).size(), 2u);
  // The default menu is the application's own, made anew.
  Json fresh = d.invoke("plugin:menu|create_default", Json::object());
  ASSERT_TRUE(fresh.is_array()) << fresh.dump();
  Json titles = Json::array();
  for (const auto& top : d.invoke("plugin:menu|items", {{"rid", fresh[0]}, {"kind", "Menu"}}))
    titles.push_back(d.invoke("plugin:menu|text", {{"rid", top[0]}, {"kind", "Submenu"}}));
  EXPECT_EQ(titles, Json({"Tallowreach", "Edit", "Session", "Window"}));
  // J is pressed before O. Once O's event has come in, a count of choices that is still 3 shows
  // that J did nothing.
  pointer.control_shift(window, XK_j);
  pointer.control_shift(window, XK_o);
  ASSERT_TRUE(eventually([&] { return !d.events->named("menu").empty(); })) << d.app.err();
  // O was pressed twice in this test, but there is just one event: the press made while the page's
  // menu was on the bar sent nothing.
  EXPECT_EQ(d.events->named("menu"), std::vector<Json>{"session:list"});
  EXPECT_EQ(d.choices().size(), 3u);
}

// The application starts without --background here, because a menu can only pop up over a window
// that is shown.
TEST(DesktopMenusTest, PoppedUpMenuTakesTheChoiceOfThePointer) {
  tr_test::TempDir dir;
  Watcher watcher;
  tr_desktop_test::Display x;
  Pointer pointer;
  MenuDesktop d(dir / "home", {});
  ASSERT_NE(d.port, 0);
  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] { return x.viewable(window = x.find_window(d.app.pid(), "Tallowreach")); }));
  const std::uint32_t first = d.make("MenuItem", {{"id", "pick"}, {"text", "Pick me"}}, 31);
  const std::uint32_t second = d.make("MenuItem", {{"id", "other"}, {"text", "Not me"}}, 32);
  const std::uint32_t menu = d.make("Menu", {{"items", {{first, "MenuItem"}, {second, "MenuItem"}}}});
  // The pop-up's window has no name to search for, so it is found as the one that is shown
  // afterwards and was not before.
  const std::set<unsigned long> before = pointer.shown();
  EXPECT_EQ(
      d.invoke("plugin:menu|popup",
               {{"rid", menu}, {"kind", "Menu"}, {"window", "main"}, {"at", {{"Physical", {{"x", 40}, {"y", 60}}}}}}),
      nullptr);
  // The pop-up is a window of its own, put where it was asked for.
  unsigned long popup = 0;
  ASSERT_TRUE(eventually([&] {
    for (unsigned long w : pointer.shown())
      if (!before.contains(w)) popup = w;
    return popup != 0;
  }));
  auto [wx, wy] = pointer.origin(window);
  auto [px, py] = pointer.origin(popup);
  // The position asked for counts from the window's corner, not the screen's. With the window at
  // 100, 100 the pop-up should start near 140, 160, and any x from 128 to 152 is accepted.
  EXPECT_NEAR(px, wx + 40, 12);
  EXPECT_NEAR(py, wy + 60, 12);
  // Twenty pixels across and 14 down from the pop-up's corner is inside its first entry. A click
  // on the second one would give {32, "other"} instead.
  pointer.click(px + 20, py + 14);
  ASSERT_TRUE(eventually([&] { return !d.choices().empty(); })) << d.app.err();
  EXPECT_EQ(d.choices(), (std::vector<std::pair<int, std::string>>{{31, "pick"}}));
}

}  // namespace menus_test
}  // namespace
