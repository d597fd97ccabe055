// The local graph stack: its files in the memory home and the Docker Compose runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "config/envfile.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unique_fd.hpp"
#include "tr_memory/stack.hpp"

namespace tr_memory::stack {

// install() writes this text as docker-compose.yml next to graphiti-config.yaml, and the two must
// stay in one folder because the volume entry mounts ./graphiti-config.yaml relative to the
// compose file. Compose fills each ${NAME:-default} itself, taking the default when the variable
// is unset or empty. Only the host side of the port mapping can be changed by a setting: the
// container side, 8000, also appears in the health check and as the server port in
// GRAPHITI_CONFIG, so those must change together.
const std::string_view COMPOSE_FILE =
    "# Local stack of the Tallowreach learning memory: one per machine.\n"
    "#\n"
    "# FalkorDB has no host port; only Graphiti talks to it. graphiti-mcp serves MCP on\n"
    "# the loopback address at port GRAPHITI_MCP_PORT, under the path /mcp.\n"
    "# The MCP server has no authentication: its port is bound to 127.0.0.1 only and\n"
    "# must never be exposed beyond this machine.\n"
    "#\n"
    "# Usually started by `tr memory up` (or the start button in the app), which copies\n"
    "# this file into the memory home and passes the memory settings file with --env-file.\n"
    "# By hand: docker compose --env-file ../.env up -d --wait\n"
    "\n"
    "services:\n"
    "  falkordb:\n"
    "    image: falkordb/falkordb:${FALKORDB_TAG:-latest}\n"
    "    restart: unless-stopped\n"
    "    environment:\n"
    "      FALKORDB_PASSWORD: ${FALKORDB_PASSWORD:-}\n"
    "      BROWSER: \"0\"\n"
    "    volumes:\n"
    "      - falkordb_data:/var/lib/falkordb/data\n"
    "    healthcheck:\n"
    "      test: [\"CMD\", \"redis-cli\", \"-p\", \"6379\", \"ping\"]\n"
    "      interval: 5s\n"
    "      timeout: 5s\n"
    "      retries: 12\n"
    "      start_period: 10s\n"
    "\n"
    "  graphiti-mcp:\n"
    "    image: zepai/knowledge-graph-mcp:${GRAPHITI_TAG:-standalone}\n"
    "    restart: unless-stopped\n"
    "    depends_on:\n"
    "      falkordb:\n"
    "        condition: service_healthy\n"
    "    environment:\n"
    "      CONFIG_PATH: /app/mcp/config/config.yaml\n"
    "      FALKORDB_URI: redis://falkordb:6379\n"
    "      FALKORDB_PASSWORD: ${FALKORDB_PASSWORD:-}\n"
    "      FALKORDB_DATABASE: private\n"
    "      GRAPHITI_GROUP_ID: private\n"
    "      SEMAPHORE_LIMIT: ${SEMAPHORE_LIMIT:-4}\n"
    "      LLM_PROVIDER: ${LLM_PROVIDER:-anthropic}\n"
    "      LLM_MODEL: ${LLM_MODEL:-claude-haiku-5-5}\n"
    "      LLM_API_KEY: ${LLM_API_KEY:-}\n"
    "      LLM_BASE_URL: ${LLM_BASE_URL:-}\n"
    "      LLM_STRUCTURED_OUTPUT_MODE: ${LLM_STRUCTURED_OUTPUT_MODE:-json_schema}\n"
    "      EMBEDDER_PROVIDER: ${EMBEDDER_PROVIDER:-openai}\n"
    "      EMBEDDER_MODEL: ${EMBEDDER_MODEL:-text-embedding-3-small}\n"
    "      EMBEDDER_DIMENSIONS: ${EMBEDDER_DIMENSIONS:-1536}\n"
    "      EMBEDDER_API_KEY: ${EMBEDDER_API_KEY:-}\n"
    "      EMBEDDER_BASE_URL: ${EMBEDDER_BASE_URL:-https://api.openai.com/v1}\n"
    "    volumes:\n"
    "      - ./graphiti-config.yaml:/app/mcp/config/config.yaml:ro\n"
    "    extra_hosts:\n"
    "      - \"host.docker.internal:host-gateway\"\n"
    "    ports:\n"
    "      - \"127.0.0.1:${GRAPHITI_MCP_PORT:-8000}:8000\"\n"
    "    healthcheck:\n"
    "      test:\n"
    "        - CMD-SHELL\n"
    "        - >-\n"
    "          if command -v curl >/dev/null 2>&1; then curl -fsS http://localhost:8000/health >/dev/null;\n"
    "          else python3 -c \"import urllib.request;\n"
    "          urllib.request.urlopen('http://localhost:8000/health', timeout=4)\"; fi\n"
    "      interval: 5s\n"
    "      timeout: 6s\n"
    "      retries: 24\n"
    "      start_period: 15s\n"
    "\n"
    "volumes:\n"
    "  falkordb_data:\n";

// The placeholders are named after variables that COMPOSE_FILE passes in the environment of
// graphiti-mcp. A new placeholder here needs its variable passed there as well, or setting it in
// the settings file has no effect. The form ${NAME:default}, without a dash, is for the server and
// not for Compose; this text reaches the container unexpanded through the read-only mount.
const std::string_view GRAPHITI_CONFIG =
    "# Graphiti MCP server configuration for the Tallowreach learning memory.\n"
    "# Its values come from the environment set in docker-compose.yml: the server fills\n"
    "# each ${NAME:default} placeholder from its environment.\n"
    "\n"
    "server:\n"
    "  transport: \"http\"\n"
    "  host: \"0.0.0.0\"  # inside the container; the host side is bound to 127.0.0.1\n"
    "  port: 8000\n"
    "\n"
    "llm:\n"
    "  # anthropic | openai | groq | gemini | azure_openai\n"
    "  # (Ollama: openai with LLM_BASE_URL pointing at it)\n"
    "  provider: ${LLM_PROVIDER:anthropic}\n"
    "  model: ${LLM_MODEL:claude-haiku-5-5}\n"
    "  max_tokens: 4096\n"
    "  structured_output_mode: ${LLM_STRUCTURED_OUTPUT_MODE:json_schema}\n"
    "  providers:\n"
    "    openai:\n"
    "      api_key: ${LLM_API_KEY:}\n"
    "      api_url: ${LLM_BASE_URL:https://api.openai.com/v1}\n"
    "      organization_id: \"\"\n"
    "    anthropic:\n"
    "      api_key: ${LLM_API_KEY:}\n"
    "      api_url: ${LLM_BASE_URL:https://api.anthropic.com}\n"
    "      max_retries: 1\n"
    "    gemini:\n"
    "      api_key: ${LLM_API_KEY:}\n"
    "      project_id: \"\"\n"
    "      location: \"us-central1\"\n"
    "    groq:\n"
    "      api_key: ${LLM_API_KEY:}\n"
    "      api_url: ${LLM_BASE_URL:https://api.groq.com/openai/v1}\n"
    "    azure_openai:\n"
    "      api_key: ${LLM_API_KEY:}\n"
    "      api_url: ${LLM_BASE_URL:}\n"
    "      api_version: \"2024-10-21\"\n"
    "      deployment_name: ${LLM_MODEL:}\n"
    "      use_azure_ad: false\n"
    "\n"
    "embedder:\n"
    "  # openai (or any OpenAI-compatible endpoint) | gemini | voyage | azure_openai\n"
    "  provider: ${EMBEDDER_PROVIDER:openai}\n"
    "  model: ${EMBEDDER_MODEL:text-embedding-3-small}\n"
    "  dimensions: ${EMBEDDER_DIMENSIONS:1536}\n"
    "  providers:\n"
    "    openai:\n"
    "      api_key: ${EMBEDDER_API_KEY:}\n"
    "      api_url: ${EMBEDDER_BASE_URL:https://api.openai.com/v1}\n"
    "      organization_id: \"\"\n"
    "    gemini:\n"
    "      api_key: ${EMBEDDER_API_KEY:}\n"
    "      project_id: \"\"\n"
    "      location: \"us-central1\"\n"
    "    voyage:\n"
    "      api_key: ${EMBEDDER_API_KEY:}\n"
    "      api_url: ${EMBEDDER_BASE_URL:https://api.voyageai.com/v1}\n"
    "      model: ${EMBEDDER_MODEL:voyage-3}\n"
    "\n"
    "database:\n"
    "  provider: \"falkordb\"\n"
    "  providers:\n"
    "    falkordb:\n"
    "      uri: ${FALKORDB_URI:redis://falkordb:6379}\n"
    "      password: ${FALKORDB_PASSWORD:}\n"
    "      database: ${FALKORDB_DATABASE:private}\n"
    "\n"
    "graphiti:\n"
    "  # Two spaces, one graph each: \"private\" (the default) and \"team\".\n"
    "  group_id: ${GRAPHITI_GROUP_ID:private}\n"
    "  user_id: \"tallowreach\"\n"
    "  entity_types:\n"
    "    - name: \"Procedure\"\n"
    "      description: \"An approach, command sequence or way of doing something, and whether it worked\"\n"
    "    - name: \"Requirement\"\n"
    "      description: \"A constraint or rule the work must follow\"\n"
    "    - name: \"Preference\"\n"
    "      description: \"A choice or convention the user or team prefers\"\n"
    "    - name: \"Document\"\n"
    "      description: \"A file, spec, page or other piece of content\"\n"
    "    - name: \"Object\"\n"
    "      description: \"A tool, library, service, version or other technical thing (use as last resort)\"\n"
    "    - name: \"Topic\"\n"
    "      description: \"Subject or area of work (use as last resort)\"\n";

// Usual install folders of the Docker programs on macOS and Windows. The count is part of the
// type, so adding a folder means changing the 4 as well. Order matters when this list is handed to
// docker_program(), which takes the first folder that has the program.
const std::array<std::string_view, 4> DOCKER_FOLDERS = {"/opt/homebrew/bin", "/usr/local/bin",
                                                        "/Applications/Docker.app/Contents/Resources/bin",
                                                        "C:\\Program Files\\Docker\\Docker\\resources\\bin"};

namespace {

// Written in place: every writer writes the same built-in text.
void write_stack_file(const fs::path& path, std::string_view text) {
  // Binary mode keeps the line ends as written in the literal, and trunc drops whatever an older,
  // longer text left behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A stream that has failed stays failed, so trouble in opening, writing or closing all ends at
  // the one throw below. Closing comes before that test because buffered bytes may reach the disk
  // only then, and a full disk would otherwise go unnoticed.
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.close();
  if (!out) throw tr_core::Error(fmt::format("cannot write {}", path.string()), {tr_core::os_error(errno)});
}

// What the child gets as its standard streams: with inherit, the caller's own; with capture, a
// pipe for its output and /dev/null for input and errors; with none, /dev/null for all three.
enum class Streams { inherit, capture, none };

// The text in out is filled only for Streams::capture and stays empty otherwise.
struct Finished {
  int status = 0;  // as waitpid gives it
  std::string out;
};

using Fd = tr_core::UniqueFd;

// Runs the program (a bare name is looked up on PATH) in the folder to its end.
// Throws the system's error when it cannot be started.
Finished run(const Command& command, Streams streams) {
  // The pointers in argv point into these strings, so args must be complete before argv is built
  // and must not change until the spawn call has returned.
  std::vector<std::string> args;
  args.push_back(command.program.string());
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Said here: a folder the child cannot enter looks like a missing program otherwise.
  if (!command.folder.empty()) {
    struct stat st {};
    // Gives 0 for a directory, the error of stat when the path cannot be examined, and ENOTDIR
    // when something else is there. A link to a directory passes, since stat follows links.
    const int err = ::stat(command.folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0)
      throw tr_core::Error(fmt::format("cannot enter {}", command.folder.string()), {tr_core::os_error(err)});
  }
  // These owners close their descriptors on every way out, including the throws. The spawn actions
  // below are a plain C object without a destructor, which is why each early throw destroys them
  // by hand first.
  Fd null_fd;
  Fd read_end;
  Fd write_end;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (streams != Streams::inherit) {
    // Close-on-exec keeps these descriptors from leaking into programs started elsewhere in the
    // process. The child still gets its streams, because the copies dup2 makes on 0, 1 and 2 do
    // not carry the flag.
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      throw tr_core::Error(tr_core::os_error(errno));
    }
    int out_fd = null_fd.get();
    if (streams == Streams::capture) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        throw tr_core::Error(tr_core::os_error(errno));
      }
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
      out_fd = write_end.get();
    }
    ::posix_spawn_file_actions_adddup2(&actions, null_fd.get(), 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    ::posix_spawn_file_actions_adddup2(&actions, null_fd.get(), 2);
  }
  // The actions run in the child in the order they were added, so the caller's own working folder
  // is untouched. Closing from 3 upwards has to come after the dup2 steps, which still need the
  // higher-numbered originals, and it keeps unrelated open files out of the child.
  if (!command.folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, command.folder.c_str());
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, hence os_error(rc) below. A
  // name without a slash is searched for on PATH; one with a slash is used as a path.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), tr_core::env_block());
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw tr_core::Error(tr_core::os_error(rc));
  // The parent has to let go of its copy of the write end. The pipe reports end of file only once
  // no writer is left, so with this copy open the read loop below would never finish.
  write_end.reset();

  Finished done;
  // The output is drained before waiting for the child. In the other order, a child that fills the
  // pipe would block on its write while this process blocks in waitpid. An interrupted read is
  // repeated; end of file or another error ends the loop and keeps what has arrived.
  if (read_end.get() >= 0) {
    char buffer[8192];
    while (true) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0)
        done.out.append(buffer, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR)
        continue;
      else
        break;
    }
  }
  // A signal can interrupt the wait before the child has ended, so EINTR means wait again; leaving
  // then would return a meaningless status and an unreaped child.
  while (::waitpid(pid, &done.status, 0) < 0) {
    if (errno != EINTR) throw tr_core::Error(tr_core::os_error(errno));
  }
  return done;
}

// Takes the raw status from waitpid, not an exit code. A child killed by a signal has no exit code
// and counts as failed.
bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Decodes the raw status for messages: on Linux an exit with code 1 arrives as 256 and reads "exit
// status: 1", while a child killed by signal 9 arrives as 9 and reads "signal: 9".
std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

}  // namespace

// The given folders take precedence over PATH, in their order. When none has the program, or the
// span is empty, the bare name is returned unchecked and run() leaves the PATH search to
// posix_spawnp, so a missing program shows up only when it is started.
fs::path docker_program(std::string_view name, std::span<const std::string_view> folders) {
  for (const auto folder : folders)
    if (auto found = tr_core::platform::find_program(name, folder)) return *found;
  return fs::path(name);
}

// Picks between the `docker compose` plugin and the separate docker-compose program, then builds
// one command line for either. With the plugin, the action {"down"} becomes: docker compose -p
// <stack> -f <home>/docker-compose.yml --env-file <env_file> down. Each call starts a short probe
// process first.
Command compose(const config::Config& settings, std::vector<std::string> action,
                std::span<const std::string_view> folders) {
  Command command;
  command.folder = settings.home;
  const fs::path docker = docker_program("docker", folders);
  bool plugin = false;
  try {
    // The probe has no folder set, so a memory home that does not exist yet cannot make it fail.
    // It also runs without streams, which keeps the version text off the terminal. A docker that
    // starts but lacks the plugin exits with an error and leads to docker-compose too.
    plugin = succeeded(run(Command{docker, {"compose", "version"}, {}}, Streams::none).status);
  } catch (const std::exception&) {  // no docker: try docker-compose
  }
  if (plugin) {
    command.program = docker;
    command.args.emplace_back("compose");
  } else {
    command.program = docker_program("docker-compose", folders);
  }
  // These options belong to Compose as a whole and must stand before the action; after it, they
  // would be read as options of the action, where -f for instance can mean something else.
  for (std::string arg :
       {std::string("-p"), settings.stack, std::string("-f"), (settings.home / "docker-compose.yml").string(),
        std::string("--env-file"), settings.env_file.string()})
    command.args.push_back(std::move(arg));
  for (auto& a : action) command.args.push_back(std::move(a));
  return command;
}

void install(const config::Config& settings) {
  std::error_code ec;
  // A home that already exists is no error here, so install() can be repeated on every start.
  fs::create_directories(settings.home, ec);
  if (ec) throw tr_core::Error(fmt::format("cannot create {}", settings.home.string()), {ec.message()});
  // Both stack files are overwritten each time, so edits made to them in the memory home are lost
  // at the next install. Lasting changes belong in the settings file, which is created only when
  // absent.
  write_stack_file(settings.home / "docker-compose.yml", COMPOSE_FILE);
  write_stack_file(settings.home / "graphiti-config.yaml", GRAPHITI_CONFIG);
  // Under the settings lock, so a file another writer is creating is never replaced.
  config::EnvLock lock(settings.env_file);
  // symlink_status looks at the link itself, so a settings file that is a link counts as present
  // even when its target is missing, and the link is not replaced by the template.
  if (!fs::exists(fs::symlink_status(settings.env_file, ec)))
    config::replace_file_locked(settings.env_file, config::ENV_TEMPLATE);
}

namespace {

// Runs `docker compose` with `action`; a program that could not be run fails with `cannot_run`.
Finished run_compose(const config::Config& settings, std::vector<std::string> action,
                     std::span<const std::string_view> folders, Streams streams,
                     std::string cannot_run = "could not run `docker compose`") {
  // Only trouble in running the command is wrapped with `cannot_run`. A command that ran and
  // exited with an error is no exception here: it comes back in Finished, and the caller decides
  // what to make of its status.
  const Command command = compose(settings, std::move(action), folders);
  try {
    return run(command, streams);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap(std::move(cannot_run), e);
  }
}

// Turns an unsuccessful end into an error naming the action, for example "docker compose up failed
// (exit status: 1)".
void fail_unless_done(const Finished& done, std::string_view verb) {
  if (!succeeded(done.status))
    throw tr_core::Error(fmt::format("docker compose {} failed ({})", verb, exit_text(done.status)));
}

}  // namespace

// install() goes first because Compose reads the files it writes. With --wait the command returns
// once the services are healthy; if that takes longer than 180 seconds, it exits with an error,
// which is thrown here. The inherited streams let the user watch image downloads and progress.
void up(const config::Config& settings, std::span<const std::string_view> folders) {
  install(settings);
  fail_unless_done(run_compose(settings, {"up", "-d", "--wait", "--wait-timeout", "180"}, folders, Streams::inherit,
                               "could not run `docker compose` (is Docker installed and running?)"),
                   "up");
}

// Removes the containers but keeps the falkordb_data volume, and with it the graph, since no
// volume option is passed. Nothing is installed first, so without a memory home this fails on
// entering the folder.
void down(const config::Config& settings, std::span<const std::string_view> folders) {
  fail_unless_done(run_compose(settings, {"down"}, folders, Streams::inherit), "down");
}

// Output is captured and returned as a table with a heading row, one line per service. Its bytes
// come from another program, so they pass through lossy_utf8 before callers treat them as text.
std::string ps(const config::Config& settings, std::span<const std::string_view> folders) {
  const Finished done = run_compose(settings, {"ps", "--format", "table {{.Service}}\t{{.Status}}\t{{.Ports}}"},
                                    folders, Streams::capture);
  return tr_core::text::lossy_utf8(done.out);
}

}  // namespace tr_memory::stack
