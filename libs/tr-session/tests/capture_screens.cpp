// Records what the real Claude Code draws in a 30x100 terminal, for the screen tests:
//   tr_capture_screens <folder>
// writes trust.bin (the folder-trust question), automode.bin (the offer of auto mode), idle.bin (the prompt, waiting
// for input), busy.bin (a turn in progress), permission.bin (a permission question), typed.bin (a pasted prompt that
// wraps, in the input), taken.bin (that prompt entered: a turn in progress, the input empty) and folded.bin (a pasted
// text of many lines, which the input shows folded). Each file holds the output from the program's start, so a fresh
// screen fed with it shows that state.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_model.hpp"
#include "tr_session/platform/pty.hpp"
#include "tr_session/platform/terminal.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Run {
  tr_session::pty::Spawned child;
  std::mutex mu;
  std::string bytes;
  std::thread reader;

  Run(const std::string& program, const fs::path& home, const fs::path& work, const std::string& url,
      const std::string& key)
      : child(tr_session::pty::spawn({program,
                                      {},
                                      work,
                                      {{"HOME", home.string()},
                                       {"ANTHROPIC_BASE_URL", url},
                                       {"ANTHROPIC_API_KEY", key},
                                       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                       {"TERM", "xterm-256color"}}},
                                     30, 100)) {
    reader = std::thread([this] {
      char buf[16384];
      while (std::size_t n = child.reader.read(buf)) {
        std::lock_guard lock(mu);
        bytes.append(buf, n);
      }
    });
  }
  ~Run() {
    child.killer.hangup();
    child.child.wait();
    reader.join();
  }

  std::string snapshot() {
    std::lock_guard lock(mu);
    return bytes;
  }
  static std::string text(const std::string& b) {
    tr_session::terminal::Screen s(30, 100);
    s.feed(b);
    return s.contents();
  }
  // Waits until the screen shows `what` and then stops changing for a moment.
  std::string wait_for(const std::string& what, std::chrono::milliseconds quiet = 800ms) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      std::string b = snapshot();
      if (text(b).find(what) != std::string::npos) {
        std::this_thread::sleep_for(quiet);
        std::string later = snapshot();
        if (quiet == 0ms || text(later) == text(b)) return later;
        continue;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::fprintf(stderr, "never saw \"%s\"; screen:\n%s\n", what.c_str(), text(snapshot()).c_str());
    std::exit(1);
  }
};

void save(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
  std::printf("%s: %zu bytes\n%s\n\n", file.c_str(), bytes.size(), Run::text(bytes).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tr_capture_screens <folder>\n");
    return 2;
  }
  const fs::path out = argv[1];
  auto program = tr_test::claude_code_program();
  if (!program) {
    std::fprintf(stderr, "Claude Code is not installed (scripts/bootstrap puts it in the cache folder)\n");
    return 1;
  }
  std::atomic<bool> slow{true};
  tr_test::FakeModelService model([&](const Json& body) -> tr_test::FakeModelService::Reply {
    if (!body.contains("tools") || body["tools"].empty()) return {Json::array({{{"type", "text"}, {"text", "Chat"}}})};
    if (slow.exchange(false)) std::this_thread::sleep_for(4s);
    return {Json::array({{{"type", "tool_use"},
                          {"id", "toolu_fake_1"},
                          {"name", "Bash"},
                          {"input", {{"command", "touch notes.txt"}, {"description", "Create the notes file"}}}}}),
            "tool_use"};
  });
  // A fixed folder, so that the paths on the screens are the same on every run.
  const fs::path root = fs::temp_directory_path() / "tr-capture";
  fs::remove_all(root);
  const fs::path home = root / "home";
  const fs::path work = root / "work";
  fs::create_directories(home / ".claude");
  fs::create_directories(work);
  const std::string key = "sk-ant-test-0123456789abcdefghij";
  auto write_config = [&](bool trusted) {
    Json config{{"hasCompletedOnboarding", true},
                {"theme", "dark"},
                {"hasSeenAutoModeNotice", true},
                {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", Json::array()}}}};
    if (trusted) config["projects"] = {{work.string(), {{"hasTrustDialogAccepted", true}}}};
    std::ofstream(home / ".claude.json") << config.dump();
    std::ofstream(home / ".claude" / "settings.json") << Json{{"permissions", {{"defaultMode", "default"}}}}.dump();
  };
  fs::create_directories(out);

  write_config(false);
  {
    Run run(program->string(), home, work, model.base_url(), key);
    save(out / "trust.bin", run.wait_for("Yes, I trust this folder"));
  }

  write_config(true);
  {
    Run run(program->string(), home, work, model.base_url(), key);
    // A first start offers auto mode; keep manual mode so that tools ask first.
    save(out / "automode.bin", run.wait_for("No, keep manual mode"));
    run.child.writer.write_all("\x1b[B");  // one write, or a lone ESC reads as cancel
    std::this_thread::sleep_for(300ms);
    run.child.writer.write_all("\r");
    std::this_thread::sleep_for(3s);
    save(out / "idle.bin", run.snapshot());
    run.child.writer.write_all("create the notes file");
    std::this_thread::sleep_for(500ms);
    run.child.writer.write_all("\r");
    save(out / "busy.bin", run.wait_for("esc to interrupt", 0ms));
    save(out / "permission.bin", run.wait_for("Do you want to proceed?"));
  }
  {
    Run run(program->string(), home, work, model.base_url(), key);
    run.wait_for("? for shortcuts");
    const std::string prompt =
        "Read the notes in the work folder, then list every file that changed since yesterday with one line on what "
        "changed in each of them";
    run.child.writer.write_all("\x1b[200~" + prompt + "\x1b[201~");
    save(out / "typed.bin", run.wait_for("what changed in each of them"));
    slow = true;
    run.child.writer.write_all("\r");
    save(out / "taken.bin", run.wait_for("esc to interrupt", 0ms));
  }
  {
    Run run(program->string(), home, work, model.base_url(), key);
    run.wait_for("? for shortcuts");
    std::string lines;
    for (int i = 1; i <= 12; ++i) lines += "Step " + std::to_string(i) + " of the plan\n";
    run.child.writer.write_all("\x1b[200~" + lines + "\x1b[201~");
    save(out / "folded.bin", run.wait_for("[Pasted text"));
  }
  fs::remove_all(root);
  return 0;
}
