// Runs the exported model in onnxruntime with the given thread counts and
// prints a table beside the program's figures.
//
//   node embed-vs-onnxruntime.mjs DIR PROJECT_JSON [SECONDS [OTHER_JSON]]
//
// DIR holds model/ and inputs.json from `embed_bench --export DIR`;
// PROJECT_JSON is embed_bench's --benchmark_out (JSON) of the same run, and
// OTHER_JSON that of another build, shown beside it.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

import { exportBert } from './onnx-export.mjs';

const require = createRequire(import.meta.url);
const ort = require(process.env.ORT_NODE_PATH ?? 'onnxruntime-node');

const [dir, projectJson, secondsArg, otherJson] = process.argv.slice(2);
if (!dir || !projectJson) {
  console.error('usage: node embed-vs-onnxruntime.mjs DIR PROJECT_JSON [SECONDS [OTHER_JSON]]');
  process.exit(2);
}
const seconds = Number(secondsArg ?? 3);
const inputs = JSON.parse(readFileSync(`${dir}/inputs.json`, 'utf8'));
const caps = inputs.caps ?? [1, inputs.cores];

// A padded batch with its attention mask, as a framework runs it.
function feeds({ ids, type_ids: types }) {
  const batch = ids.length;
  const len = Math.max(...ids.map((s) => s.length));
  const tensor = (fill) => {
    const data = new BigInt64Array(batch * len);
    for (let b = 0; b < batch; ++b) for (let i = 0; i < ids[b].length; ++i) data[b * len + i] = BigInt(fill(b, i));
    return new ort.Tensor('int64', data, [batch, len]);
  };
  return {
    input_ids: tensor((b, i) => ids[b][i]),
    token_type_ids: tensor((b, i) => types[b][i]),
    attention_mask: tensor(() => 1),
  };
}

function maxDiff(a, b) {
  let d = 0;
  for (let i = 0; i < a.length; ++i) d = Math.max(d, Math.abs(a[i] - b[i]));
  return d;
}

async function measure(path, input, threads) {
  const session = await ort.InferenceSession.create(path, {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const f = feeds(input);
  const first = (await session.run(f)).output.data;
  for (let i = 0; i < 3; ++i) await session.run(f);
  let calls = 0;
  const cpu0 = process.cpuUsage();
  const t0 = performance.now();
  while (performance.now() - t0 < seconds * 1000 || calls < 5) {
    await session.run(f);
    ++calls;
  }
  const wall = (performance.now() - t0) / 1000;
  const cpu = process.cpuUsage(cpu0);
  await session.release();
  return { ms: (wall * 1000) / calls, cpuWall: (cpu.user + cpu.system) / 1e6 / wall, diff: maxDiff(first, input.expected) };
}

// The program's figure for one call with the given thread cap.
function project(results, name, threads) {
  const want = `${name}/cores:${threads}/real_time/threads:1`;
  const r = results.benchmarks.find((b) => b.name === want);
  if (!r) throw new Error(`no result ${want} in ${results.path}`);
  const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1000 }[r.time_unit];
  return { ms: r.real_time * toMs, cpuWall: r['cpu/wall'] };
}

const load = (path) => path && { ...JSON.parse(readFileSync(path, 'utf8')), path };
const results = load(projectJson);
const other = load(otherJson);
const cases = [
  { kind: 'sentence', input: inputs.embed, label: 'embed one text', bench: 'BM_EmbedOneShortText' },
  { kind: 'rerank', input: inputs.rerank, label: 'rerank 20 passages', bench: 'BM_Rerank20Passages' },
];
const rows = [];
for (const c of cases) {
  const path = `${dir}/${c.kind}.onnx`;
  writeFileSync(path, exportBert(`${dir}/model`, c.kind));
  for (const threads of caps) {
    const o = await measure(path, c.input, threads);
    const p = project(results, c.bench, threads);
    const b = other && project(other, c.bench, threads);
    rows.push({ label: c.label, threads, p, o, b });
    if (o.diff > 1e-3) console.error(`warning: ${c.label}: onnxruntime differs from the program by ${o.diff}`);
  }
}

const pad = (s, n) => String(s).padEnd(n);
const num = (x, d = 2) => x.toFixed(d);
const otherHead = other ? `${pad('other ms', 10)}${pad('cpu/wall', 10)}` : '';
const otherRatio = other ? pad('other/onnxruntime', 19) : '';
console.log(
  `${pad('case', 20)}${pad('threads', 9)}${otherHead}${pad('program ms', 12)}${pad('cpu/wall', 10)}${pad('onnxruntime ms', 16)}${pad('cpu/wall', 10)}${otherRatio}program/onnxruntime`,
);
for (const { label, threads, p, o, b } of rows)
  console.log(
    `${pad(label, 20)}${pad(threads, 9)}${b ? pad(num(b.ms), 10) + pad(num(b.cpuWall), 10) : ''}${pad(num(p.ms), 12)}${pad(num(p.cpuWall), 10)}${pad(num(o.ms), 16)}${pad(num(o.cpuWall), 10)}${b ? pad(num(b.ms / o.ms), 19) : ''}${num(p.ms / o.ms)}`,
  );
console.log(`(largest difference between the two results: ${Math.max(...rows.map((r) => r.o.diff)).toExponential(1)})`);
