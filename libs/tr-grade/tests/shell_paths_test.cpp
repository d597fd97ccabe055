// The files a shell command line names, read against real folders.
#include "tr_grade/shell_paths.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell_paths = tr_grade::shell_paths;

// A folder "work" the commands run in and a home folder, both with a few files.
struct Fixture {
  // Declared first because members are initialised in order: work and home are built from this
  // folder, and user_home copies home.
  tr_test::TempDir dir;
  fs::path work = dir / "work";
  fs::path home = dir / "home";
  std::optional<fs::path> user_home = home;  // the user's home folder the scan is given

  Fixture() {
    // Many cases rest on which names exist here. "foo" and "5" are real files, so a pattern or
    // option value mistaken for an operand would show up in the result. The names missing.txt,
    // made.txt, copy.txt and gone must stay absent from this list, or the cases that use them
    // change meaning. "new/out.txt" also leaves a folder "new" in which a file can be created.
    for (const char* f : {"a.txt", "b.txt", "out.txt", "log.txt", "f.txt", "file.txt", "foo", "5", "-x.txt", "a b.txt",
                          "script.sed", "prog.awk", "sub/a.txt", "src/a.ts", "new/out.txt"})
      tr_test::write_file(work / f, "x");
    fs::create_directories(work / "dir");
    fs::create_directories(work / "empty");
    tr_test::write_file(home / "x", "x");
    fs::create_directories(home / "sub");
  }

  // A path as "work/…" or "home/…" below the test folder; other paths whole.
  std::string shown(const fs::path& p) const {
    // The closing slash keeps a sibling folder whose name merely starts the same, such as /tmp/t10
    // beside /tmp/t1, from being cut as if it were inside.
    const std::string prefix = dir.path().string() + "/";
    const std::string text = p.string();
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  }

  // "kind path" for each path found; "@" in the command stands for the test folder.
  std::vector<std::string> found(std::string command, bool collect = true) const {
    // Each search resumes at the start of the text just inserted, so the loop ends only if the
    // test folder's own path has no "@" in it.
    for (std::size_t at = command.find('@'); at != std::string::npos; at = command.find('@', at))
      command.replace(at, 1, dir.path().string());
    // The order of the scan is kept and so are duplicates, which means the expected lists must
    // match in both.
    std::vector<std::string> out;
    for (const auto& f : shell_paths::paths(command, work, user_home, collect).paths)
      out.push_back(std::string(shell_paths::name(f.kind)) + " " + shown(f.path));
    return out;
  }
};

// The files in found are listed in the order the scan gives them, not in the order they stand in
// the command.
struct Case {
  const char* command;
  std::vector<std::string> found;
};

// EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed command tells which
// one failed.
void check(const Fixture& f, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(f.found(c.command), c.found) << c.command;
}

TEST(ShellPaths, RedirectionsNameTheFilesTheyOpen) {
  Fixture f;
  check(f, {
               {"cat a.txt b.txt > out.txt", {"written work/out.txt", "read work/a.txt", "read work/b.txt"}},
               {"echo hi >> log.txt", {"edited work/log.txt"}},
               {"echo hi >> missing.txt", {}},
               {"echo hi > new/out.txt", {"written work/new/out.txt"}},
               {"echo hi > new/made.txt", {"written work/new/made.txt"}},
               {"echo hi > gone/out.txt", {}},
               {"echo hi >| made.txt", {"written work/made.txt"}},
               {"cmd 2>&1", {}},
               {"cmd >&2", {}},
               {"cmd 2>/dev/null", {}},
               {"cmd &> out.log", {"written work/out.log"}},
               {"cmd &>> out.log", {"written work/out.log"}},
               {"cmd 2>err.log", {"written work/err.log"}},
               {"wc < a.txt", {"read work/a.txt"}},
               {"wc < missing.txt", {}},
               {"cat <<< a.txt", {}},
               {"echo x > dir", {}},
               {"echo x > $OUT", {}},
               {"cat a.txt # > out.txt b.txt", {"read work/a.txt"}},
               {"echo a#b > out.txt", {"written work/out.txt"}},
           });
}

TEST(ShellPaths, ProgramsThatReadTheirOperands) {
  Fixture f;
  check(f, {
               {"FOO=1 sudo head -n 5 file.txt", {"read work/file.txt"}},
               {"head -c10 a.txt", {"read work/a.txt"}},
               {"/bin/cat a.txt", {"read work/a.txt"}},
               {"cat -- -x.txt", {"read work/-x.txt"}},
               {"cat -x.txt", {}},
               {"cat 'a b.txt' a\\ b.txt", {"read work/a b.txt", "read work/a b.txt"}},
               {"cat a.txt \\\n b.txt", {"read work/a.txt", "read work/b.txt"}},
               {"diff a.txt missing.txt sub", {"read work/a.txt"}},
               {"grep -n foo src/a.ts", {"read work/src/a.ts"}},
               {"grep -e foo src/a.ts", {"read work/src/a.ts"}},
               {"grep --regexp=foo a.txt", {"read work/a.txt"}},
               {"rg -g a.txt foo b.txt", {"read work/b.txt"}},
               {"awk '{print}' a.txt", {"read work/a.txt"}},
               {"awk -f prog.awk a.txt", {"read work/a.txt"}},
               {"jq '.x' a.txt", {"read work/a.txt"}},
               {"echo x | tee -a log.txt", {"edited work/log.txt"}},
               {"echo x | tee log.txt made.txt", {"written work/log.txt", "written work/made.txt"}},
               {"mv a.txt b.txt", {}},
               {"rm a.txt", {}},
               {"cat sub", {}},
               {"cat /dev/null", {}},
               {"cd /dev && cat null", {}},
               {"cat @/work/a.txt", {"read work/a.txt"}},
           });
}

// Letters bundled in one option are read from left to right. In "-ie" the "e" is the suffix that
// belongs to -i, so the file is edited. In "-ei" the "i" is the script that belongs to -e, so the
// file is only read. Without -e or -f the first operand is the script, which is why "sed f.txt"
// names nothing. The script file given to -f is not reported either, although script.sed exists.
TEST(ShellPaths, StreamEditorsEditOnlyInPlace) {
  Fixture f;
  check(f, {
               {"sed -i 's/a/b/' f.txt", {"edited work/f.txt"}},
               {"sed -i '' 's/a/b/' f.txt", {"edited work/f.txt"}},
               {"sed --in-place s/a/b/ f.txt", {"edited work/f.txt"}},
               {"sed -ie s/a/b/ f.txt", {"edited work/f.txt"}},
               {"gsed -ni s/a/b/p f.txt", {"edited work/f.txt"}},
               {"sed 's/a/b/' f.txt a.txt", {"read work/f.txt", "read work/a.txt"}},
               {"sed -e s/a/b/ f.txt", {"read work/f.txt"}},
               {"sed -ei s/a/b/ f.txt", {"read work/f.txt"}},
               {"sed -n -f script.sed f.txt", {"read work/f.txt"}},
               {"sed f.txt", {}},
               {"perl -pi -e 's/a/b/' f.txt", {"edited work/f.txt"}},
               {"perl -ne 'print' f.txt", {"read work/f.txt"}},
           });
}

// When the destination is an existing folder, the file written is that folder plus the last part
// of the source: "cp sub/a.txt dir//" writes dir/a.txt, not dir/sub/a.txt. With several sources
// only the reads are listed. A destination ending in a slash whose folder does not exist gives no
// written path, but the source still counts as read.
TEST(ShellPaths, CopiesReadTheirSourcesAndWriteOneDestination) {
  Fixture f;
  check(f, {
               {"cp a.txt dir/", {"read work/a.txt", "written work/dir/a.txt"}},
               {"cp a.txt dir", {"read work/a.txt", "written work/dir/a.txt"}},
               {"cp sub/a.txt dir//", {"read work/sub/a.txt", "written work/dir/a.txt"}},
               {"cp a.txt b.txt", {"read work/a.txt", "written work/b.txt"}},
               {"ditto a.txt copy.txt", {"read work/a.txt", "written work/copy.txt"}},
               {"cp a.txt b.txt dir", {"read work/a.txt", "read work/b.txt"}},
               {"cp a.txt gone/", {"read work/a.txt"}},
               {"cp", {}},
           });
}

// Only the user's own home can be filled in, from $HOME, ${HOME} or a leading "~", quoted or not
// in the case of $HOME. A bare $HOME or ~ names a folder and so gives nothing. Words with other
// variables, another user's home, wildcards or braces are left out rather than matched against the
// folder, even where files such as a.txt would fit.
TEST(ShellPaths, WordsThatNeedExpandingAreNoPaths) {
  Fixture f;
  check(f, {
               {"cat $HOME/x", {"read home/x"}},
               {"cat ${HOME}/x \"$HOME/x\" ~/x ~//x", {"read home/x", "read home/x", "read home/x", "read home/x"}},
               {"cat $HOME ~ ~other/x", {}},
               {"cat *.txt a?.txt [ab].txt {a,b}.txt", {}},
               {"cat $FILE a$X.txt `echo a.txt`", {}},
               {"cat file://a.txt", {}},
           });
}

// Calls the tagging steps directly, with no command line and no files on disk. The flag picks
// between two kinds: set, it gives edited in both functions; cleared, it gives read in one and
// written in the other.
TEST(ShellPaths, TagSteps) {
  using shell_paths::Kind;
  using Tags = std::vector<shell_paths::Tagged>;
  const std::vector<std::string> two = {"a.txt", "b.txt"};
  // Builds the expected list for both names in the same order as in two, since the comparison
  // depends on order.
  const auto all = [&](Kind k) { return Tags{{"a.txt", k}, {"b.txt", k}}; };
  struct Case {
    std::string step;
    Tags got;
    Tags expected;
  };
  const std::vector<Case> cases = {
      {"read", shell_paths::tag_read(two), all(Kind::read)},
      {"read copies", shell_paths::tag_read_copies(two), all(Kind::read)},
      {"read, flag cleared", shell_paths::tag_read_or_edited(two, false), all(Kind::read)},
      {"edited, flag set", shell_paths::tag_read_or_edited(two, true), all(Kind::edited)},
      {"written, flag cleared", shell_paths::tag_written_or_edited(two, false), all(Kind::written)},
      {"written edited, flag set", shell_paths::tag_written_or_edited(two, true), all(Kind::edited)},
      {"none", shell_paths::tag_read({}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.step;
  EXPECT_EQ(two, (std::vector<std::string>{"a.txt", "b.txt"}));  // the copies left the list alone

  // The entries with Kind::ignore go, and the others must stay in their order, including when the
  // list is empty or nothing is left of it.
  struct Drop {
    Tags tagged;
    Tags kept;
  };
  const std::vector<Drop> drops = {
      {{{"a", Kind::ignore}, {"b", Kind::ignore}}, {}},
      {{{"a", Kind::written}, {"b", Kind::ignore}, {"c", Kind::read}, {"d", Kind::ignore}, {"e", Kind::edited}},
       {{"a", Kind::written}, {"c", Kind::read}, {"e", Kind::edited}}},
      {{}, {}},
  };
  for (const Drop& d : drops) {
    // drop_ignored changes the list it is given, so it works on a copy and the case stays as
    // written.
    Tags tagged = d.tagged;
    shell_paths::drop_ignored(tagged);
    EXPECT_EQ(tagged, d.kept);
  }
  EXPECT_EQ(shell_paths::name(Kind::ignore), "ignore");
}

// Commands in $( ), backquotes, <( ), >( ) and parentheses are scanned too, and what they name
// comes before the redirects of the command around them: "echo $(cat a.txt) > out.txt" gives
// a.txt, then out.txt. The body of a here-document is text, so a "cat a.txt" inside it names
// nothing, while commands after its end marker count again. With "<<-" the end marker may have
// tabs before it.
TEST(ShellPaths, CommandsInsideALineAreEachRead) {
  Fixture f;
  check(f, {
               {"cat a.txt && cat b.txt || cat f.txt; cat foo & cat 5",
                {"read work/a.txt", "read work/b.txt", "read work/f.txt", "read work/foo", "read work/5"}},
               {"cat a.txt | wc > out.txt", {"read work/a.txt", "written work/out.txt"}},
               {"echo $(cat a.txt) > out.txt", {"read work/a.txt", "written work/out.txt"}},
               {"echo `cat b.txt`", {"read work/b.txt"}},
               {"diff <(cat a.txt) b.txt", {"read work/a.txt", "read work/b.txt"}},
               {"echo x | tee >(cat f.txt)", {"read work/f.txt"}},
               {"(cat a.txt) > out.txt", {"read work/a.txt", "written work/out.txt"}},
               {"cat <<EOF\ncat a.txt > out.txt\nEOF\ncat b.txt", {"read work/b.txt"}},
               {"cat <<-'END' > out.txt\n\tcat a.txt\n\tEND\nrm b.txt", {"written work/out.txt"}},
           });
}

// Relative paths are resolved against the folder in force when their command runs, so the same
// "cat a.txt" names two different files before and after "cd sub". A target that is empty or known
// only at run time leaves the folder alone, yet "cd nowhere" moves it although no such folder
// exists. Both "cd" and "cd -" are expected to end in the home folder.
TEST(ShellPaths, CdMovesTheFolderLaterCommandsRunIn) {
  Fixture f;
  struct CdCase {
    const char* command;
    fs::path cwd;
    std::vector<std::string> found;
  };
  const std::vector<CdCase> cases = {
      {"cd sub && cat a.txt", f.work / "sub", {"read work/sub/a.txt"}},
      {"cat a.txt; cd sub; cat a.txt", f.work / "sub", {"read work/a.txt", "read work/sub/a.txt"}},
      {"cd", f.home, {}},
      {"cd -", f.home, {}},
      {"cd -P sub", f.work / "sub", {}},
      {"cd -- sub", f.work / "sub", {}},
      {"cd $DIR && cat a.txt", f.work, {"read work/a.txt"}},
      {"cd ''", f.work, {}},
      {"cd ~/sub", f.home / "sub", {}},
      {"cd $HOME/sub", f.home / "sub", {}},
      {"cd @/home && cat x", f.home, {"read home/x"}},
      {"cd nowhere", f.work / "nowhere", {}},
      {"builtin cd sub", f.work / "sub", {}},
      {"echo cd sub", f.work, {}},
  };
  for (const auto& c : cases) {
    std::string command = c.command;
    // found() fills in "@" itself, but the two direct calls below need it done here. Only the
    // first "@" is replaced, so a case may hold just one.
    if (auto at = command.find('@'); at != std::string::npos) command.replace(at, 1, f.dir.path().string());
    const auto scan = shell_paths::paths(command, f.work, f.user_home, true);
    EXPECT_EQ(scan.cwd, c.cwd) << c.command;
    EXPECT_EQ(f.found(c.command), c.found) << c.command;
    // cwd_after must agree with the folder that the full scan reports for the same line.
    EXPECT_EQ(shell_paths::cwd_after(command, f.work, f.user_home), c.cwd) << c.command;
  }
}

// With no home folder known, "~" and $HOME stay unresolved and a bare cd has nowhere to go, so the
// folder stays as it was. A relative cd needs no home and still works.
TEST(ShellPaths, WithoutHomeTildeAndBareCdNameNothing) {
  Fixture f;
  f.user_home = std::nullopt;
  EXPECT_EQ(shell_paths::cwd_after("cd", f.work, f.user_home), f.work);
  EXPECT_EQ(shell_paths::cwd_after("cd ~/sub", f.work, f.user_home), f.work);
  EXPECT_EQ(f.found("cat ~/x $HOME/x < ~"), std::vector<std::string>{});
  EXPECT_EQ(shell_paths::cwd_after("cd sub", f.work, f.user_home), f.work / "sub");
}

// The line has a read, a redirect and an in-place edit of existing files, so an empty list can
// come only from the cleared collect flag. The cd between them must still be followed.
TEST(ShellPaths, WithoutCollectingOnlyTheFolderIsWorkedOut) {
  Fixture f;
  const auto scan = shell_paths::paths("cat a.txt > out.txt; cd sub; sed -i s/a/b/ a.txt", f.work, f.user_home, false);
  EXPECT_TRUE(scan.paths.empty());
  EXPECT_EQ(scan.cwd, f.work / "sub");
}

// The letters "cd" inside "abcd" are not a cd command, and they must not keep the real one after
// them from being seen.
TEST(ShellPaths, CwdAfterLeavesTheFolderAloneWithoutCd) {
  Fixture f;
  EXPECT_EQ(shell_paths::cwd_after("ls sub", f.work, f.user_home), f.work);
  EXPECT_EQ(shell_paths::cwd_after("abcd; cd sub", f.work, f.user_home), f.work / "sub");
  EXPECT_EQ(shell_paths::cwd_after("", f.work, f.user_home), f.work);
}

TEST(ShellPaths, UnfinishedLinesStillGiveWhatTheyName) {
  Fixture f;
  check(f, {
               {"cat 'a.txt", {"read work/a.txt"}},
               {"cat 'a.txt b.txt", {}},
               {"cat a.txt \"b.txt", {"read work/a.txt", "read work/b.txt"}},
               {"cat a.txt )) b.txt", {"read work/a.txt"}},
               {"cat a.txt > ", {"read work/a.txt"}},
               {"cat a.txt \\", {"read work/a.txt"}},
           });
}

}  // namespace
