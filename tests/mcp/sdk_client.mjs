// Drives an MCP server over stdio with the official TypeScript SDK client, the
// way agent harnesses do: connect, list the tools, create and plan a goal, take
// the next task, start it, complete it, record a learning and find it again, and
// check the error forms on the way.
//
//   node sdk_client.mjs <folder holding node_modules/@modelcontextprotocol/sdk> <server> [args...]
//
// Prints one JSON line with what it saw on success; exits 1 with the failed
// check on standard error otherwise.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

const [sdkDir, command, ...args] = process.argv.slice(2);
if (!sdkDir || !command) {
  console.error('usage: node sdk_client.mjs <sdk folder> <server> [args...]');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(sdkDir), 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { McpError } = require('@modelcontextprotocol/sdk/types.js');

const expectedTools = [
  'create_goal', 'plan_goal', 'list_goals', 'get_next_task', 'get_task', 'set_task_status', 'complete_task',
  'add_pattern', 'run_web_test', 'search_patterns', 'memory_record', 'memory_search', 'prior_work',
  'library_search', 'library_read', 'library_list', 'remote_browser', 'notify_user',
];

const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: 'inherit' });
const client = new Client({ name: 'tallowreach-e2e', version: '1.0.0' });

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name} failed: ${JSON.stringify(result.content)}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

try {
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, 'tallowreach');
  assert.match(client.getInstructions(), /^Tallowreach tracks goals/);
  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), expectedTools);

  const created = await call('create_goal', { title: 'Ship the login page', plan: true });
  assert.equal(created.goal.status, 'open');
  assert.equal(created.backend, 'local');
  assert.deepEqual(created.escalations, []);
  assert.ok(created.tasks.length >= 2, 'the plan has at least two tasks');

  const next = await call('get_next_task', {});
  assert.equal(next.tasks.length, 1);
  const task = next.tasks[0];
  assert.equal(task.goal_id, created.goal.id);

  const started = await call('set_task_status', { task_id: task.id, status: 'in_progress' });
  assert.equal(started.task.status, 'in_progress');

  const done = await call('complete_task', { task_id: task.id, result: 'pass', notes: 'form and session cookie' });
  assert.equal(done.task.status, 'done');
  assert.equal(done.attempt_number, 1);
  assert.equal(done.goal_closed, false);
  assert.equal(done.next.length, 1);
  assert.notEqual(done.next[0].id, task.id);

  // A learning recorded with memory_record is found by memory_search.
  const recorded = await call('memory_record', { text: 'Run the login tests with ctest -R login', kind: 'worked' });
  assert.equal(recorded.episode.kind, 'worked');
  assert.equal(recorded.graph, 'kept in the local ledger (the memory graph is turned off)');
  const found = await call('memory_search', { query: 'login tests ctest' });
  assert.ok(found.learnings.some((l) => l.id === recorded.episode.uuid), JSON.stringify(found));

  // A failing tool is a result with isError, not a protocol error.
  const bad = await client.callTool({ name: 'get_task', arguments: {} });
  assert.equal(bad.isError, true);
  assert.equal(bad.content[0].text, 'missing required argument "task_id"');

  // An unknown tool is a JSON-RPC error.
  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32602);
    assert.match(e.message, /unknown tool: no_such_tool/);
    return true;
  });

  // The server is still answering.
  await client.ping();

  console.log(JSON.stringify({
    goal_id: created.goal.id,
    task_id: task.id,
    next_id: done.next[0].id,
    learning_id: recorded.episode.uuid,
    server_version: client.getServerVersion().version,
  }));
  await client.close();
} catch (e) {
  console.error(e && e.stack ? e.stack : String(e));
  try { await client.close(); } catch {}
  process.exit(1);
}
