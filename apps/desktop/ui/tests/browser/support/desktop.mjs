// A desktop started for a browser test: its own home and runtime folders, the
// test bridge on a free loopback port, and its calls and events over HTTP.
import {spawn} from "node:child_process";
import {afterEach} from "node:test";
import {randomBytes} from "node:crypto";
import {existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync} from "node:fs";
import {tmpdir} from "node:os";
import {join} from "node:path";

const binDir = process.env.TR_BIN_DIR;

// The desktops running now: when a test fails, the end of each one's log goes to the test's log.
const desktops = new Set();
// Only under the test runner: the benchmarks load this module too.
if (process.env.NODE_TEST_CONTEXT) afterEach((t) => {
  if (t.passed) return;
  for (const d of desktops) console.error(`--- the desktop's log (pid ${d.pid}), its end:\n${d.stderr().slice(-4000)}\n---`);
});

// A folder for one test file: home/ is the desktop's home, run/ its runtime folder.
export function testFolder(prefix = "tr-page-") {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  mkdirSync(join(dir, "home"), {recursive: true});
  mkdirSync(join(dir, "run"), {mode: 0o700});
  const home = join(dir, "home");
  return {
    dir,
    home,
    // Ends what still runs on this home (the memory service a hook started, a hook the agent
    // left running), then removes the folder.
    remove: async () => {
      await endProcessesOf(home);
      rmSync(dir, {recursive: true, force: true});
    },
  };
}

// The processes of this user started with `home` as their home.
function processesOf(home) {
  const entry = `TALLOWREACH_HOME=${home}\0`;
  return readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name) && Number(name) !== process.pid)
    .filter((name) => {
      try {
        return readFileSync(`/proc/${name}/environ`, "utf8").includes(entry);
      } catch {
        return false;
      }
    })
    .map(Number)
    .filter(running);
}

// SIGTERM to every process on `home`, SIGKILL after 10 s, until none is left. A process
// can only be started on the home by one that runs on it, so none comes after the last.
async function endProcessesOf(home) {
  const until = Date.now() + 10000;
  for (;;) {
    const left = processesOf(home);
    if (left.length === 0) return;
    const signal = Date.now() > until ? "SIGKILL" : "SIGTERM";
    for (const pid of left) {
      try {
        process.kill(pid, signal);
      } catch {
        // Already gone.
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The environment of a program of this build run with `home` as its home.
export function homeEnv(home, runDir, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    TALLOWREACH_HOME: home,
    TR_MEMORY_HOME: join(home, "memory"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_RUNTIME_DIR: runDir,
    ...extra,
  };
}

export function program() {
  if (!binDir) throw new Error("TR_BIN_DIR names the folder of the built executable");
  return join(binDir, "tallowreach");
}

// Starts the desktop on `folder` (from testFolder) and waits for its bridge.
// The same folder can be started again after stop(), as a restart.
export async function startDesktop(folder, {env = {}} = {}) {
  const token = randomBytes(16).toString("hex");
  // The telemetry upload goes to a port on this computer where nothing listens, unless the
  // test wrote its own settings.
  const config = join(folder.home, "config.toml");
  if (!existsSync(config)) writeFileSync(config, '[telemetry]\nendpoint = "http://127.0.0.1:9"\n');
  // The sync node dials nothing beyond this computer unless the test chose its own [sync] settings.
  const settings = readFileSync(config, "utf8");
  if (!settings.includes("[sync]")) writeFileSync(config, settings + '\n[sync]\nrelay = false\n');
  const child = spawn(program(), [], {
    env: homeEnv(folder.home, join(folder.dir, "run"), {TR_TEST_BRIDGE: "0", TR_TEST_BRIDGE_TOKEN: token, ...env}),
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no bridge within 30 s:\n" + stderr)), 30000);
    child.stderr.on("data", (d) => {
      stderr += d;
      const m = /test bridge on http:\/\/127\.0\.0\.1:(\d+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the desktop ended with ${code}:\n${stderr}`));
    });
  });
  const base = `http://127.0.0.1:${port}`;

  // One host command, answered as {ok, value} or {ok: false, error}.
  async function invoke(command, args = {}) {
    const res = await fetch(`${base}/invoke/${command}`, {
      method: "POST",
      headers: {"x-tr-token": token, "content-type": "application/json"},
      body: JSON.stringify(args),
    });
    return res.json();
  }
  // A session command's value; a failure throws its text.
  async function session(name, args = {}) {
    const reply = await invoke("session", {name, args});
    if (!reply.ok) throw new Error(reply.error);
    return reply.value;
  }

  // Listens to the events named `name` on the bridge's stream. It resolves once the bridge has taken the
  // subscription, which it does before it answers, so an event that the caller causes afterwards is seen. Its
  // `seen` gives their data once `done` says enough, and fails if `ms` pass or the stream ends first.
  async function listen(name, done, ms) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), ms);
    let res;
    try {
      res = await fetch(`${base}/events`, {headers: {"x-tr-token": token}, signal: controller.signal});
    } catch (e) {
      clearTimeout(timer);
      throw e;
    }
    const read = async () => {
      const seen = [];
      let text = "";
      let ended = "the stream ended";
      const decoder = new TextDecoder();
      try {
        for await (const chunk of res.body) {
          text += decoder.decode(chunk, {stream: true});
          for (let end; (end = text.indexOf("\n\n")) >= 0; text = text.slice(end + 2)) {
            const block = text.slice(0, end);
            const event = /^event: (.*)$/m.exec(block)?.[1];
            const data = /^data: (.*)$/m.exec(block)?.[1];
            if (event === name) seen.push(JSON.parse(data));
            if (event === "lagged") ended = "the bridge dropped this reader for lagging";
          }
          if (done(seen)) return seen;
        }
      } catch (e) {
        if (e.name !== "AbortError") throw e;
        ended = `${ms} ms passed`;
      } finally {
        clearTimeout(timer);
        controller.abort();
      }
      const kinds = seen.map((e) => e?.type ?? typeof e);
      throw new Error(`the ${name} events awaited had not come when ${ended}; came: ${JSON.stringify(kinds)}`);
    };
    const seen = read();
    seen.catch(() => {});  // the caller awaits it; a failure before then is not unhandled
    return {seen};
  }

  const desktop = {
    port,
    token,
    base,
    listen,
    pid: child.pid,
    pageUrl: `${base}/page/index.html?token=${token}`,
    invoke,
    session,
    stderr: () => stderr,
    // The exit status once it has ended by itself, else null.
    exitCode: () => child.exitCode,
    // Ends the desktop and waits for its web view's processes, which write their data
    // into the home as they end, so that the home can be removed.
    stop: async () => {
      const started = childrenOf(child.pid).filter((p) => procName(p).startsWith("WebKit"));
      await stopProcess(child);
      await eventually(() => started.filter(running), (left) => left.length === 0, {what: "the desktop's processes ending"});
    },
  };
  desktops.add(desktop);
  child.once("exit", () => desktops.delete(desktop));
  return desktop;
}

// The state letter and parent of a process, or null once it is gone.
function procStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    const [state, parent] = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return {state, parent: Number(parent)};
  } catch {
    return null;
  }
}

function procName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

function childrenOf(pid) {
  return readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .map(Number)
    .filter((p) => procStat(p)?.parent === pid);
}

const running = (pid) => {
  const s = procStat(pid);
  return s !== null && s.state !== "Z";
};

// The port a starting `tr serve` says it serves on; each piece of its output also goes to `seen`. Fails when it ends
// first or says nothing of the kind within 30 s, with what it printed.
export function servingPort(server, seen = () => {}) {
  let out = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("tr serve did not start within 30 s:\n" + out)), 30000);
    const read = (d) => {
      out += d;
      seen(String(d));
      const m = /Serving on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    server.stdout.on("data", read);
    server.stderr.on("data", read);
    server.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`tr serve ended with ${code}:\n${out}`));
    });
  });
}

// Ends a child process of the test: SIGTERM, then SIGKILL after 10 s.
export async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
  await ended;
  clearTimeout(timer);
}

// Polls `read` until `ok(value)` holds; fails after `ms` with the last value.
export async function eventually(read, ok, {ms = 10000, every = 100, what = "the condition"} = {}) {
  const until = Date.now() + ms;
  let last;
  for (;;) {
    last = await read();
    if (ok(last)) return last;
    if (Date.now() > until) throw new Error(`${what} did not hold within ${ms} ms; last: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, every));
  }
}
