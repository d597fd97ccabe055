// Drives `tr mcp` with the official TypeScript SDK client through the three library tools,
// against a library that the caller filled with the collection "docs": many files that
// mention "harbour", and long.txt (3000 lines), empty.txt, blob.bin (binary) and crlf.txt.
//
//   node library_client.mjs <folder holding node_modules/@modelcontextprotocol/sdk> <server> [args...]
//
// Prints one JSON line with what it saw on success; exits 1 with the failed check on
// standard error otherwise.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

const [sdkDir, command, ...args] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(sdkDir), 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: 'inherit' });
const client = new Client({ name: 'tallowreach-library-e2e', version: '1.0.0' });

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name} failed: ${JSON.stringify(result.content)}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return JSON.parse(result.content[0].text);
}

async function failure(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, `${name} should fail: ${JSON.stringify(result.content)}`);
  return result.content[0].text;
}

try {
  await client.connect(transport);

  const list = await call('library_list', {});
  assert.deepEqual(Object.keys(list), ['chunks', 'collections', 'home']);
  assert.equal(list.collections.length, 1);
  assert.equal(list.collections[0].id, 'docs');
  assert.deepEqual(Object.keys(list.collections[0]),
    ['author', 'bytes', 'files', 'id', 'pending', 'source', 'title', 'updated_at']);

  const counts = {};
  for (const [label, limit] of [['zero', 0], ['many', 500], ['text', '5'], ['absent', undefined]]) {
    const a = { query: 'harbour' };
    if (limit !== undefined) a.limit = limit;
    counts[label] = (await call('library_search', a)).hits.length;
  }
  assert.deepEqual(counts, { zero: 1, many: 50, text: 10, absent: 10 });

  const hit = (await call('library_search', { query: 'harbour', limit: 1 })).hits[0];
  assert.deepEqual(Object.keys(hit), ['collection', 'end_line', 'path', 'score', 'snippet', 'start_line']);
  assert.equal(hit.collection, 'docs');
  assert.equal(await failure('library_search', { query: '   ' }), '`query` is required');
  assert.equal(await failure('library_search', {}), '`query` is required');

  const long = await call('library_read', { collection: 'docs', path: 'long.txt' });
  assert.deepEqual([long.start_line, long.end_line, long.total_lines], [1, 2000, 3000]);
  assert.equal(long.text.split('\n').length, 2000);
  assert.equal(long.text.split('\n')[1999], 'line 2000');
  const tail = await call('library_read', { collection: 'docs', path: 'long.txt', start_line: 2500 });
  assert.deepEqual([tail.start_line, tail.end_line], [2500, 3000]);
  assert.equal(tail.text.split('\n')[0], 'line 2500');

  const empty = await call('library_read', { collection: 'docs', path: 'empty.txt' });
  assert.deepEqual(empty, { collection: 'docs', end_line: 1, path: 'empty.txt', start_line: 1, text: '', total_lines: 0 });

  assert.equal(await failure('library_read', { collection: 'docs', path: 'blob.bin' }),
    'blob.bin is binary (9000 bytes); use pull to save it');

  const crlf = await call('library_read', { collection: 'docs', path: 'crlf.txt' });
  assert.equal(crlf.text, 'first\nsecond\nthird');
  assert.equal(crlf.total_lines, 3);

  assert.equal(await failure('library_read', { collection: 'docs', path: 'long.txt', start_line: 10, end_line: 3 }),
    '`end_line` is before `start_line`');
  assert.equal(await failure('library_read', { collection: 'docs', path: 'nope.txt' }), 'no file nope.txt in docs');

  console.log(JSON.stringify({ counts, hit: hit.path, chunks: list.chunks }));
  await client.close();
} catch (e) {
  console.error(e && e.stack ? e.stack : String(e));
  try { await client.close(); } catch {}
  process.exit(1);
}
