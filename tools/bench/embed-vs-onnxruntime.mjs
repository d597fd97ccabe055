// Runs the exported model in onnxruntime and the program's embed_bench case by
// case, taking turns, and prints a table of both.
//
//   node embed-vs-onnxruntime.mjs DIR EMBED_BENCH [SECONDS [ROUNDS [OTHER_EMBED_BENCH]]]
//
// DIR holds model/ and inputs.json from `embed_bench --export DIR`. Every case
// and thread count is measured ROUNDS times, each time by each side one after
// the other (who goes first alternates), so that a change in the machine's
// speed over the run reaches both sides alike. The table has the medians of the
// times and of the rounds' ratios, with the lowest and highest ratio.
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

import { exportBert } from './onnx-export.mjs';

const require = createRequire(import.meta.url);
const ort = require(process.env.ORT_NODE_PATH ?? 'onnxruntime-node');

const [dir, program, secondsArg, roundsArg, other] = process.argv.slice(2);
if (!dir || !program) {
  console.error('usage: node embed-vs-onnxruntime.mjs DIR EMBED_BENCH [SECONDS [ROUNDS [OTHER_EMBED_BENCH]]]');
  process.exit(2);
}
const seconds = Number(secondsArg ?? 2);
const rounds = Number(roundsArg ?? 5);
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

// onnxruntime: a session of its own for each measurement, released after it,
// so that no idle thread pool is left beside the program's turn.
async function onnxruntime(path, input, threads) {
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

// One case of an embed_bench under a thread cap, in a process of its own.
function embedBench(bin, name, threads) {
  const want = `${name}/cores:${threads}/real_time/threads:1`;
  const run = spawnSync(
    bin,
    [`--benchmark_filter=^${want}$`, `--benchmark_min_time=${seconds}`, '--benchmark_format=json'],
    { env: { ...process.env, TR_MODELS_DIR: `${dir}/model` }, encoding: 'utf8', maxBuffer: 1 << 26 },
  );
  if (run.status !== 0) throw new Error(`${bin} failed (${run.status ?? run.signal}): ${run.stderr}`);
  const r = JSON.parse(run.stdout).benchmarks.find((b) => b.name === want);
  if (!r) throw new Error(`no result ${want} from ${bin}`);
  const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1000 }[r.time_unit];
  return { ms: r.real_time * toMs, cpuWall: r['cpu/wall'] };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};

const cases = [
  { kind: 'sentence', input: inputs.embed, label: 'embed one text', bench: 'BM_EmbedOneShortText' },
  { kind: 'rerank', input: inputs.rerank, label: 'rerank 20 passages', bench: 'BM_Rerank20Passages' },
];
const rows = [];
let diff = 0;
for (const c of cases) {
  const path = `${dir}/${c.kind}.onnx`;
  writeFileSync(path, exportBert(`${dir}/model`, c.kind));
  for (const threads of caps) {
    const row = { label: c.label, threads, p: [], o: [], b: [] };
    for (let r = 0; r < rounds; ++r) {
      const turn = [
        async () => row.p.push(embedBench(program, c.bench, threads)),
        async () => {
          const o = await onnxruntime(path, c.input, threads);
          diff = Math.max(diff, o.diff);
          row.o.push(o);
        },
      ];
      if (other) turn.splice(1, 0, async () => row.b.push(embedBench(other, c.bench, threads)));
      if (r % 2) turn.reverse();
      for (const step of turn) await step();
    }
    rows.push(row);
  }
}
if (diff > 1e-3) console.error(`warning: onnxruntime differs from the program by ${diff}`);

const pad = (s, n) => String(s).padEnd(n);
const num = (x, d = 2) => x.toFixed(d);
const ms = (xs) => pad(num(median(xs.map((x) => x.ms))), 12) + pad(num(median(xs.map((x) => x.cpuWall))), 10);
const ratio = (xs, os, width) => {
  const rs = xs.map((x, i) => x.ms / os[i].ms);
  return pad(`${num(median(rs))} (${num(Math.min(...rs))}–${num(Math.max(...rs))})`, width);
};
console.log(`${rounds} rounds of ${seconds} s a side; medians, and each ratio's lowest and highest round`);
console.log(
  `${pad('case', 20)}${pad('threads', 9)}${other ? pad('other ms', 12) + pad('cpu/wall', 10) : ''}` +
    `${pad('program ms', 12)}${pad('cpu/wall', 10)}${pad('onnxruntime ms', 16)}${pad('cpu/wall', 10)}` +
    `${other ? pad('other/onnxruntime', 22) : ''}program/onnxruntime`,
);
for (const { label, threads, p, o, b } of rows)
  console.log(
    `${pad(label, 20)}${pad(threads, 9)}${other ? ms(b) : ''}${ms(p)}` +
      `${pad(num(median(o.map((x) => x.ms))), 16)}${pad(num(median(o.map((x) => x.cpuWall))), 10)}` +
      `${other ? ratio(b, o, 22) : ''}${ratio(p, o, 0)}`,
  );
console.log(`(largest difference between the two results: ${diff.toExponential(1)})`);
