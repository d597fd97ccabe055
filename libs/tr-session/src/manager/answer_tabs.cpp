// Answering a tab's question: the launch's home-folder and folder-trust questions, and the
// question a terminal agent shows on its screen, answered by typing keys to it. Also the
// trust the user gives: trusted folders, and the permission view with its revocations.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "manager/manager_state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_grade/grade.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session {

namespace grade = tr_grade::grade;

namespace {

// asks() compares the whole question text with these two, so a launch question worded differently
// would not be recognised and its answer would be typed as keys instead.
constexpr std::string_view kHomeQuestion = "Start in your home folder?";
constexpr std::string_view kTrustQuestion = "Do you trust the files in this folder?";
constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kEnter = "\r";
constexpr std::string_view kEscape = "\x1b";
// The pause between two keystrokes, so the agent takes each as a key of its own.
constexpr auto kKeyGap = std::chrono::milliseconds(60);
// The logged requests the permission view shows.
constexpr std::size_t kRecentGrades = 50;

// Starts from an object, so an empty map gives {} and not null; permissions() keeps null for "no
// folder given".
nlohmann::json records_json(const grade::TrustMap& records) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [signature, record] : records) out[signature] = record;
  return out;
}

// A launch question stands on a tab that has no process.
bool asks(const Session& s, std::string_view question) {
  // Both tests matter: a running agent may show the same words on its screen, and that prompt has
  // to be answered with keys, not with a launch.
  return std::holds_alternative<std::monostate>(s.process) && s.view.prompt && s.view.prompt->question == question;
}

}  // namespace

// Tries the two launch questions first, then the prompt of a running agent. The lock is released
// between the steps, so each one looks the session up again instead of keeping a reference from
// the step before.
void Manager::answer(std::string_view id, std::string_view key) {
  Shared& shared = *shared_;
  {
    std::unique_lock lock(shared.mu);
    Session& s = shared.inner.session_mut(id);
    if (asks(s, kHomeQuestion)) {
      // Any other key throws before anything is changed, so the question stays open for another
      // answer.
      if (key != "here" && key != "always") tr_core::fail("open a project folder in a new tab instead");
      // This covers the one session; "always" also sets and saves the setting that covers the
      // others.
      s.home_ok = true;
      if (key == "always") {
        shared.inner.settings.allow_home = true;
        shared.save();
      }
      // The reference s is only good under the lock, so what follows works from the id.
      lock.unlock();
      launch(id);
      return;
    }
  }

  {
    std::unique_lock lock(shared.mu);
    Session& s = shared.inner.session_mut(id);
    if (asks(s, kTrustQuestion)) {
      // The prompt goes away for a yes and a no alike, before the key is looked at.
      s.view.prompt.reset();
      shared.emit(event::PromptChange{std::string(id), std::nullopt});
      if (key == "1") {
        // Copied while the lock is held, because trust_folder runs after it is released.
        const std::string folder = s.view.cwd;
        lock.unlock();
        // The trust is stored before the launch; if storing it throws, the launch is not reached.
        trust_folder(folder);
        launch(id);
        return;
      }
      // Every key but "1" lands here, "esc" included, and counts as a refusal.
      s.view.status = Status::exited;
      push_chat_item(shared, s, chat::Notice{"Not started: this folder isn't trusted. Restart to be asked again."});
      lock.unlock();
      shared.emit_status(id);
      return;
    }
  }

  // The views point at the constants above, not into the prompt, so they stay valid once the lock
  // is gone.
  std::vector<std::string_view> keys;
  {
    std::lock_guard lock(shared.mu);
    Session& s = shared.inner.session_mut(id);
    if (!s.view.prompt) tr_core::fail("nothing to answer");
    const terminal::Prompt& prompt = *s.view.prompt;
    if (key == "esc") {
      keys.push_back(kEscape);
    } else {
      std::size_t at = 0;
      while (at < prompt.options.size() && prompt.options[at].key != key) ++at;
      if (at == prompt.options.size()) tr_core::fail("no option {}", key);
      // At most one of the two loops runs. With option 0 selected and option 2 wanted, the keys
      // are Down, Down, Enter; from 3 to 1 they are Up, Up, Enter; with the wanted option already
      // selected, just Enter.
      for (std::uint64_t i = prompt.selected; i < at; ++i) keys.push_back(kDown);
      for (std::uint64_t i = at; i < prompt.selected; ++i) keys.push_back(kUp);
      keys.push_back(kEnter);
    }
  }
  // Typed without the lock, so the pauses hold up nobody else: three keys sleep twice, 120 ms in
  // all.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(kKeyGap);
    write(id, keys[i]);
  }
}

void Manager::trust_folder(const std::filesystem::path& folder) {
  const std::filesystem::path usable = spawn::usable_cwd(folder, shared_->user.home);
  std::lock_guard lock(shared_->trust_mu);
  // Opened on first use under trust_mu. If open throws, the member stays empty and the next call
  // tries again.
  if (!shared_->trust) shared_->trust = trust::Folders::open(shared_->folder, shared_->user);
  tr_core::with_context(fmt::format("remembering that {} is trusted", usable.string()),
                        [&] { shared_->trust->trust(usable); });
}

nlohmann::json Manager::permissions(const std::optional<std::string>& folder) const {
  // The mode comes first: the state lock is never taken while the grade store's is held.
  const grade::Mode mode = settings().permissions;
  nlohmann::json out = nlohmann::json::object();
  out["mode"] = grade::name(mode);
  // Held until the return: store points into shared_->grades, and the parts below must come from
  // one state of it.
  std::lock_guard lock(shared_->grades_mu);
  const grade::Store* store = shared_->grades ? &*shared_->grades : nullptr;
  // No folder gives null; a folder without an open store gives {}.
  out["trusted"] = folder ? records_json(store ? store->trusted(*folder) : grade::TrustMap{}) : nlohmann::json();
  nlohmann::json projects = nlohmann::json::object();
  if (store) {
    for (const auto& [project, records] : store->projects()) projects[project] = records_json(records);
  }
  out["projects"] = std::move(projects);
  nlohmann::json stats = nlohmann::json::object();
  if (store) {
    for (const auto& [g, s] : store->stats()) stats[std::string(grade::name(g))] = s;
  }
  out["stats"] = std::move(stats);
  nlohmann::json recent = nlohmann::json::array();
  if (store) {
    for (const auto& e : store->recent(kRecentGrades)) recent.push_back(e);
  }
  out["recent"] = std::move(recent);
  return out;
}

void Manager::revoke_trust(std::string_view folder, std::string_view signature) {
  bool revoked = false;
  {
    std::lock_guard lock(shared_->grades_mu);
    if (shared_->grades) {
      tr_core::with_context(fmt::format("{} is still trusted", signature),
                            [&] { revoked = shared_->grades->revoke(folder, signature); });
    }
  }
  // Reached when no store is open or it held no such record; a store that fails throws from within
  // with_context instead.
  if (!revoked) throw tr_core::Error(fmt::format("nothing learned about {} there", signature));
}

}  // namespace tr_session
