// Drives `tr mcp`'s remote_browser tool with the official TypeScript SDK client against a stand-in for the
// Browser Link extension: a run with info, navigate, screenshot and stop, a tab closed under a run, and the
// handshake's refusals.
//
//   node remote_browser_client.mjs <folder holding node_modules/@modelcontextprotocol/sdk> <code> <server> [args...]
//
// Prints one JSON line with what it saw on success; exits 1 with the failed check on standard error otherwise.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

const [sdkDir, code, command, ...args] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(sdkDir), 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: 'inherit' });
const client = new Client({ name: 'tallowreach-remote-e2e', version: '1.0.0' });

async function browser(action, actionArgs, extra = {}) {
  return client.callTool({ name: 'remote_browser', arguments: { action, args: actionArgs, ...extra } },
    undefined, { timeout: 120000 });
}
async function ok(action, actionArgs, extra) {
  const result = await browser(action, actionArgs, extra);
  assert.equal(result.isError, false, `${action} failed: ${JSON.stringify(result.content)}`);
  return result;
}
async function failure(action, actionArgs, extra) {
  const result = await browser(action, actionArgs, extra);
  assert.equal(result.isError, true, `${action} succeeded: ${JSON.stringify(result.content)}`);
  return result.content[0].text;
}

try {
  await client.connect(transport);
  const seen = {};

  const started = await ok('start', { code, name: 'Checkout  bug', timeout_secs: 10 });
  assert.deepEqual(started.structuredContent, { started: true, tab: 7, url: 'https://example.test/' });
  seen.again = await failure('start', { code });
  seen.info = (await ok('info', {})).structuredContent;
  seen.bad_navigate = await failure('navigate', { url: 5 });
  seen.navigate = (await ok('navigate', { url: 'https://example.test/next' })).structuredContent;
  const shot = await ok('screenshot', {});
  assert.equal(shot.content[0].type, 'image');
  assert.equal(shot.content[0].mimeType, 'image/png');
  seen.screenshot_data = shot.content[0].data;
  const again = await ok('screenshot', {});
  seen.screenshots = [JSON.parse(shot.content[1].text).path, JSON.parse(again.content[1].text).path];
  seen.record_idle = await failure('record_stop', {});
  assert.deepEqual((await ok('record_start', { fps: 10 })).structuredContent, { recording: true });
  seen.record_twice = await failure('record_start', {});
  await new Promise((resolve) => setTimeout(resolve, 1500));
  seen.recorded = (await ok('record_stop', {})).structuredContent;
  await ok('record_start', { fps: -2 });
  await new Promise((resolve) => setTimeout(resolve, 700));
  seen.unknown = await failure('zoom', {});
  seen.stopped = (await ok('stop', {})).structuredContent;
  seen.stop_again = await failure('stop', {});
  seen.no_run = await failure('info', {});

  // The code from the tool's browser argument; the extension has let go of this run's tab.
  await ok('start', {}, { browser: code });
  seen.detached = await failure('screenshot', {});
  seen.after_detached = await failure('info', {});

  seen.refusals = [];
  for (let i = 0; i < 5; i++) seen.refusals.push(await failure('start', { code, timeout_secs: 3 }));
  process.stdout.write(JSON.stringify(seen) + '\n');
  await client.close();
  process.exit(0);
} catch (e) {
  console.error(e.stack || String(e));
  process.exit(1);
}
