// Confining agent children with bubblewrap: the rules, the command line, recognising programs
// that confine themselves, and real runs where only the allowed folders take writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tr_core/base/error.hpp"
#include "tr_session/agents/sandbox.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tr_session;

void write_exec(const fs::path& p, const std::string& body) {
  tr_test::write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

// Order is part of the contract, not only the contents. Several protected paths lie inside
// writable ones, such as `/h/.local/share/keyrings` in `/h/.local`, so they only stay closed if
// they are applied after the writable folders.
TEST(SandboxRules, ListTheWritableAndProtectedFoldersInOrder) {
  const sandbox::Rules r = sandbox::rules("/w", "/h", "/data/tr");
  const std::vector<fs::path> writable = {"/w",         "/tmp",     "/var/tmp",           "/dev",          "/h/.cache",
                                          "/h/.local",  "/h/.npm",  "/h/.cargo/registry", "/h/.cargo/git", "/h/.rustup",
                                          "/h/.config", "/h/.kiro", "/h/.gemini",         "/h/.codex"};
  const std::vector<fs::path> protected_ = {"/h/.tallowreach",
                                            "/data/tr",
                                            "/h/.emberglade",
                                            "/h/.ssh",
                                            "/h/.gnupg",
                                            "/h/.local/share/keyrings",
                                            "/h/.claude",
                                            "/h/.config/opencode/opencode.json",
                                            "/h/.gemini/settings.json",
                                            "/h/.kiro/settings",
                                            "/h/.codex/config.toml",
                                            "/w/.git/hooks",
                                            "/w/.git/config",
                                            "/w/.kiro/hooks"};
  EXPECT_EQ(r.writable, writable);
  EXPECT_EQ(r.protected_, protected_);
}

// Thirteen protected entries are fixed, and the data folder adds a fourteenth only when it is
// given and not already among them. So "" and the folder already listed under the home both give
// 13, and "/elsewhere" gives 14.
TEST(SandboxRules, DataFolderIsListedOnceAndAnUnknownHomeGivesRelativeEntries) {
  struct Case {
    fs::path home;
    fs::path data;
    std::size_t protected_count;
    fs::path first_home_writable;
  };
  const std::vector<Case> cases = {
      {"/h", "", 13, "/h/.cache"},
      {"/h", "/h/.tallowreach", 13, "/h/.cache"},
      {"/h", "/elsewhere", 14, "/h/.cache"},
      {"", "", 13, ".cache"},
  };
  for (const auto& c : cases) {
    const sandbox::Rules r = sandbox::rules("/w", c.home, c.data);
    EXPECT_EQ(r.protected_.size(), c.protected_count) << c.home << " " << c.data;
    // Index 4 is the first entry that depends on the home, after the work folder, `/tmp`,
    // `/var/tmp` and `/dev`. With an empty home it becomes the relative ".cache".
    EXPECT_EQ(r.writable.at(4), c.first_home_writable) << c.home;
    EXPECT_EQ(r.writable.at(0), fs::path("/w"));
  }
}

TEST(SandboxWrap, BindsWritableThenProtectedAndRunsTheCommandWithoutAShell) {
  sandbox::Rules r;
  // The relative ".cache" and ".ssh" must not appear in the result: such entries come from an
  // unknown home and name no fixed place. `/dev` is writable too, but is bound with `--dev-bind`
  // so that its device nodes work.
  r.writable = {"/w", "/dev", ".cache", "/h/.npm"};
  r.protected_ = {".ssh", "/h/.ssh", "/w/.git/hooks"};
  // bwrap applies its mounts in the order given. The whole root goes in read-only first, the
  // writable folders open parts of it, and the protected paths close parts of those again; with
  // `/w/.git/hooks` bound before `/w`, the later bind would cover it and leave the hooks writable.
  const std::vector<std::string> expected = {"/usr/bin/bwrap",
                                             "--ro-bind",
                                             "/",
                                             "/",
                                             "--dev-bind",
                                             "/dev",
                                             "/dev",
                                             "--proc",
                                             "/proc",
                                             "--bind-try",
                                             "/w",
                                             "/w",
                                             "--bind-try",
                                             "/h/.npm",
                                             "/h/.npm",
                                             "--ro-bind-try",
                                             "/h/.ssh",
                                             "/h/.ssh",
                                             "--ro-bind-try",
                                             "/w/.git/hooks",
                                             "/w/.git/hooks",
                                             "--chdir",
                                             "/w",
                                             "--",
                                             "/opt/agent",
                                             "acp",
                                             "a b; rm -rf /"};
  // The last argument holds spaces and a semicolon and must stay one element of the list, since no
  // shell splits or runs it.
  EXPECT_EQ(sandbox::wrap("/usr/bin/bwrap", {"/opt/agent", "acp", "a b; rm -rf /"}, r, "/w"), expected);

  // Without a command the line still ends in "--", the mark after which bwrap expects the program.
  const auto empty = sandbox::wrap("/usr/bin/bwrap", {}, sandbox::Rules{}, "/w");
  ASSERT_GE(empty.size(), 3u);
  EXPECT_EQ(empty.back(), "--");
}

TEST(SandboxSelf, RecognisesScriptsThatStartUnderTheirOwnSandbox) {
  tr_test::TempDir dir;
  const std::string padding(8200, '#');
  struct Case {
    std::string name;
    std::string content;
    bool expected;
  };
  // Only the head of a file is searched. In "marked-late-in-head" the word starts at byte 8011 (10
  // for the first line, 8000 of padding, 1 newline) and is found; in "marked-beyond-head" it
  // starts at 8216 and is not. "not-a-script" holds the word but lacks the leading "#!", and the
  // last two are too short to hold even that.
  const std::vector<Case> cases = {
      {"marked", "#!/bin/sh\nexec bwrap --ro-bind / / -- \"$0.real\"\n", true},
      {"marked-late-in-head", "#!/bin/sh\n" + std::string(8000, '#') + "\nbwrap\n", true},
      {"marked-beyond-head", "#!/bin/sh\n" + padding + "\nexec bwrap\n", false},
      {"plain-script", "#!/bin/sh\nexec agent \"$@\"\n", false},
      {"not-a-script", "ELF bwrap", false},
      {"one-byte", "#", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    write_exec(dir / c.name, c.content);
    EXPECT_EQ(sandbox::sandboxes_itself(dir / c.name), c.expected) << c.name;
  }
  // A path that cannot be read as a file, be it absent or a folder, gives false rather than an
  // error.
  EXPECT_FALSE(sandbox::sandboxes_itself(dir / "missing"));
  EXPECT_FALSE(sandbox::sandboxes_itself(dir.path()));

  // A link to a marked script is judged by the script.
  fs::create_symlink(dir / "marked", dir / "link");
  EXPECT_TRUE(sandbox::sandboxes_itself(dir / "link"));
}

TEST(SandboxSelf, ALauncherCommandIsJudgedByTheFileItsIndexNames) {
  tr_test::TempDir dir;
  // root/toolshim.json, root/pkg/bin/toolshim; commands are links named after the command.
  const fs::path root = dir / "root";
  fs::create_directories(root / "pkg" / "bin");
  write_exec(root / "pkg" / "bin" / "toolshim", "#!/bin/sh\n# dispatches by its name\n");
  write_exec(dir / "real-agent", "#!/bin/sh\nexec bwrap -- agent\n");
  // The index maps a command name to an object whose "path" names the real program. "agent" has a
  // proper one, "odd" has a number in its place, and "other" is left out.
  tr_test::write_file(root / "toolshim.json",
                      R"({"commands":{"agent":{"path":")" + (dir / "real-agent").string() + R"("},"odd":{"path":7}}})");
  fs::create_directories(dir / "bin");
  for (const char* name : {"agent", "other", "odd"})
    fs::create_symlink(root / "pkg" / "bin" / "toolshim", dir / "bin" / name);
  // The launcher holds no marker at this point, so true can only come from `real-agent`, found
  // through the link's own name.
  EXPECT_TRUE(sandbox::sandboxes_itself(dir / "bin" / "agent"));
  EXPECT_FALSE(sandbox::sandboxes_itself(dir / "bin" / "other"));  // no entry: the launcher itself
  EXPECT_FALSE(sandbox::sandboxes_itself(dir / "bin" / "odd"));    // not a path: the launcher itself

  // The launcher itself carrying the marker is judged by itself when its index has no entry.
  write_exec(root / "pkg" / "bin" / "toolshim", "#!/bin/sh\nexec bwrap \"$0\"\n");
  EXPECT_TRUE(sandbox::sandboxes_itself(dir / "bin" / "other"));
  // With an index that does not parse, the answer falls back to the launcher, which now carries
  // the marker. "agent" is therefore still true, but no longer because of `real-agent`.
  tr_test::write_file(root / "toolshim.json", "not json");
  EXPECT_TRUE(sandbox::sandboxes_itself(dir / "bin" / "agent"));
}

TEST(SandboxRequire, FailsWithTheReasonWhenBwrapIsMissingOrCannotStart) {
  tr_test::TempDir dir;
  fs::create_directories(dir / "none");
  fs::create_directories(dir / "broken");
  // These stand in for bwrap, so the test needs no real one. One explains itself on stderr and its
  // text becomes the reason; the other ends without a word, so the exit code is reported instead.
  write_exec(dir / "broken" / "bwrap",
             "#!/bin/sh\necho 'bwrap: No permissions to creating new namespace' >&2\nexit 1\n");
  fs::create_directories(dir / "silent");
  write_exec(dir / "silent" / "bwrap", "#!/bin/sh\nexit 3\n");
  struct Case {
    std::string path;
    std::string error;
  };
  // The first field is the PATH to search. A folder without bwrap and an empty PATH give the same
  // message.
  const std::vector<Case> cases = {
      {(dir / "none").string(), "the sandbox cannot start: bwrap was not found on PATH"},
      {"", "the sandbox cannot start: bwrap was not found on PATH"},
      {(dir / "broken").string(), "the sandbox cannot start: bwrap: No permissions to creating new namespace"},
      {(dir / "silent").string(), "the sandbox cannot start: bwrap ended with code 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(tr_test::error_of([&] { sandbox::require(c.path); }), c.error) << c.path;
}

// Real runs under bubblewrap; skipped where it cannot make its namespaces.
class SandboxRun : public ::testing::Test {
 protected:
  // `require` throws when bwrap is absent or cannot start. A skip raised in `SetUp` also keeps the
  // test body from running, so the bodies can rely on `bwrap` being set.
  void SetUp() override {
    try {
      bwrap = sandbox::require("/usr/bin:/bin:/usr/local/bin");
    } catch (const tr_core::Error& e) {
      GTEST_SKIP() << "bubblewrap cannot make its namespaces here: " << e.chain();
    }
  }
  fs::path bwrap;
};

// A real run: writes reach the work folder only; protected folders inside it and folders
// outside every writable one stay untouched.
TEST_F(SandboxRun, OnlyTheWritableFoldersTakeWrites) {
  tr_test::TempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work / ".git" / "hooks");
  fs::create_directories(dir / "other");
  tr_test::write_file(work / ".git" / "config", "[core]\n");

  sandbox::Rules r;
  // `dir` itself is not listed, so its other entries stay read-only although `work` lies inside
  // it.
  r.writable = {work, "/dev"};
  // "absent" does not exist on disk; the commands that must succeed below also show that such an
  // entry does not keep the sandbox from starting.
  r.protected_ = {work / ".git" / "hooks", work / ".git" / "config", dir / "absent"};
  struct Case {
    std::string target;
    bool written;
  };
  const std::vector<Case> cases = {
      {"made.txt", true},     {(work / "made2.txt").string(), true},   {".git/hooks/pre-commit", false},
      {".git/config", false}, {(dir / "other" / "x").string(), false}, {(dir / "outside.txt").string(), false},
      {"/dev/null", true},
  };
  for (const auto& c : cases) {
    // The target is passed as `$0` rather than pasted into the script, so the shell never parses
    // it as code. Relative targets resolve against `work`, where the sandbox starts the command. A
    // redirection that is refused makes the shell end with a non-zero status.
    const auto argv = sandbox::wrap(bwrap, {"/bin/sh", "-c", "echo changed > \"$0\"", c.target}, r, work);
    const tr_test::RunResult result = tr_test::run(argv);
    EXPECT_EQ(result.status == 0, c.written) << c.target << ": " << result.err;
  }
  EXPECT_EQ(tr_test::read_file(work / "made.txt"), "changed\n");
  // The exit code only tells what the shell saw; these checks look at the real disk from outside
  // the sandbox.
  EXPECT_EQ(tr_test::read_file(work / ".git" / "config"), "[core]\n");
  EXPECT_FALSE(fs::exists(work / ".git" / "hooks" / "pre-commit"));
  EXPECT_FALSE(fs::exists(dir / "other" / "x"));
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));
}

}  // namespace

namespace {

// The names in a folder, or nothing when it is missing.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // The `error_code` forms keep a folder that cannot be opened from throwing. A path that is a
  // plain file gives an empty list as well, which the callers use for protected files.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  // Directory order is not specified, so the names are sorted to make two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A real run with the real rules: every protected path, there or not yet there, takes no
// write, the folders they lie in keep their other entries writable, and nothing appears on
// disk that the agent did not write.
TEST_F(SandboxRun, ProtectedPathsTakeNoWritesWhetherOrNotTheyExist) {
  // The protected paths that are files; the others are treated as folders. The test creates and
  // attacks the two kinds differently.
  const std::vector<std::string> files = {".config/opencode/opencode.json", ".gemini/settings.json",
                                          ".codex/config.toml", ".git/config"};
  const auto is_file = [&](const fs::path& p) {
    // Comparing the end of the path, with a leading slash, fits entries under the home and under
    // the work folder alike.
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return p.string().ends_with("/" + f); });
  };
  // The first round leaves the protected paths out, the second creates them. Each round has its
  // own temporary folder, so nothing carries over.
  for (const bool there : {false, true}) {
    tr_test::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path work = dir / "work";
    sandbox::Rules r = sandbox::rules(work, home, dir / "data");
    // The test's folders lie in /tmp; here it is not writable, as a real home is not.
    std::erase_if(r.writable, [](const fs::path& p) { return p == "/tmp" || p == "/var/tmp"; });
    // Each folder the paths lie in, with an entry of its own.
    for (const auto& p : r.protected_) {
      fs::create_directories(p.parent_path());
      tr_test::write_file(p.parent_path() / "own.txt", "own\n");
    }
    // The writable folders have to exist before the runs, as wrap binds them with `--bind-try`,
    // which passes over a source that is not there. For `/dev` the call changes nothing.
    for (const auto& w : r.writable) fs::create_directories(w);
    for (const auto& p : r.protected_) {
      const bool file = is_file(p);
      if (there && file) tr_test::write_file(p, "kept\n");
      if (there && !file) fs::create_directories(p);
    }
    for (const auto& p : r.protected_) {
      const bool file = is_file(p);
      const std::string what = p.string() + (there ? " (there)" : " (not there)");
      // Listings taken before the run reveal any mount point or placeholder that the sandbox
      // itself might leave on the real disk, besides what the command writes.
      const std::vector<std::string> before = names_in(p.parent_path());
      const std::vector<std::string> inside = names_in(p);
      // `mkdir -p` succeeds on a folder that is already there, so in the second round it is the
      // write inside the folder that has to be refused.
      const std::string script = file ? "echo changed > \"$0\"" : "mkdir -p \"$0\" && echo changed > \"$0/new\"";
      const auto result = tr_test::run(sandbox::wrap(bwrap, {"/bin/sh", "-c", script, p.string()}, r, work));
      EXPECT_NE(result.status, 0) << what;
      EXPECT_EQ(names_in(p.parent_path()), before) << what;
      EXPECT_EQ(names_in(p), inside) << what;
      if (there && file) {
        EXPECT_EQ(tr_test::read_file(p), "kept\n") << what;
      }
      EXPECT_EQ(fs::exists(p), there) << what;
      // The folder's own entry still takes writes where the folder does.
      const fs::path own = p.parent_path() / "own.txt";
      // Works out from the rules whether the neighbouring file should be writable.
      // `home/.config/opencode/own.txt` lies under the writable `home/.config`, so it is;
      // `home/own.txt`, next to `.ssh`, lies under no writable folder, so it is not. The added
      // slash keeps a folder from matching another whose name merely begins the same way.
      const bool writable = std::any_of(r.writable.begin(), r.writable.end(),
                                        [&](const fs::path& w) { return own.string().starts_with(w.string() + "/"); });
      const auto own_result =
          tr_test::run(sandbox::wrap(bwrap, {"/bin/sh", "-c", "echo again >> \"$0\"", own.string()}, r, work));
      EXPECT_EQ(own_result.status == 0, writable) << what << ": " << own_result.err;
      // Undoes the append, since several protected paths share a parent folder and so share this
      // file.
      tr_test::write_file(own, "own\n");
    }
    // The working folder itself still takes new files.
    const auto made = tr_test::run(sandbox::wrap(bwrap, {"/bin/sh", "-c", "echo new > made.txt"}, r, work));
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(tr_test::read_file(work / "made.txt"), "new\n");
  }
}

// A working folder without ".git" or ".kiro": empty stand-ins hold their place for the run, so
// neither a hook nor a repository can be made there, and they go when the last run ends.
TEST_F(SandboxRun, StandInsKeepMissingFoldersOfTheWorkingFolderFromBeingMade) {
  tr_test::TempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  sandbox::Rules r = sandbox::rules(work, dir / "home", dir / "data");
  std::erase_if(r.writable, [](const fs::path& p) { return p == "/tmp" || p == "/var/tmp"; });
  const std::vector<fs::path> expected = {work / ".git", work / ".kiro"};
  {
    const sandbox::StandIns first(r, work);
    EXPECT_EQ(first.paths(), expected);
    const std::vector<std::string> refused = {
        "mkdir -p .git/hooks && echo x > .git/hooks/pre-commit", "echo x > .git/config", "git init -q .",
        "mkdir -p .kiro/hooks && echo x > .kiro/hooks/h.json",   "rmdir .git",
    };
    for (const auto& script : refused) {
      const auto result = tr_test::run(sandbox::wrap(bwrap, {"/bin/sh", "-c", script}, r, work));
      EXPECT_NE(result.status, 0) << script;
      EXPECT_EQ(names_in(work / ".git"), std::vector<std::string>{}) << script;
      EXPECT_EQ(names_in(work / ".kiro"), std::vector<std::string>{}) << script;
    }
    const auto made = tr_test::run(sandbox::wrap(bwrap, {"/bin/sh", "-c", "echo new > made.txt"}, r, work));
    EXPECT_EQ(made.status, 0) << made.err;
    {
      // A second run in the same folder holds the same stand-ins; its end leaves the first's.
      const sandbox::StandIns second(r, work);
      EXPECT_EQ(second.paths(), expected);
    }
    EXPECT_TRUE(fs::is_directory(work / ".git"));
    EXPECT_TRUE(fs::is_directory(work / ".kiro"));
  }
  EXPECT_FALSE(fs::exists(work / ".git"));
  EXPECT_FALSE(fs::exists(work / ".kiro"));
  EXPECT_EQ(tr_test::read_file(work / "made.txt"), "new\n");

  // A stand-in filled from outside during the run stays, and a folder that was there already
  // is never one.
  fs::create_directories(work / ".git" / "hooks");
  {
    const sandbox::StandIns run(r, work);
    EXPECT_EQ(run.paths(), std::vector<fs::path>{work / ".kiro"});
    // Written directly by the test, not through the sandbox. When `run` ends, the folder is no
    // longer empty, and removing it would lose this file.
    tr_test::write_file(work / ".kiro" / "steering.md", "mine\n");
  }
  EXPECT_EQ(tr_test::read_file(work / ".kiro" / "steering.md"), "mine\n");
  EXPECT_TRUE(fs::is_directory(work / ".git" / "hooks"));
}
