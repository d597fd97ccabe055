// An Agent Client Protocol agent built on the official TypeScript SDK, serving one client
// on standard input and output. The SDK checks every request it receives against the
// protocol's schemas; the answers to this agent's own requests are checked here against
// the same schemas.
//
//   node sdk_agent.mjs <folder holding node_modules/@agentclientprotocol/sdk>
//
// A prompt plays one turn: a message chunk, a plan, a tool call, a permission request
// (which must be allowed), a file read and a file write in the session's folder, the
// call's completion, and the stop reason "end_turn". Any failed check fails the prompt
// with the check's text.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { Readable, Writable } from 'node:stream';
import { pathToFileURL } from 'node:url';

const [sdkDir] = process.argv.slice(2);
if (!sdkDir) {
  console.error('usage: node sdk_agent.mjs <sdk folder>');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(sdkDir), 'package.json'));
const entry = require.resolve('@agentclientprotocol/sdk');
const acp = await import(pathToFileURL(entry).href);
const zod = await import(pathToFileURL(path.join(path.dirname(entry), '../unstable/schema/zod.gen.js')).href);

const sessions = new Map();  // session id -> cwd

function checked(schema, value, what) {
  const r = schema.safeParse(value);
  if (!r.success) throw new Error(`${what} does not match the protocol: ${JSON.stringify(value)}: ${r.error.message}`);
  return value;
}

const app = acp.agent({ name: 'sdk-agent' })
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    assert.equal(params.protocolVersion, 1);
    assert.equal(params.clientInfo?.name, 'tallowreach');
    assert.equal(params.clientCapabilities?.fs?.readTextFile, true);
    assert.equal(params.clientCapabilities?.fs?.writeTextFile, true);
    return { protocolVersion: 1, agentCapabilities: { loadSession: false }, authMethods: [] };
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    assert.ok(path.isAbsolute(params.cwd), 'cwd is absolute');
    assert.ok(params.mcpServers.length >= 1, 'an MCP server is offered');
    for (const s of params.mcpServers) {
      assert.deepEqual(s.env.map((e) => e.name), ['TR_AGENT_ENGINE']);
    }
    const id = `sdk-${sessions.size + 1}`;
    sessions.set(id, params.cwd);
    return { sessionId: id };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const cwd = sessions.get(params.sessionId);
    assert.ok(cwd, 'a known session');
    const sessionId = params.sessionId;
    const update = (u) => client.notify(acp.methods.client.session.update, { sessionId, update: u });
    const notes = path.join(cwd, 'notes.txt');

    await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'Reading the notes.' } });
    await update({
      sessionUpdate: 'plan',
      entries: [
        { content: 'read notes', priority: 'high', status: 'in_progress' },
        { content: 'write summary', priority: 'medium', status: 'pending' },
      ],
    });
    await update({
      sessionUpdate: 'tool_call', toolCallId: 'call-1', title: 'Read notes.txt', kind: 'read', status: 'pending',
      rawInput: { path: notes }, locations: [{ path: notes }],
    });
    const permission = checked(zod.zRequestPermissionResponse, await client.request(
      acp.methods.client.session.requestPermission, {
        sessionId,
        toolCall: { toolCallId: 'call-1', title: 'Read notes.txt', kind: 'read' },
        options: [
          { optionId: 'no', name: 'Reject', kind: 'reject_once' },
          { optionId: 'yes', name: 'Allow', kind: 'allow_once' },
        ],
      }), 'the permission answer');
    assert.deepEqual(permission.outcome, { outcome: 'selected', optionId: 'yes' });

    const read = checked(zod.zReadTextFileResponse, await client.request(
      acp.methods.client.fs.readTextFile, { sessionId, path: notes, line: 2, limit: 1 }), 'the file read');
    await update({
      sessionUpdate: 'tool_call_update', toolCallId: 'call-1', status: 'completed',
      content: [{ type: 'content', content: { type: 'text', text: read.content } }],
    });
    checked(zod.zWriteTextFileResponse, await client.request(
      acp.methods.client.fs.writeTextFile, { sessionId, path: path.join(cwd, 'out', 'summary.txt'),
        content: `summary of ${read.content}` }), 'the file write');
    await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: ' Done.' } });
    return { stopReason: 'end_turn' };
  })
  .onNotification(acp.methods.agent.session.cancel, () => {});

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
