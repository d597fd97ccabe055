// Engine tabs: the engine's terminal program or its protocol child, the handshake, the
// agent's messages and the replies to prompts; creating engine and custom-command tabs.
#include "manager_state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_session/manager.hpp"

namespace tr_session {

void launch_acp(const std::shared_ptr<Manager::Shared>&, std::string_view, std::uint64_t, const Settings&,
                const std::filesystem::path&, std::uint16_t, std::uint16_t, std::string_view) {
  tr_core::fail("engines are not part of this build yet");
}

void on_prompt_done(const std::shared_ptr<Manager::Shared>&, std::string_view, std::uint64_t, acp::Reply) {}

std::vector<engines::EngineView> Manager::engines() const { return {}; }
SessionView Manager::create_engine(const std::optional<std::string>&, std::string_view) {
  tr_core::fail("not part of this build yet");
}
SessionView Manager::create_command(const std::optional<std::string>&, std::string_view) {
  tr_core::fail("not part of this build yet");
}

}  // namespace tr_session
