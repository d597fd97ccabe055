// Claude Code tabs: the streamed-JSON chat child with its readers, and what is sent to a
// chat or protocol tab: messages, interruptions, permission answers; chat logs.
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "manager_state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_session/manager.hpp"
#include "tr_session/spawn.hpp"

namespace tr_session {

// Assembles the argument list in layers: the arguments built from the tab's settings come first,
// then either the agent's own arguments plus its pins, or the plain ones. Where launch.agent is
// set, launch.plain_args is not used.
void launch_chat(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                 const std::filesystem::path& program, const ChatLaunch& launch) {
  const bool chat = launch.settings.mode == Mode::chat;
  std::vector<std::string> args =
      spawn::claude_args_with(chat, id, launch.has_conversation, launch.settings, launch.extra);
  if (launch.agent) {
    args.insert(args.end(), launch.agent->args.begin(), launch.agent->args.end());
    // The pins are computed from the full list, after the agent's arguments have joined it, so
    // pin_model_and_effort sees both what the settings asked for and what the agent asked for.
    // They then go at the very end, behind both.
    const std::vector<std::string> pins = spawn::pin_model_and_effort(args);
    args.insert(args.end(), pins.begin(), pins.end());
  } else {
    args.insert(args.end(), launch.plain_args.begin(), launch.plain_args.end());
  }
  if (!chat) {
    // Tabs in another mode than chat run in a terminal, which is why the starting size in rows and
    // columns matters on this path alone.
    launch_pty(shared, id, generation, program.string(), args, launch.folder, launch.rows, launch.cols);
    return;
  }
  tr_core::fail("chat sessions are not part of this build yet");
}

void Manager::send(std::string_view, std::string_view) { tr_core::fail("not part of this build yet"); }
void Manager::interrupt(std::string_view) { tr_core::fail("not part of this build yet"); }
void Manager::respond(std::string_view, std::string_view, chat::Decision) {
  tr_core::fail("not part of this build yet");
}
std::vector<chat::ChatItem> Manager::chat_log(std::string_view) const { tr_core::fail("not part of this build yet"); }
chat::Tail Manager::chat_log_tail(std::string_view, std::uint64_t) const {
  tr_core::fail("not part of this build yet");
}

std::optional<AutoAnswer> auto_answer(Manager::Shared&, Session&, const chat::ChatItem&) { return std::nullopt; }
void offer_lessons(const Manager::Shared&, Session&) {}
// Announces an item that was changed in place. seq is its zero-based position in session.items,
// and at() throws std::out_of_range for a position that does not exist.
void update_chat_item(const Manager::Shared& shared, Session& session, std::size_t seq) {
  shared.emit(event::ChatUpdate{session.view.id, seq, session.items.at(seq)});
}

}  // namespace tr_session
