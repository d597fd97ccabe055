// The terminal watcher: every 300 ms it reads the terminal tabs' screens into their status
// and on-screen question, and notices when the conversation file of a tab's agent grows.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "manager/manager_state.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/agents/cli.hpp"

namespace tr_session {

namespace fs = std::filesystem;

namespace {

constexpr auto kRound = std::chrono::milliseconds(300);
// The agent programs in shell tabs are looked for on every fifth round.
constexpr std::uint64_t kLearnEvery = 5;

// The conversation a terminal tab's agent writes, when it is known.
std::optional<WatchedConvo> watched_convo(const SessionView& v) {
  auto convo = conversation_of(v);
  if (!convo) return std::nullopt;
  return WatchedConvo{v.id, convo->engine, std::move(convo->id)};
}

}  // namespace

void read_screens(Inner& inner, std::vector<SessionEvent>& events, std::vector<WatchedConvo>& convos) {
  for (Session& s : inner.sessions) {
    if (!std::holds_alternative<PtyChild>(s.process) || s.view.custom_command) continue;
    if (auto convo = watched_convo(s.view)) convos.push_back(std::move(*convo));

    std::optional<terminal::Prompt> prompt;
    Status status = Status::ready;
    if (s.view.shell && !s.view.cli_agent) {
      // A plain shell is only ever brought back from what an agent program left behind.
      if (s.view.status != Status::busy && s.view.status != Status::waiting) continue;
    } else {
      const std::string screen = s.screen.contents();
      prompt = terminal::parse_prompt(screen);
      if (prompt) {
        status = Status::waiting;
      } else if (screen_busy(s, screen)) {
        status = Status::busy;
      }
    }
    if (prompt != s.view.prompt) {
      s.view.prompt = prompt;
      events.emplace_back(event::PromptChange{s.view.id, std::move(prompt)});
    }
    if (status != s.view.status) {
      s.view.status = status;
      events.emplace_back(event::StatusChange{s.view.id, status, s.view.mode});
    }
  }
}

void TranscriptTable::check(const tr_core::UserFolders& user, const std::vector<WatchedConvo>& convos,
                            std::vector<SessionEvent>& events) {
  std::erase_if(seen_, [&](const auto& entry) {
    for (const WatchedConvo& c : convos)
      if (c.tab == entry.first && c.engine == entry.second.engine && c.id == entry.second.id) return false;
    return true;
  });
  for (const WatchedConvo& c : convos) {
    const auto known = seen_.find(c.tab);
    std::optional<fs::path> path;
    if (known != seen_.end()) {
      path = known->second.path;
    } else {
      path = cli::Convo{c.engine, c.id}.path(user);
    }
    if (!path) continue;
    std::error_code ec;
    std::uintmax_t size = fs::file_size(*path, ec);
    if (ec) size = 0;
    const bool changed = known != seen_.end() && known->second.size != size;
    seen_.insert_or_assign(c.tab, Seen{c.engine, c.id, std::move(*path), size});
    if (changed) events.emplace_back(event::ChatReset{c.tab});
  }
}

bool screen_busy(const Session& session, std::string_view screen) {
  const SessionView& v = session.view;
  const bool antigravity =
      (v.engine && *v.engine == "antigravity") || (v.cli_agent && v.cli_agent->engine == cli::Engine::antigravity);
  if (!antigravity) return screen.find("esc to interrupt") != std::string_view::npos;
  std::string_view last;
  std::size_t start = 0;
  while (start <= screen.size()) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string_view::npos) end = screen.size();
    std::string_view line = screen.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::string_view text = tr_core::text::trim_unicode(line); !text.empty()) last = text;
    start = end + 1;
  }
  return last.starts_with("esc to cancel");
}

void Manager::spawn_terminal_watcher() const {
  detached([state = std::weak_ptr<Shared>(shared_), on_event = shared_->on_event, stop = shared_->terminal_watch] {
    TranscriptTable table;
    for (std::uint64_t round = 0;; ++round) {
      {
        std::unique_lock lock(stop->mu);
        if (stop->cv.wait_for(lock, kRound, [&] { return stop->stopped; })) break;
      }
      const std::shared_ptr<Shared> shared = state.lock();
      if (!shared) break;
      std::vector<SessionEvent> events;
      if (round % kLearnEvery == 0) learn_cli_agents(shared, events);
      std::vector<WatchedConvo> convos;
      {
        std::lock_guard lock(shared->mu);
        read_screens(shared->inner, events, convos);
      }
      table.check(shared->user, convos, events);
      if (on_event)
        for (const SessionEvent& e : events) on_event(e);
    }
    {
      std::lock_guard lock(stop->mu);
      stop->ended = true;
    }
    stop->cv.notify_all();
  });
}

}  // namespace tr_session
