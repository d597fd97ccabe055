#pragma once
// What the command bodies share: the store and model router of one command,
// one-line notices, and the printers of tasks, plans and learning reports.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "open.hpp"
#include "tr_core/fwd.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_core/model.hpp"

namespace tr_cli {

struct PatternAction;

// Writes to standard output or standard error at once (flushed), so the two
// interleave in the order written.
void out(std::string_view text);
void err(std::string_view text);

// The environment the entry read, and the user's folders and the home of the command that
// run() is running: each resolved from it on its first use (tr_core::UserFolders::from,
// tr_core::Home::resolve) and then kept until run() returns.
const tr_core::Environment& environment();
const tr_core::UserFolders& user_folders();
const tr_core::Home& home();

// The store and the model router of home().
tr_core::store::Store open_store();
tr_core::llm::Router router();

// The text up to its first line feed (a carriage return right before it is dropped too).
std::string first_line(std::string_view text);

// One line from the terminal with echo off after the prompt on standard error, or all of standard
// input when it is not a terminal.
std::string read_secret(std::string_view prompt);

// The count and the noun, with an "s" unless the count is 1: "1 task", "3 tasks".
std::string counted(std::uint64_t n, std::string_view noun);

// A time as "YYYY-MM-DD HH:MM" in UTC.
std::string minute_utc(tr_core::model::Time t);

// The current working folder; a tr_core::Error when it cannot be read.
std::filesystem::path current_folder();

// The blanks before a task's line: deeper for a subtask.
std::string_view indent(const tr_core::model::Task& t);

// A plan as stored by the planner: escalations on standard error, the heading
// and one line per task on standard output.
void print_plan(const tr_core::planner::PlanResult& plan);

// One task in detail, with its attempts when asked.
void print_task_detail(tr_core::store::Store& store, const tr_core::model::Task& task, bool with_attempts);

// Sets a task's status in a store of its own and prints the task's line.
void set_status(std::string_view id, tr_core::model::TaskStatus status);

// The one-character marks of task statuses and criteria.
std::string_view status_mark(tr_core::model::TaskStatus status);

// A pattern's line: "{id} ({status}, {confidence}) When {trigger}: {guidance}[ [scope: value]]".
std::string describe(const tr_core::learn::Pattern& pattern);
// What learning did with one pattern, as one line.
std::string describe_change(const tr_core::learn::AddOutcome& outcome);
// A learning step's changes, deferred reflection and pruning.
void print_learning(const tr_core::learn::Learned& learned);

// A taught rule as trigger and guidance: "When X, Y" splits at its first comma;
// otherwise both are the whole trimmed rule.
std::pair<std::string, std::string> split_rule(std::string_view rule);
// "global", "repo:<name>", "language:<name>" or "site:<domain>" as a scope and its value.
std::pair<tr_core::learn::Scope, std::string> parse_scope(std::string_view text);

// `tr patterns <action>`.
void patterns(const PatternAction& action);

}  // namespace tr_cli
