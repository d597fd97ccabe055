// Calls run_web_test on an MCP server over stdio with the official TypeScript SDK
// client and prints the tool's text answer as it came, on one line.
//
//   node web_test_client.mjs <folder holding node_modules/@modelcontextprotocol/sdk> <arguments JSON> <server> [args...]
//
// Exits 1 with the reason on standard error when the call fails or its two forms differ.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

const [sdkDir, toolArgs, command, ...args] = process.argv.slice(2);
if (!sdkDir || !toolArgs || !command) {
  console.error('usage: node web_test_client.mjs <sdk folder> <arguments JSON> <server> [args...]');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(sdkDir), 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: 'inherit' });
const client = new Client({ name: 'tallowreach-web-test', version: '1.0.0' });
try {
  await client.connect(transport);
  const result = await client.callTool({ name: 'run_web_test', arguments: JSON.parse(toolArgs) }, undefined, {
    timeout: 240000,
  });
  assert.equal(result.isError, false, JSON.stringify(result.content));
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  console.log(result.content[0].text.replace(/\n/g, ' '));
  await client.close();
} catch (e) {
  console.error(e.stack || String(e));
  await client.close().catch(() => {});
  process.exit(1);
}
