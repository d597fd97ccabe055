// Which windows may call the shell's own commands, and the bodies of those the
// page is granted: identity, paths, the link opener, the window, restart.
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "tr_core/version.hpp"
#include "tr_test.hpp"
#include "window/permissions.hpp"
#include "window/shell_commands.hpp"

namespace {
namespace permissions_test {

namespace permissions = tr_desktop_lib::permissions;
namespace shell = tr_desktop_lib::shell_commands;
using Json = tr_core::json::Value;
using permissions::Caller;

// Checks who may call the shell's commands and what those commands answer. permissions::check
// decides from the command key, the window label and whether the page is local; shell::run carries
// a command out with the functions given in Hooks and throws tr_core::Error on failure. The first
// tests call these two directly. The fixture at the end goes through Commands, where a refusal and
// a failure both come back through a callback as false with a message. The callers declared here
// are two granted windows, one without grants, and a granted label on a remote page.
const Caller kMain{"main", true};
const Caller kMicrobrowser{"microbrowser", true};
const Caller kOther{"settings", true};
const Caller kRemoteMain{"main", false};

TEST(PermissionsTest, GrantsGoByCommandWindowAndLocalPage) {
  // Keys and labels match whole and by case: "plugin:app|Version" and the window "main2" are
  // refused although "version" and "main" are granted.
  struct Case {
    std::string key;
    Caller caller;
    bool allowed;
  } cases[] = {
      {"plugin:app|version", kMain, true},
      {"plugin:app|shell_version", kMicrobrowser, true},
      {"plugin:window|set_theme", kMicrobrowser, true},
      {"plugin:window|set_fullscreen", kMain, true},
      {"plugin:window|start_dragging", kMain, true},
      {"plugin:window|internal_toggle_maximize", kMain, true},
      {"plugin:process|restart", kMain, true},
      {"plugin:opener|open_url", kMain, true},
      {"plugin:updater|download_and_install", kMain, true},
      {"plugin:path|resolve_directory", kMicrobrowser, true},
      {"plugin:menu|set_as_help_menu_for_nsapp", kMain, true},
      {"plugin:tray|set_icon_with_as_template", kMain, true},
      // Not granted at all.
      {"plugin:process|exit", kMain, false},
      {"plugin:notification|notify", kMain, false},
      {"plugin:notification|is_permission_granted", kMain, false},
      {"plugin:notification|request_permission", kMain, false},
      {"plugin:window|close", kMain, false},
      {"plugin:window|hide", kMain, false},
      {"plugin:window|minimize", kMain, false},
      {"plugin:window|set_position", kMain, false},
      {"plugin:window|set_size", kMain, false},
      {"plugin:window-state|save_window_state", kMain, false},
      {"plugin:autostart|enable", kMain, false},
      {"plugin:app|Version", kMain, false},
      // Granted commands from another window or from a remote page.
      {"plugin:app|version", kOther, false},
      {"plugin:app|version", Caller{"main2", true}, false},
      {"plugin:app|version", kRemoteMain, false},
      {"plugin:window|is_fullscreen", Caller{"microbrowser", false}, false},
  };
  for (const auto& c : cases) {
    // check returns the refusal text, or nothing when the call is allowed, hence the negation
    // below.
    auto refused = permissions::check(c.key, c.caller);
    EXPECT_EQ(!refused, c.allowed) << c.key << " " << c.caller.label << " " << c.caller.local;
  }
  EXPECT_EQ(permissions::check("plugin:process|exit", kMain), "plugin:process|exit not allowed on window \"main\"");
  EXPECT_EQ(permissions::check("plugin:app|version", kOther), "plugin:app|version not allowed on window \"settings\"");
  // The label alone would be granted here, so the message names the remote page as the reason.
  EXPECT_EQ(permissions::check("plugin:app|version", kRemoteMain),
            "plugin:app|version not allowed on window \"main\" from a remote page");
}

TEST(PermissionsTest, EveryGrantIsLocalToTheTwoWindows) {
  const auto& table = permissions::allowed_commands();
  size_t grants = 0;
  for (const auto& [key, list] : table) {
    EXPECT_EQ(key.substr(0, 7), "plugin:");
    // A command can hold several grants, and each one must carry the restriction itself: a single
    // grant open to remote pages would fail here.
    for (const auto& g : list) {
      EXPECT_TRUE(g.local_only) << key;
      EXPECT_EQ(g.windows, (std::vector<std::string_view>{"main", "microbrowser"})) << key;
    }
    grants += list.size();
  }
  EXPECT_EQ(table.at("plugin:window|is_fullscreen").size(), 2u);
  EXPECT_EQ(table.at("plugin:window|internal_toggle_maximize").size(), 2u);
  EXPECT_EQ(table.at("plugin:window|set_fullscreen").size(), 1u);
  // The two numbers belong together: 102 commands with one grant each, plus a second one for
  // is_fullscreen and for internal_toggle_maximize, make 104. A new command with one grant raises
  // both by one.
  EXPECT_EQ(table.size(), 102u);
  EXPECT_EQ(grants, 104u);
  // "plugin:" is 7 characters long, so a match at position 7 means that the key's service name
  // begins with this text. The same word later in a key is no match.
  for (std::string_view service : {"notification", "window-state", "autostart"})
    for (const auto& [key, list] : table) EXPECT_NE(key.find(service), 7u) << key;
}

TEST(PermissionsTest, OnlyWebMailAndPhoneLinksOpen) {
  tr_desktop_lib::Context context = tr_desktop_lib::build_context({.endpoint = "https://t.example"});
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://localhost:1420/", true},
      {"mailto:someone@example.com", true},
      {"tel:+15550100", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/file", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {"--help", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    shell::Hooks hooks;
    // The hook only records the address, so no browser starts and the test can see whether a
    // refused link got this far.
    hooks.open_url = [&](const std::string& url) { opened.push_back(url); };
    try {
      Json v = shell::run(context, hooks, "plugin:opener|open_url", Json{{"url", c.url}}, kMain);
      // This line is reached only if the command did not throw, so it fails for a link that should
      // have been refused; the catch block covers the opposite case.
      EXPECT_TRUE(c.opens) << c.url;
      EXPECT_EQ(v, nullptr);
      EXPECT_EQ(opened, std::vector<std::string>{c.url});
    } catch (const tr_core::Error& e) {
      EXPECT_FALSE(c.opens) << c.url << ": " << e.chain();
      EXPECT_EQ(e.chain(), "not allowed to open the url " + c.url);
      // The refusal has to come before the hook is called, not after the link was already handed
      // over.
      EXPECT_TRUE(opened.empty()) << c.url;
    }
  }
}

TEST(ShellCommandsTest, PathHelpers) {
  // The paths are handled as text and need not exist. In join, ".." cancels the part before it and
  // an absolute part drops what came earlier: "a", "/b", "c/" gives "/b/c". A ".." at the root is
  // dropped, and a result with nothing left becomes ".". Only the last extension counts, and a
  // leading dot as in ".bashrc" starts none.
  struct Case {
    std::string key;
    Json args;
    Json expected;  // a string starting "error: " is the failure text
  } cases[] = {
      {"basename", {{"path", "/a/b.txt"}}, "b.txt"},
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
      {"basename", {{"path", "/a/b/"}, {"ext", nullptr}}, "b"},
      {"basename", {{"path", "/"}}, "error: `/` has no file name"},
      {"basename", {{"path", "a/.."}}, "error: `a/..` has no file name"},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "/"}}, "error: `/` has no parent folder"},
      {"extname", {{"path", "x/y.tar.gz"}}, "gz"},
      {"extname", {{"path", "x/.bashrc"}}, "error: `x/.bashrc` has no extension"},
      {"extname", {{"path", "x.d/readme"}}, "error: `x.d/readme` has no extension"},
      {"is_absolute", {{"path", "/tmp"}}, true},
      {"is_absolute", {{"path", "tmp"}}, false},
      {"join", {{"paths", {"a", "b", "..", "c"}}}, "a/c"},
      {"join", {{"paths", {"a", "/b", "c/"}}}, "/b/c"},
      {"join", {{"paths", Json::array()}}, "."},
      {"join",
       {{"paths", {"a", 1}}},
       "error: invalid args `paths` for command `plugin:path|join`: invalid type: a "
       "number, expected a string"},
      {"normalize", {{"path", "a/./b//c/"}}, "a/b/c"},
      {"normalize", {{"path", "/../x"}}, "/x"},
      {"normalize", {{"path", "a/.."}}, "."},
      {"normalize", {{"path", ""}}, "."},
      {"normalize", Json::object(),
       "error: invalid args `path` for command `plugin:path|normalize`: command plugin:path|normalize missing "
       "required key path"},
  };
  tr_desktop_lib::Context context = tr_desktop_lib::build_context({.endpoint = "https://t.example"});
  for (const auto& c : cases) {
    std::string key = "plugin:path|" + c.key;
    Json got;
    try {
      // Empty hooks are enough, since the path commands need nothing from the shell.
      got = shell::run(context, {}, key, c.args, kMain);
    } catch (const tr_core::Error& e) {
      // Folding the failure into the same value lets one comparison cover results and errors
      // alike.
      got = "error: " + e.chain();
    }
    EXPECT_EQ(got, c.expected) << key << " " << c.args.dump();
  }
}

TEST(ShellCommandsTest, WindowCommandsUseWhatTheShellOffers) {
  tr_desktop_lib::Context context = tr_desktop_lib::build_context({.endpoint = "https://t.example"});
  std::vector<int> themes;
  shell::Hooks hooks;
  hooks.main_focused = [] { return true; };
  hooks.apply_theme = [&](int theme) { themes.push_back(theme); };
  // The hooks are a parameter so that the same command can run with and without the shell's
  // functions. Failures come back as text beginning "error: ".
  auto run = [&](const shell::Hooks& h, const std::string& key, const Json& args, const Caller& caller) -> Json {
    try {
      return shell::run(context, h, key, args, caller);
    } catch (const tr_core::Error& e) {
      return "error: " + e.chain();
    }
  };
  EXPECT_EQ(run(hooks, "plugin:window|set_theme", {{"label", "main"}, {"value", "dark"}}, kMain), nullptr);
  EXPECT_EQ(run(hooks, "plugin:window|set_theme", {{"value", "light"}}, kMain), nullptr);
  EXPECT_EQ(run(hooks, "plugin:window|set_theme", {{"value", nullptr}}, kMain), nullptr);
  // dark, light and null arrive at the hook as 2, 1 and 0, in the order of the calls above. The
  // calls without a label worked too: the caller's own window then stands in.
  EXPECT_EQ(themes, (std::vector<int>{2, 1, 0}));
  // Variant names are compared by case, so "Dark" is an unknown value and not another spelling of
  // "dark".
  EXPECT_EQ(run(hooks, "plugin:window|set_theme", {{"value", "Dark"}}, kMain),
            "error: invalid args `value` for command `plugin:window|set_theme`: unknown variant `Dark`, expected "
            "`light` or `dark`");
  EXPECT_EQ(run(hooks, "plugin:window|is_focused", Json::object(), kMain), true);
  EXPECT_EQ(run(hooks, "plugin:window|title", Json::object(), kMain), "Tallowreach");
  // The floating window is not kept by this shell.
  EXPECT_EQ(run(hooks, "plugin:window|is_focused", Json::object(), kMicrobrowser),
            "error: window \"microbrowser\" not found");
  // Still the three themes from before: neither the refused value nor the calls since have reached
  // the hook.
  EXPECT_EQ(themes.size(), 3u);
  // Without the shell's function the command says so.
  EXPECT_EQ(run({}, "plugin:window|set_theme", {{"value", "dark"}}, kMain),
            "error: the plugin:window|set_theme command is not part of this build yet");
  EXPECT_EQ(run(hooks, "plugin:window|set_fullscreen", {{"value", true}}, kMain),
            "error: the plugin:window|set_fullscreen command is not part of this build yet");
  // The updater's commands reach the updater (this one before anything is fetched).
  EXPECT_EQ(run(hooks, "plugin:updater|download", {{"rid", 4242}, {"onEvent", 1}}, kMain),
            "error: no update is known by the id 4242; check for one first");
  EXPECT_EQ(run(hooks, "plugin:app|bundle_type", Json::object(), kMain), nullptr);
  EXPECT_EQ(run(hooks, "plugin:app|supports_multiple_windows", Json::object(), kMain), true);
}

// The host command table: shell commands are checked by caller, host commands never.
class CommandTableTest : public testing::Test {
 protected:
  // The order of the members matters. They are built from top to bottom and destroyed in reverse:
  // home needs dir, state needs home and runtime, and commands takes all of them, so it has to
  // stay last.
  tr_test::TempDir dir;
  tr_core::Home home = tr_core::Home::at(dir.path());
  tr_core::runtime::Runtime runtime;
  // State hands its work over as functions, which are posted to the runtime's io context and so do
  // not run inside the caller's own call.
  tr_desktop_lib::AppState state = tr_desktop_lib::AppState::open(
      home, tr_core::config::Config{}, [this](std::function<void()> work) { asio::post(runtime.io(), work); });
  tr_desktop_lib::Context context = tr_desktop_lib::build_context({.endpoint = "https://t.example"});
  int restarts = 0;
  // The lambda is called on the spot, and its result is the Hooks value passed in. The restart
  // hook only counts, so the test process keeps running.
  tr_desktop_lib::Commands commands{state, home, context, runtime, [this] {
                                      shell::Hooks h;
                                      h.restart = [this] { ++restarts; };
                                      return h;
                                    }()};

  // Turns the callback interface into a blocking call that returns the success flag with the
  // answer or the error text.
  std::pair<bool, Json> invoke(const std::string& name, const Caller& caller, Json args = Json::object()) {
    // std::promise can't be copied, while a callback kept in a std::function must be; the shared
    // pointer makes the lambda copyable. The callback may come only once, as a second set_value
    // would throw.
    auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = answer->get_future();
    tr_desktop_lib::Call call{name, std::move(args), caller};
    commands.invoke(std::move(call), [answer](bool ok, Json v) { answer->set_value({ok, std::move(v)}); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    return future.get();
  }
};

TEST_F(CommandTableTest, HostCommandsAnswerEveryWindowShellCommandsOnlyGrantedOnes) {
  // The last two callers have no shell grants, yet the host commands must answer them just as they
  // answer the main window.
  for (const Caller& caller : {kMain, kOther, kRemoteMain}) {
    auto settings = invoke("memory_settings", caller);
    EXPECT_TRUE(settings.first) << caller.label << settings.second.dump();
    EXPECT_EQ(settings.second["summary_model"]["values"].size(), 3u);
    EXPECT_EQ(invoke("microbrowser_replay", caller), std::make_pair(true, Json{{"events", Json::array()}}));
  }
  EXPECT_EQ(invoke("plugin:app|version", kMain), std::make_pair(true, Json(tr_core::kVersion)));
  EXPECT_EQ(invoke("plugin:app|version", kOther),
            std::make_pair(false, Json("plugin:app|version not allowed on window \"settings\"")));
  EXPECT_EQ(invoke("plugin:process|exit", kMain),
            std::make_pair(false, Json("plugin:process|exit not allowed on window \"main\"")));
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(invoke("plugin:process|restart", kRemoteMain).first, false);
  // The count is unchanged, so the refusal came before the hook and not merely in the answer.
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(invoke("plugin:process|restart", kMain), std::make_pair(true, Json(nullptr)));
  // The count is read as soon as invoke returns, so the hook has to run before the answer is
  // given.
  EXPECT_EQ(restarts, 1);
  // This command passes the caller check, as the different message shows; it is refused only
  // because nothing carries it out.
  EXPECT_EQ(invoke("plugin:menu|new", kMain),
            std::make_pair(false, Json("the plugin:menu|new command is not part of this build yet")));
  // The call comes from a window without grants and still reaches the command's own check of its
  // value, which goes by case: "opus" is listed, "Opus" is not.
  EXPECT_EQ(invoke("memory_set", kOther, {{"name", "summary_model"}, {"value", "Opus"}}),
            std::make_pair(false, Json("`Opus` is not a value for summary_model (haiku, sonnet, opus)")));
  // Arguments are not converted: the text "yes" is an error and does not count as true.
  EXPECT_EQ(invoke("agent_set_feature", kMain, {{"name", "recall"}, {"on", "yes"}}),
            std::make_pair(false, Json("invalid args `on` for command `agent_set_feature`: invalid type: a string, "
                                       "expected a boolean")));
}

}  // namespace permissions_test
}  // namespace
