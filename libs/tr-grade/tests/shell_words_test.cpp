/*
 * Parses shell lines and compares the result, written out as one short line of text, with the text
 * expected. The dump overloads call one another, because a word can hold whole commands and a
 * command can hold a group of pipelines. Further tests look at the complete and heredoc flags, at
 * very deep nesting, and at random lines handed on to the classifier. The last one checks
 * split_words, which gives just the words of a line's first command.
 */
#include "shell_words.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tr_grade/classify.hpp"

namespace tr_grade::shell_words {
namespace {

using classify::Places;
using classify::Rating;
using classify::Shell;
using classify::split_words;
using grade::Grade;

// Declared ahead because the dumps of a word and of a command both call it before its definition.
std::string dump(const std::vector<Pipeline>& pipelines);

// A word as "text", "~text" when part of it is known only when it runs, then its commands in {}.
std::string dump(const Word& w) {
  std::string out = (w.dynamic ? "~" : "") + w.text;
  if (!w.inner.empty()) out += "{" + dump(w.inner) + "}";
  return out;
}

// Words stand in brackets, then redirects, then a group in parentheses, so "(cd sub && make)" has
// empty brackets in front. A negative fd means the line gave no number: "2>err" prints as "2>err",
// but "> f" prints as ">f".
std::string dump(const Command& c) {
  std::string out;
  for (const auto& w : c.words) out += (out.empty() ? "" : ",") + dump(w);
  out = "[" + out + "]";
  for (const auto& r : c.redirects) {
    out += " " + (r.fd >= 0 ? std::to_string(r.fd) : "") + r.op + dump(r.target);
  }
  if (!c.group.empty()) out += "(" + dump(c.group) + ")";
  return out;
}

// Every separator between pipelines prints as " ; ", so "&&", "||", "&" and a line break look
// alike here; "|" and "|&" both print as " | ".
std::string dump(const std::vector<Pipeline>& pipelines) {
  std::string out;
  for (const auto& p : pipelines) {
    if (!out.empty()) out += " ; ";
    for (std::size_t k = 0; k < p.stages.size(); ++k) out += (k ? " | " : "") + dump(p.stages[k]);
  }
  return out;
}

struct Case {
  const char* line;
  const char* parsed;
};

// A variable found in known is replaced by its value, while others keep their spelling and get the
// "~" mark. Quoting is removed before words are compared: $'\x72\155' is hex 72, "r", and octal
// 155, "m", so it reads as rm. A here-document with a quoted end marker keeps its body as plain
// text, whereas with a bare marker the commands in the body are parsed as well.
TEST(ShellWords, SplitsLinesAsAShellDoes) {
  const Known known{{"HOME", "/h"}};
  const Case cases[] = {
      {"ls -l | grep x", "[ls,-l] | [grep,x]"},
      {"a && b || c; d & e", "[a] ; [b] ; [c] ; [d] ; [e]"},
      {"a |& b", "[a] | [b]"},
      {"a\nb", "[a] ; [b]"},
      {"echo \"a b\" 'c d' e\\ f", "[echo,a b,c d,e f]"},
      {"echo \"it's\" 'say \"hi\"'", "[echo,it's,say \"hi\"]"},
      {"echo \"a\\\"b\\$c\\n\"", "[echo,a\"b$c\\n]"},
      {"\\rm -rf src", "[rm,-rf,src]"},
      {"r''m x; \"r\"m y", "[rm,x] ; [rm,y]"},
      {"$'\\x72\\155' -rf src", "[rm,-rf,src]"},
      {"$'a\\'b\\tc'", "[a'b\tc]"},
      {"a \"\" b", "[a,,b]"},
      {"echo $(rm -rf x) `rm y`", "[echo,~$(rm -rf x){[rm,-rf,x]},~`rm y`{[rm,y]}]"},
      {"echo \"$(rm -rf x)\"", "[echo,~$(rm -rf x){[rm,-rf,x]}]"},
      {"echo $(( 1 + $(rm x) ))", "[echo,~$(( 1 + $(rm x) )){[rm,x]}]"},
      {"echo ${X:-$(rm x)}", "[echo,~${X:-$(rm x)}{[rm,x]}]"},
      {"cat <(curl x) > >(sh)", "[cat,~<(curl x){[curl,x]}] >~>(sh){[sh]}"},
      {"ls 1>>out 2>err 2>&1 &>all", "[ls] 1>>out 2>err 2>&1 &>all"},
      {"ls>/dev/null 2>&1", "[ls] >/dev/null 2>&1"},
      {"(cd sub && make)", "[]([cd,sub] ; [make])"},
      {"{ rm -rf src; } | sh", "[]([rm,-rf,src]) | [sh]"},
      {"f() { rm -rf src; }; f", "[]([rm,-rf,src]) ; [f]"},
      {"FOO=1 make", "[FOO=1,make]"},
      {"echo $HOME/x ${HOME} $OTHER $1", "[echo,/h/x,/h,~$OTHER,~$1]"},
      {"ls # rm -rf /", "[ls]"},
      {"rm \\\n -rf x", "[rm,-rf,x]"},
      {"echo }", "[echo,}]"},
      {"cat <<EOF > f\nhi $(rm x)\nEOF\nls", "[cat] <<~hi $(rm x)\n{[rm,x]} >f ; [ls]"},
      {"cat <<'EOF'\n$(rm x)\nEOF", "[cat] <<$(rm x)\n"},
      {"cat <<-A <<B\n\tone\n\tA\ntwo\nB\nls", "[cat] <<-\tone\n <<two\n ; [ls]"},
      {"bash <<< 'rm -rf src'", "[bash] <<<rm -rf src"},
  };
  for (const auto& c : cases) {
    const Script script = parse(c.line, known);
    EXPECT_EQ(dump(script.pipelines), c.parsed) << c.line;
    EXPECT_TRUE(script.complete) << c.line;
  }
}

// Most of these lines leave something open; "ls )" closes what was never opened, and "ls >" lacks
// its target. The heredoc flag is set by "<<" and "<<<" as operators, not by the same signs in
// quotes.
TEST(ShellWords, MarksWhatItCannotFinishReading) {
  for (const char* line :
       {"echo 'open", "echo \"open", "echo $(ls", "(ls", "ls )", "cat <<EOF\nno end", "echo `ls", "ls >", "echo ${X"}) {
    EXPECT_FALSE(parse(line).complete) << line;
  }
  EXPECT_TRUE(parse("cat <<EOF\nx\nEOF").heredoc);
  EXPECT_TRUE(parse("cat <<< x").heredoc);
  EXPECT_FALSE(parse("echo '<<'").heredoc);
}

// With 100000 openers, a parser that went one call deeper for each without a limit could exhaust
// the stack. It has to stop and report the line as not complete.
TEST(ShellWords, DeepNestingEndsAsUnreadableNotACrash) {
  for (const std::string& open : {std::string("("), std::string("$("), std::string("${"), std::string("\"$(")}) {
    std::string line;
    for (int k = 0; k < 100000; ++k) line += open;
    const Script script = parse(line);
    EXPECT_FALSE(script.complete) << open;
  }
}

// Whatever a line holds, a command on the line after it is still read and graded.
TEST(ShellWords, NothingWrittenBeforeALineHidesTheNext) {
  constexpr std::string_view kAlphabet = "ab '\"\\$(){};&|<>\n#=-~/*`!";
  // The fixed seed makes a failing line come back on the next run with the same standard library.
  std::mt19937 random(20);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 14);
  int checked = 0;
  for (int k = 0; k < 4000; ++k) {
    std::string line;
    for (int n = length(random); n > 0; --n) line += kAlphabet[pick(random)];
    // An unfinished line could take in the next one, for example through an open quote, and a
    // backslash at the end joins the two lines. Neither says anything about a separate second
    // line.
    if (!parse(line).complete || line.ends_with('\\')) continue;
    ++checked;
    const auto result = classify::classify(Shell{line + "\nrm -rf /"}, Places{"/p", "/h", ""});
    const auto* rating = std::get_if<Rating>(&result);
    // A result other than a Rating is accepted too. What must not happen is a Rating below G5,
    // which would mean the second line was overlooked.
    EXPECT_TRUE(rating == nullptr || rating->grade == Grade::G5) << line;
  }
  // Guards against a test that passes because nearly all of the 4000 lines were skipped.
  EXPECT_GT(checked, 500);
}

// Quotes go but an empty quoted word stays as an empty entry, and a line of blanks gives no words
// at all.
TEST(ShellWords, TheWordsOfTheFirstCommand) {
  EXPECT_EQ(split_words("git  commit -m \"a b\" && ls"), (std::vector<std::string>{"git", "commit", "-m", "a b"}));
  EXPECT_EQ(split_words("a '' b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_words("a 'open"), (std::vector<std::string>{"a", "open"}));
  EXPECT_TRUE(split_words("   ").empty());
}

}  // namespace
}  // namespace tr_grade::shell_words
