#pragma once
// The bodies of the commands that the runner calls, by command group.
#include <filesystem>
#include <mutex>
#include <optional>

#include "tr_cli/cli.hpp"
#include "tr_core/home.hpp"

namespace tr_cli {

// Makes a fresh home current for the command run() runs, in the environment the entry read:
// environment() gives it, home() and user_folders() resolve from it on first use and keep
// them until the scope ends.
class RunScope {
 public:
  explicit RunScope(tr_core::Environment env);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  struct State {
    std::mutex lock;
    tr_core::Environment env;
    std::optional<tr_core::UserFolders> user;
    std::optional<tr_core::Home> home;
  };

 private:
  State current_;
  State* outer_;
};

// Goals and tasks.
void cmd_add(const Command::Add& a);
void cmd_plan(const Command::Plan& p);
void cmd_next(const Command::Next& n);
void cmd_done(const Command::Done& d);
void cmd_list(const Command::List& l);
void cmd_show(const Command::Show& s);

// `tr sync`: pairing and syncing with the user's other devices.
void cmd_sync(const Command::Sync& s);

// The model key and the status of the model backends.
void cmd_auth(const Command::Auth& a);
void cmd_llm();

// Feedback and learning.
void cmd_feedback(const Command::Feedback& f);
void cmd_learn(const Command::Learn& l);
void cmd_reflect();
void cmd_episodes(const Command::Episodes& e);

// The web test commands.
void cmd_test(const Command::Test& t);
void cmd_runs(const Command::Runs& r);

// `tr relay`: without an action runs the local relay until Ctrl-C; with one shows, sets, clears or checks the own
// relay in config.toml.
void cmd_relay(const Command::Relay& r);
// `tr browser-link install`: `program` as tr_cli::run takes it.
void cmd_browser_link(const Command::BrowserLink& b, const std::filesystem::path& program);

}  // namespace tr_cli
