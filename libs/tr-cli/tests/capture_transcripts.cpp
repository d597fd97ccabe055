// Records transcripts of the real Claude Code for the token usage tests:
//   tr_capture_transcripts <folder>
// runs two sessions in /tmp/tr-usage-capture/shopfront against a fake model service that reports
// usage numbers, and copies Claude Code's projects folder to <folder>. The first session reads a
// file, has a command refused once by a hook and runs it again, has a web lookup refused as
// already researched, and starts a subagent; the second is one prompt and one reply.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "claude_code.hpp"
#include "fake_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const fs::path kBase = "/tmp/tr-usage-capture";
const std::string kSubagentPrompt = "Look at the rounding in cart.py and say what is wrong.";

// Whether a tool use of that id has its result in the request.
bool answered(const Json& body, const std::string& id) {
  for (const Json& message : body.value("messages", Json::array())) {
    const Json& content = message.value("content", Json());
    if (!content.is_array()) continue;
    for (const Json& block : content)
      if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id) return true;
  }
  return false;
}

bool user_text_contains(const Json& body, const std::string& needle) {
  for (const Json& message : body.value("messages", Json::array())) {
    if (message.value("role", "") != "user") continue;
    const Json& content = message.value("content", Json());
    if (content.is_string() && content.get<std::string>().find(needle) != std::string::npos) return true;
    if (!content.is_array()) continue;
    for (const Json& block : content)
      if (block.value("type", "") == "text" && block.value("text", "").find(needle) != std::string::npos) return true;
  }
  return false;
}

Json usage(std::uint64_t input, std::uint64_t write, std::uint64_t read, std::uint64_t output) {
  return Json{{"input_tokens", input},
              {"cache_creation_input_tokens", write},
              {"cache_read_input_tokens", read},
              {"output_tokens", output}};
}

Json text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }
Json tool(const std::string& id, const std::string& name, Json input) {
  return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

tr_test::FakeModelService::Reply answer(const Json& body, const fs::path& work) {
  using Reply = tr_test::FakeModelService::Reply;
  if (!body.contains("tools") || body["tools"].empty())
    return Reply{Json::array({text("Cart rounding")}), "end_turn", usage(40, 0, 0, 4), "msg_side"};
  if (user_text_contains(body, kSubagentPrompt))
    return Reply{Json::array({text("The total is floored; it should be rounded half up.")}), "end_turn",
                 usage(2100, 5200, 0, 60), "msg_sub_1"};
  if (user_text_contains(body, "What does make check-cart run?"))
    return Reply{Json::array({text("It runs the cart tests only.")}), "end_turn", usage(30, 6100, 0, 25),
                 "msg_second_1"};
  // The step after the last tool use that has its result.
  std::string last;
  for (const char* id : {"toolu_read", "toolu_ls_1", "toolu_ls_2", "toolu_fetch", "toolu_task"})
    if (answered(body, id)) last = id;
  if (last.empty())
    return Reply{Json::array({text("Let me look at the cart code first."),
                              tool("toolu_read", "Read", {{"file_path", (work / "cart.py").string()}})}),
                 "tool_use", usage(12, 6400, 0, 80), "msg_main_1"};
  if (last == "toolu_read")
    return Reply{Json::array({tool("toolu_ls_1", "Bash", {{"command", "ls -1"}, {"description", "List files"}})}),
                 "tool_use", usage(9, 420, 6400, 40), "msg_main_2"};
  if (last == "toolu_ls_1")
    return Reply{Json::array({tool("toolu_ls_2", "Bash", {{"command", "ls -1"}, {"description", "List files"}})}),
                 "tool_use", usage(9, 130, 6820, 38), "msg_main_3"};
  if (last == "toolu_ls_2")
    return Reply{
        Json::array({tool("toolu_fetch", "WebFetch",
                          {{"url", "https://example.com/rounding"}, {"prompt", "How should money be rounded?"}})}),
        "tool_use", usage(7, 90, 6950, 50), "msg_main_4"};
  if (last == "toolu_fetch")
    return Reply{Json::array({tool("toolu_task", "Task",
                                   {{"description", "Check the rounding"},
                                    {"prompt", kSubagentPrompt},
                                    {"subagent_type", "general-purpose"}})}),
                 "tool_use", usage(8, 110, 7040, 45), "msg_main_5"};
  const auto n = body.value("messages", Json::array()).size();
  return Reply{Json::array({text("The total is rounded now.")}), "end_turn", usage(6, 70, 7150 + n, 30),
               "msg_main_end_" + std::to_string(n)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tr_capture_transcripts <folder>\n");
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  const auto program = tr_test::claude_code_program();
  if (!program) {
    std::fprintf(stderr, "Claude Code is not installed (scripts/bootstrap puts it in the cache folder)\n");
    return 1;
  }
  fs::remove_all(kBase);
  const claude_test::Folders folders{kBase / "user", kBase / "tr-home", kBase / "memory"};
  const fs::path work = kBase / "shopfront";
  fs::create_directories(folders.user / ".claude");
  fs::create_directories(folders.data_folder);
  fs::create_directories(work);
  tr_test::write_file(work / "cart.py", "def total(items):\n    return int(sum(i.price for i in items))\n");
  claude_test::write_user_state(folders.user, work);
  // A command refused once, then allowed; every web lookup refused as already researched.
  const fs::path marker = kBase / "refused-once";
  const std::string once = "if [ -e '" + marker.string() + "' ]; then exit 0; fi; touch '" + marker.string() +
                           "'; echo 'Not now: run it again.' >&2; exit 2";
  const std::string researched = "echo 'Earlier research answers this. Not looked up again.' >&2; exit 2";
  const auto hook = [](const std::string& matcher, const std::string& command) {
    return Json{{"matcher", matcher}, {"hooks", Json::array({{{"type", "command"}, {"command", command}}})}};
  };
  tr_test::write_file(
      folders.user / ".claude" / "settings.json",
      tr_core::json::write(
          Json{{"hooks", {{"PreToolUse", Json::array({hook("Bash", once), hook("WebFetch", researched)})}}}}));

  std::mutex mutex;
  tr_test::FakeModelService model([&](const Json& body) {
    const std::lock_guard lock(mutex);
    return answer(body, work);
  });
  tr_test::RunOptions opts;
  opts.env = claude_test::environment(folders, model.base_url());
  opts.env["TR_MEMORY_HOOKS_OFF"] = "1";
  opts.cwd = work;
  opts.stdin_data = "";
  opts.timeout_secs = 180;
  for (const std::string prompt : {"Fix the rounding of the cart total.", "What does make check-cart run?"}) {
    const auto run = tr_test::run({program->string(), "-p", prompt, "--allowedTools", "Read Bash Task WebFetch"}, opts);
    if (run.status != 0) {
      std::fprintf(stderr, "claude failed (%d):\n%s\n%s\n", run.status, run.out.c_str(), run.err.c_str());
      return 1;
    }
  }
  fs::remove_all(out);
  fs::create_directories(out);
  fs::copy(folders.user / ".claude" / "projects", out, fs::copy_options::recursive);
  std::printf("%s\n", out.string().c_str());
  return 0;
}
