// A phone app shell for browser tests: a loopback HTTP server that hosts the page the way the test bridge does
// (POST /invoke/<command> with the token, GET /events as server-sent events) and serves the page's files from a
// desktop's bridge. It pairs with desktops through the real `tr sync join`, one phone home per computer, answers
// the phone's own session-channel names and the shell's facility calls itself, and forwards every other call to
// the chosen computer over the session protocol, dialled through `tr-p2p-probe pipe dial`.
import {spawn} from "node:child_process";
import {randomBytes} from "node:crypto";
import {mkdirSync, writeFileSync} from "node:fs";
import {createServer} from "node:http";
import {join} from "node:path";
import {devices} from "playwright-core";
import {homeEnv, program} from "./desktop.mjs";

// What a phone test's page runs as: an iPhone's user agent, screen and touch, in Chromium.
const {defaultBrowserType, ...device} = devices["iPhone 13"];
export const iPhone = device;

// Pairs the page on the pairing screen with a code of `desktop`, pasted as the user would.
export async function pasteCode(page, desktop) {
  const reply = await desktop.invoke("api", {name: "sync_invite", args: {web: null}});
  if (!reply.ok) throw new Error(reply.error);
  await page.getByText("Paste the code instead").click();
  await page.getByRole("textbox", {name: "Pairing code"}).fill(reply.value.code);
  await page.getByRole("button", {name: "Pair", exact: true}).click();
}

const kProtocol = "tallowreach/session/1";
const kLinkStates = ["connecting", "connected", "waking", "app_closed", "offline", "unpaired"];
// The phone host's own names on the session channel.
const kOwn = new Set(["phone_status", "pair", "select_mac", "link", "visible", "resume", "connect"]);
// Host commands that keep their name and arguments on the way to the computer.
const kSameName = new Set(["knowledge", "usage", "memory_settings", "memory_set", "microbrowser_replay"]);
const kSchedule = new Set(["schedule_list", "schedule_add", "schedule_cancel", "schedule_settings", "schedule_settings_save"]);
// Actions the computer serves under their own names rather than among its project actions.
const kDirectActions = new Set(["test_runs", "screenshot"]);

// "tr1." (or the former "eg1.") and base64url JSON {addr, token, name[, relay_token]}; a link's "#pair=" part.
export function decodeInvite(text) {
  let code = String(text ?? "").trim();
  const at = code.lastIndexOf("#pair=");
  if (at >= 0) code = code.slice(at + "#pair=".length);
  if (!code.startsWith("tr1.") && !code.startsWith("eg1.")) throw new Error("not a pairing code");
  try {
    const invite = JSON.parse(Buffer.from(code.slice(4), "base64url").toString("utf8"));
    if (typeof invite?.addr?.id !== "string" || typeof invite.name !== "string") throw new Error("missing fields");
    return {code, invite};
  } catch (e) {
    throw new Error(`pairing code is damaged: ${e.message}`);
  }
}

// A frame: the compact JSON's length in 4 bytes, big-endian, then the JSON.
function frame(value) {
  const body = Buffer.from(JSON.stringify(value));
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]);
}

function probe() {
  return join(program(), "..", "tr-p2p-probe");
}

// One dialled link to a computer: its frames over the probe's standard input and output. `on` gets
// {reply}, {event}, and once {ended: {unpaired, why}}.
function dial(computer, on) {
  const child = spawn(probe(), ["pipe", "dial", "--key", join(computer.home, "sync", "device.key"), "--alpn", kProtocol,
    "--addr", JSON.stringify(computer.addr)], {stdio: ["pipe", "pipe", "pipe"]});
  let got = Buffer.alloc(0);
  let stderr = "";
  child.stdout.on("data", (chunk) => {
    got = Buffer.concat([got, chunk]);
    while (got.length >= 4 && got.length >= 4 + got.readUInt32BE(0)) {
      const n = got.readUInt32BE(0);
      const text = got.subarray(4, 4 + n).toString("utf8");
      got = got.subarray(4 + n);
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        continue;
      }
      if (value && "event" in value) on({event: value.event});
      else on({reply: value});
    }
  });
  child.stderr.on("data", (d) => (stderr += d));
  // The probe says how the link ended on its last line: "closed <code> <reason>", "error …" or "finished".
  child.once("close", () => {
    const last = stderr.trim().split("\n").at(-1) ?? "";
    const closed = /^closed 2 (not paired|revoked)$/.exec(last);
    on({ended: {unpaired: closed !== null, why: last}});
  });
  child.stdin.on("error", () => undefined);
  return {
    send: (value) => child.stdin.write(frame(value)),
    hangUp: () => child.kill("SIGKILL"),
  };
}

// Starts the phone host. `pages` is the base address of a desktop's bridge that serves the page's files;
// `folder` is where the phone homes go; `retryMs` how long an offline link waits before it dials again.
export async function startPhoneHost({pages, folder, retryMs = 3000}) {
  const token = randomBytes(16).toString("hex");
  const readers = new Set();
  // The paired computers {id, name, addr, home}, in the order they were paired; the chosen one's id.
  const computers = [];
  let chosen = null;
  let homes = 0;
  // The link to the chosen computer.
  let link = null;
  let state = {state: "offline"};
  let retry = null;
  // Each page has a token of its own; the app is in the background once every page that said so is hidden.
  const shown = new Map([[token, true]]);
  const hidden = () => [...shown.values()].every((on) => !on);
  // Held down by the test in the state it reported: nothing is dialled until the page asks for the link.
  let down = false;
  // Names of the calls forwarded to a computer, with the computer's id, in order.
  const forwarded = [];
  const notifications = {permission: "default"};

  function emit(event, data) {
    const block = `event: ${event}\ndata: ${JSON.stringify(data ?? null)}\n\n`;
    for (const res of readers) res.write(block);
  }
  function report(next) {
    const name = computers.find((c) => c.id === chosen)?.name;
    state = {...(name ? {mac: name} : {}), ...next};
    emit("phone", state);
  }

  function hangUp() {
    clearTimeout(retry);
    retry = null;
    if (!link) return;
    const old = link;
    link = null;
    old.closing = true;
    old.io.hangUp();
    for (const p of old.pending.values()) p.resolve({ok: false, error: "the link to the computer closed"});
  }

  // Dials the chosen computer, unless a link is on its way; a link that is up is reported again.
  function connect() {
    clearTimeout(retry);
    retry = null;
    const computer = computers.find((c) => c.id === chosen);
    if (!computer || down) return;
    if (link?.up) report({state: "connected"});
    if (link) return;
    const current = {computer, pending: new Map(), next: 1, up: false, closing: false};
    link = current;
    report({state: "connecting"});
    current.io = dial(computer, (got) => {
      if (got.reply) {
        const p = current.pending.get(got.reply.id);
        current.pending.delete(got.reply.id);
        if (!current.up && !current.closing) {
          current.up = true;
          report({state: "connected"});
          // Whatever the computer sent while the link was down is lost: the page reads everything again.
          if (computer.linked) emit("phone-resync", null);
          computer.linked = true;
        }
        p?.resolve(got.reply.ok ? {ok: true, value: got.reply.value ?? null} : {ok: false, error: got.reply.error});
      } else if (got.event) {
        relay(got.event);
      } else if (got.ended) {
        for (const p of current.pending.values()) p.resolve({ok: false, error: `Can't reach ${computer.name}`});
        current.pending.clear();
        if (current.closing || link !== current) return;
        link = null;
        if (got.ended.unpaired) {
          report({state: "unpaired", error: got.ended.why});
          const at = computers.indexOf(computer);
          if (at >= 0) computers.splice(at, 1);
          chosen = computers[0]?.id ?? null;
          return;
        }
        report({state: "offline", error: got.ended.why});
        if (!hidden() && !down) retry = setTimeout(connect, retryMs);
      }
    });
    // The computer's address book entry for waking it, asked first: its answer shows the link is up.
    send(current, "wake_info", {}).catch(() => undefined);
  }

  function send(to, name, args) {
    const id = to.next++;
    return new Promise((resolve) => {
      to.pending.set(id, {resolve});
      to.io.send({args, id, name});
    });
  }

  // An event from the computer, as the page hears it.
  function relay(event) {
    if (event?.type === "resync") emit("phone-resync", null);
    else if (event?.type === "microbrowser" && "event" in event) emit("microbrowser", event.event);
    else emit("session", event);
  }

  // A call of the page to the computer: the protocol's name and arguments, or an error.
  function mapped(command, args) {
    const inner = {name: args?.name, args: args?.args ?? {}};
    if (["session", "api", "team"].includes(command) && typeof inner.name !== "string") return {error: `\`${command}\` needs a name`};
    if (command === "session") return {name: inner.name, args: inner.args};
    if (command === "api") {
      if (inner.name.startsWith("teams_")) return {name: inner.name, args: inner.args};
      if (kDirectActions.has(inner.name)) return {name: inner.name, args: inner.args};
      return {name: "projects", args: inner};
    }
    if (command === "team") return {name: inner.name, args: inner.args};
    if (kSameName.has(command)) return {name: command, args: args ?? {}};
    if (kSchedule.has(command)) return {name: "schedule", args: {name: command, args: args ?? {}}};
    if (command === "microbrowser_browse") return {name: "browse", args: args?.args ?? {}};
    return {error: `\`${command}\` is not something this phone can do`};
  }

  let inFlight = 0;
  // Calls kept back by the test until it lets them go: name → {released, release}.
  const kept = new Map();
  async function forward(command, args) {
    const call = mapped(command, args);
    if (call.error) return {ok: false, error: call.error};
    await kept.get(call.name)?.released;
    const computer = computers.find((c) => c.id === chosen);
    if (!computer) return {ok: false, error: "This phone isn't paired with a computer"};
    forwarded.push({name: call.name, computer: computer.id});
    if (!link) connect();
    if (!link) return {ok: false, error: `Can't reach ${computer.name}`};
    inFlight++;
    try {
      return await send(link, call.name, call.args);
    } finally {
      inFlight--;
    }
  }

  async function pair(code) {
    const {code: text, invite} = decodeInvite(code);
    const home = join(folder, `phone-${++homes}`);
    mkdirSync(join(home, "run"), {recursive: true, mode: 0o700});
    writeFileSync(join(home, "config.toml"), '[sync]\nrelay = false\ndevice_name = "phone"\n');
    const joined = await new Promise((resolve) => {
      const child = spawn(program(), ["tr", "sync", "join", text], {env: homeEnv(home, join(home, "run")), stdio: ["ignore", "pipe", "pipe"]});
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      child.stderr.on("data", (d) => (out += d));
      child.once("close", (status) => resolve({status, out}));
    });
    if (joined.status !== 0) throw new Error(joined.out.trim() || `pairing failed (${joined.status})`);
    const computer = {id: invite.addr.id, name: invite.name, addr: invite.addr, home};
    const at = computers.findIndex((c) => c.id === computer.id);
    if (at >= 0) computers[at] = computer;
    else computers.push(computer);
    choose(computer.id);
  }

  function choose(id) {
    if (!computers.some((c) => c.id === id)) throw new Error("no computer paired with that id");
    if (id === chosen && link) return;
    hangUp();
    chosen = id;
    connect();
  }

  function status() {
    const mac = computers.find((c) => c.id === chosen);
    return {
      paired: computers.length > 0,
      mac: mac ? {id: mac.id, name: mac.name} : null,
      macs: computers.map((c) => ({id: c.id, name: c.name})),
    };
  }

  // The phone host's own names.
  async function own(name, args, from) {
    switch (name) {
      case "phone_status":
        return status();
      case "pair":
        await pair(args?.code);
        return null;
      case "select_mac":
        choose(args?.id);
        return null;
      case "link":
        return state;
      case "visible":
        // Gone to the background: the link is let go until a page resumes it.
        shown.set(from, args?.on !== false);
        if (hidden()) hangUp();
        return null;
      case "resume":
      case "connect":
        shown.set(from, true);
        down = false;
        connect();
        return null;
    }
  }

  // The shell's own facilities, as a phone's shell answers them.
  function facility(command, args) {
    switch (command) {
      case "plugin:notification|is_permission_granted":
        return notifications.permission === "granted";
      case "plugin:notification|request_permission":
        notifications.permission = "granted";
        return "granted";
      case "plugin:notification|notify":
      case "plugin:window|set_theme":
      case "plugin:opener|open_url":
        return null;
      case "plugin:app|version":
        return "1.0.0";
      case "plugin:updater|check":
        return null;
    }
    throw new Error(`Command ${command} not found`);
  }

  async function answer(command, args, from) {
    try {
      if (command === "session" && kOwn.has(args?.name)) return {ok: true, value: await own(args.name, args.args ?? {}, from)};
      if (command.startsWith("plugin:")) return {ok: true, value: facility(command, args)};
      return await forward(command, args);
    } catch (e) {
      return {ok: false, error: e.message};
    }
  }

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "GET" && url.pathname.startsWith("/page/")) {
      const got = await fetch(pages + url.pathname + url.search);
      const headers = {};
      for (const [k, v] of got.headers) if (!["content-length", "content-encoding", "transfer-encoding", "connection"].includes(k)) headers[k] = v;
      res.writeHead(got.status, headers);
      res.end(Buffer.from(await got.arrayBuffer()));
      return;
    }
    const given = req.headers["x-tr-token"] ?? url.searchParams.get("token");
    if (!shown.has(given)) {
      res.writeHead(401).end();
      return;
    }
    if (req.method === "GET" && url.pathname === "/events") {
      res.writeHead(200, {"content-type": "text/event-stream", "cache-control": "no-store"});
      res.write(": ready\n\n");
      readers.add(res);
      req.once("close", () => readers.delete(res));
      return;
    }
    const invoked = /^\/invoke\/(.+)$/.exec(url.pathname);
    if (req.method === "POST" && invoked) {
      let body = "";
      for await (const chunk of req) body += chunk;
      let args = {};
      try {
        args = body ? JSON.parse(body) : {};
      } catch {
        args = null;
      }
      const reply = args === null ? {ok: false, error: "the arguments are not JSON"} : await answer(decodeURIComponent(invoked[1]), args, given);
      res.writeHead(200, {"content-type": "application/json"}).end(JSON.stringify(reply));
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;

  return {
    token,
    base,
    pageUrl: `${base}/page/index.html?token=${token}`,
    // The address of another page of the same phone, with a token of its own.
    otherPageUrl: () => {
      const other = randomBytes(16).toString("hex");
      shown.set(other, true);
      return `${base}/page/index.html?token=${other}`;
    },
    forwarded,
    // How many calls of `name` went to the computer with `id` (any computer without it).
    count: (name, id) => forwarded.filter((f) => f.name === name && (id === undefined || f.computer === id)).length,
    // Calls of `name` wait before they go to the computer until `release(name)`.
    keep: (name) => {
      let release;
      const released = new Promise((r) => (release = r));
      kept.set(name, {released, release});
    },
    release: (name) => {
      kept.get(name)?.release();
      kept.delete(name);
    },
    // Forwarded calls still waiting for the computer's answer.
    inFlight: () => inFlight,
    computers: () => computers.map(({id, name}) => ({id, name})),
    link: () => state,
    // A link state as the host reports it, for states a test cannot bring about on this computer.
    report: (next) => {
      if (!kLinkStates.includes(next.state)) throw new Error(`not a link state: ${next.state}`);
      report(next);
    },
    // The link goes down and stays in `state` (waking, app_closed, offline, connecting) until the page asks for it
    // with `connect` or `resume`: calls fail meanwhile, as they would.
    down: (next) => {
      if (!kLinkStates.includes(next) || next === "connected" || next === "unpaired") throw new Error(`not a state to hold: ${next}`);
      hangUp();
      down = true;
      report({state: next});
    },
    resync: () => emit("phone-resync", null),
    // Waits for the link to report `wanted`.
    until: async (wanted, ms = 20000) => {
      const end = Date.now() + ms;
      while (state.state !== wanted) {
        if (Date.now() > end) throw new Error(`the link did not become ${wanted} within ${ms} ms; it is ${JSON.stringify(state)}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    stop: async () => {
      hangUp();
      for (const res of readers) res.end();
      readers.clear();
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    },
  };
}
