// Checks that fake_acp_agent.py speaks the Agent Client Protocol: drives its default answers
// and a scripted turn as a client would, and checks every message it writes against the
// official SDK's schemas.
//
//   node check_fake_agent.mjs <folder holding node_modules/@agentclientprotocol/sdk> <fake> <work folder>
//
// Prints "ok" and the number of messages checked; exits 1 with the failed check otherwise.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const [sdkDir, fake, work] = process.argv.slice(2);
if (!sdkDir || !fake || !work) {
  console.error('usage: node check_fake_agent.mjs <sdk folder> <fake> <work folder>');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(sdkDir), 'package.json'));
const entry = require.resolve('@agentclientprotocol/sdk');
const zod = await import(pathToFileURL(path.join(path.dirname(entry), '../unstable/schema/zod.gen.js')).href);

const responseSchemas = {
  'initialize': zod.zInitializeResponse,
  'session/new': zod.zNewSessionResponse,
  'session/load': zod.zLoadSessionResponse,
  'session/prompt': zod.zPromptResponse,
};
const requestSchemas = {
  'session/request_permission': zod.zRequestPermissionRequest,
  'fs/read_text_file': zod.zReadTextFileRequest,
  'fs/write_text_file': zod.zWriteTextFileRequest,
};

const script = [
  { config: { loadSession: true, sessionId: 'fake-7' } },
  { on: 'session/prompt', noreply: true },
  { update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'Hi' } } },
  { update: { sessionUpdate: 'plan', entries: [{ content: 'a', priority: 'high', status: 'pending' }] } },
  { update: { sessionUpdate: 'tool_call', toolCallId: 'c1', title: 'Edit a', kind: 'edit', status: 'pending',
              rawInput: { path: 'a' } } },
  { request: 'session/request_permission',
    params: { toolCall: { toolCallId: 'c1', title: 'Edit a' },
              options: [{ optionId: 'ok', name: 'Allow', kind: 'allow_once' }] } },
  { request: 'fs/read_text_file', params: { path: path.join(work, 'a'), line: 1, limit: 2 } },
  { request: 'fs/write_text_file', params: { path: path.join(work, 'a'), content: 'new' } },
  { update: { sessionUpdate: 'tool_call_update', toolCallId: 'c1', status: 'completed',
              content: [{ type: 'diff', path: path.join(work, 'a'), oldText: 'old', newText: 'new' }] } },
  { reply: { stopReason: 'end_turn' } },
  { on: 'session/prompt', noreply: true },
  { wait_cancel: true },
];
const scriptFile = path.join(work, 'script.jsonl');
fs.writeFileSync(scriptFile, script.map((s) => JSON.stringify(s)).join('\n') + '\n');

const child = spawn('python3', [fake], {
  env: { ...process.env, FAKE_ACP_SCRIPT: scriptFile },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const lines = readline.createInterface({ input: child.stdout });
const waiting = new Map();  // id -> { method, resolve }
let nextId = 1;
let checkedCount = 0;

function check(schema, value, what) {
  const r = schema.safeParse(value);
  if (!r.success) throw new Error(`${what} does not match the protocol: ${JSON.stringify(value)}: ${r.error.message}`);
  checkedCount += 1;
}

function send(message) {
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
}

function request(method, params) {
  const id = nextId++;
  return new Promise((resolve) => {
    waiting.set(id, { method, resolve });
    send({ id, method, params });
  });
}

const answers = {
  'session/request_permission': { outcome: { outcome: 'selected', optionId: 'ok' } },
  'fs/read_text_file': { content: 'old' },
  'fs/write_text_file': {},
};

lines.on('line', (line) => {
  try {
    const m = JSON.parse(line);
    assert.equal(m.jsonrpc, '2.0', 'every message says jsonrpc 2.0');
    if (m.method === undefined) {
      const w = waiting.get(m.id);
      assert.ok(w, `a reply for a request we sent: ${line}`);
      waiting.delete(m.id);
      check(responseSchemas[w.method], m.result, `the answer to ${w.method}`);
      w.resolve(m.result);
    } else if (m.id === undefined) {
      assert.equal(m.method, 'session/update');
      check(zod.zSessionNotification, m.params, 'a session update');
    } else {
      const schema = requestSchemas[m.method];
      assert.ok(schema, `a client method: ${m.method}`);
      check(schema, m.params, m.method);
      send({ id: m.id, result: answers[m.method] });
    }
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
});

const init = await request('initialize', {
  protocolVersion: 1,
  clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: false },
  clientInfo: { name: 'tallowreach', version: '0.1.0' },
});
assert.equal(init.agentCapabilities.loadSession, true);
assert.deepEqual(await request('session/new', { cwd: work, mcpServers: [] }), { sessionId: 'fake-7' });
await request('session/load', { sessionId: 'fake-7', cwd: work, mcpServers: [] });
const prompt = { sessionId: 'fake-7', prompt: [{ type: 'text', text: 'go' }] };
assert.deepEqual(await request('session/prompt', prompt), { stopReason: 'end_turn' });
const cancelled = request('session/prompt', prompt);
send({ method: 'session/cancel', params: { sessionId: 'fake-7' } });
assert.deepEqual(await cancelled, { stopReason: 'cancelled' });
// With the script used up, a prompt plays the default turn.
assert.deepEqual(await request('session/prompt', prompt), { stopReason: 'end_turn' });
child.stdin.end();
console.log(`ok ${checkedCount}`);
process.exit(0);
