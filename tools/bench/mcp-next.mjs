// Times `get_next_task` through `tr mcp` with the official MCP SDK client, on a
// store of 10,000 goals of ten tasks written by store_bench --generate, beside
// `tools/list` as the cost of a round trip that does not touch the store.
//
//   node tools/bench/mcp-next.mjs [build folder, default build/dev] [calls, default 200] [goals, default 10000]
//
// The SDK is the one scripts/bootstrap installs under third_party/mcp-client.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build/dev'));
const calls = Number(process.argv[3] ?? 200);
const goals = Number(process.argv[4] ?? 10000);
const tr = path.join(build, 'bin/tr');
const generate = path.join(build, 'bin/store_bench');
const sdkDir = path.join(root, 'third_party/mcp-client');
for (const f of [tr, generate, path.join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/package.json')]) {
  if (!fs.existsSync(f)) {
    console.error(`mcp-next: ${f} not found (build the dev preset and run scripts/bootstrap first)`);
    process.exit(1);
  }
}
if (!(Number.isInteger(calls) && calls > 0 && Number.isInteger(goals) && goals > 0)) {
  console.error('usage: node tools/bench/mcp-next.mjs [build folder] [calls] [goals]');
  process.exit(2);
}

const require = createRequire(path.join(sdkDir, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tr-mcp-next-'));
try {
  execFileSync(generate, ['--generate', home, String(goals)], { stdio: 'inherit' });
  const transport = new StdioClientTransport({
    command: tr,
    args: ['mcp'],
    env: { ...process.env, TALLOWREACH_HOME: home },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'tallowreach-bench', version: '1.0.0' });
  await client.connect(transport);

  // Milliseconds of each of `n` calls, after five untimed ones.
  async function time(n, call) {
    for (let i = 0; i < 5; ++i) await call();
    const out = [];
    for (let i = 0; i < n; ++i) {
      const start = process.hrtime.bigint();
      await call();
      out.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    return out.sort((a, b) => a - b);
  }
  const at = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

  const next = async () => {
    const r = await client.callTool({ name: 'get_next_task', arguments: {} });
    if (r.isError || r.structuredContent.tasks.length !== 1) throw new Error(`get_next_task: ${JSON.stringify(r)}`);
  };
  const list = async () => {
    await client.listTools();
  };
  const rows = [
    ['get_next_task', await time(calls, next)],
    ['tools/list', await time(calls, list)],
  ];
  await client.close();

  console.log(`${goals} goals x 10 tasks, ${calls} calls each (ms)`);
  console.log('call             median      p95      min');
  for (const [name, t] of rows)
    console.log(`${name.padEnd(14)} ${at(t, 0.5).toFixed(3).padStart(8)} ${at(t, 0.95).toFixed(3).padStart(8)} ${t[0].toFixed(3).padStart(8)}`);
  const ratio = at(rows[0][1], 0.5) / at(rows[1][1], 0.5);
  console.log(`get_next_task / tools/list median: ${ratio.toFixed(2)}x`);
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
