// Writes a BERT model folder of the program's format (config.json and f16
// safetensors weights) as an ONNX graph in float32, the way a framework export
// lays it out: embeddings, per layer the attention with an additive mask over a
// padded batch, GELU (erf) feed-forward, then for the sentence model the masked
// mean and unit length, for the cross-encoder the pooler and the classifier.
// Only the protobuf wire format is written here; no ONNX package is needed.
import { readFileSync } from 'node:fs';

// ---- protobuf wire format ---------------------------------------------------

function varint(v) {
  let x = BigInt.asUintN(64, BigInt(v));
  const out = [];
  do {
    let b = Number(x & 0x7fn);
    x >>= 7n;
    if (x) b |= 0x80;
    out.push(b);
  } while (x);
  return Buffer.from(out);
}
// A message is kept as a list of byte chunks, joined once at the end.
const size = (chunks) => chunks.reduce((n, c) => n + c.length, 0);
const key = (field, wire) => varint((field << 3) | wire);
const fVarint = (field, v) => [key(field, 0), varint(v)];
const fBytes = (field, bytes) => [key(field, 2), varint(bytes.length), bytes];
const fString = (field, s) => fBytes(field, Buffer.from(s, 'utf8'));
function fMessage(field, parts) {
  const chunks = parts.flat(Infinity);
  return [key(field, 2), varint(size(chunks)), ...chunks];
}
function fFloat(field, f) {
  const b = Buffer.alloc(4);
  b.writeFloatLE(f);
  return [key(field, 5), b];
}

const FLOAT = 1;
const INT64 = 7;

function tensor(name, dims, type, raw) {
  return [...dims.map((d) => fVarint(1, d)), fVarint(2, type), fString(8, name), fBytes(9, raw)];
}

function attribute(name, value) {
  const parts = [fString(1, name)];
  if (typeof value === 'number' && !Number.isInteger(value)) parts.push(fFloat(2, value), fVarint(20, 1));
  else if (typeof value === 'number') parts.push(fVarint(3, value), fVarint(20, 2));
  else if (Array.isArray(value)) parts.push(...value.map((v) => fVarint(8, v)), fVarint(20, 7));
  else if (value && value.float !== undefined) parts.push(fFloat(2, value.float), fVarint(20, 1));
  else throw new Error(`attribute ${name}: unsupported value`);
  return parts;
}

function valueInfo(name, elemType, dims) {
  const shape = dims.map((d) => fMessage(1, [typeof d === 'string' ? fString(2, d) : fVarint(1, d)]));
  return [fString(1, name), fMessage(2, [fMessage(1, [fVarint(1, elemType), fMessage(2, shape)])])];
}

// ---- weights ------------------------------------------------------------------

const halfToFloat = new Float32Array(65536).map((_, h) => {
  const s = h & 0x8000 ? -1 : 1;
  const e = (h >> 10) & 0x1f;
  const m = h & 0x3ff;
  if (e === 0) return s * m * 2 ** -24;
  if (e === 31) return m ? NaN : s * Infinity;
  return s * (1 + m / 1024) * 2 ** (e - 15);
});

function readSafetensors(path) {
  const data = readFileSync(path);
  const n = Number(data.readBigUInt64LE(0));
  const header = JSON.parse(data.subarray(8, 8 + n).toString('utf8'));
  const base = 8 + n;
  const out = new Map();
  for (const [name, info] of Object.entries(header)) {
    if (name === '__metadata__') continue;
    const [b, e] = info.data_offsets;
    const bytes = data.subarray(base + b, base + e);
    let values;
    if (info.dtype === 'F16') {
      const halves = new Uint16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
      values = new Float32Array(halves.length);
      for (let i = 0; i < halves.length; ++i) values[i] = halfToFloat[halves[i]];
    } else if (info.dtype === 'F32') {
      values = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    } else {
      throw new Error(`${name}: unsupported dtype ${info.dtype}`);
    }
    out.set(name, { shape: info.shape, values });
  }
  return out;
}

function transpose2d({ shape: [rows, cols], values }) {
  const out = new Float32Array(rows * cols);
  for (let r = 0; r < rows; ++r) for (let c = 0; c < cols; ++c) out[c * rows + r] = values[r * cols + c];
  return { shape: [cols, rows], values: out };
}

// ---- the graph ------------------------------------------------------------------

class Graph {
  constructor() {
    this.nodes = [];
    this.inits = [];
    this.count = 0;
  }
  init(name, dims, values, type = FLOAT) {
    const raw = Buffer.from(type === FLOAT ? Float32Array.from(values).buffer : BigInt64Array.from(values, BigInt).buffer);
    this.inits.push(fMessage(5, tensor(name, dims, type, raw)));
    return name;
  }
  op(type, inputs, attrs = {}, outputs = 1) {
    const outs = Array.from({ length: outputs }, () => `t${this.count++}`);
    this.nodes.push(
      fMessage(1, [
        ...inputs.map((i) => fString(1, i)),
        ...outs.map((o) => fString(2, o)),
        fString(3, `n${this.nodes.length}`),
        fString(4, type),
        ...Object.entries(attrs).map(([k, v]) => fMessage(5, attribute(k, v))),
      ]),
    );
    return outputs === 1 ? outs[0] : outs;
  }
  // The graph's result gets this name.
  rename(tensorName, name) {
    this.nodes.push(fMessage(1, [fString(1, tensorName), fString(2, name), fString(3, `n${this.nodes.length}`), fString(4, 'Identity')]));
  }
}

// kind: "sentence" or "rerank"; returns the ONNX model bytes.
export function exportBert(modelDir, kind) {
  const sub = kind === 'rerank' ? 'rerank/' : '';
  const cfg = JSON.parse(readFileSync(`${modelDir}/${sub}config.json`, 'utf8'));
  const w = readSafetensors(`${modelDir}/${sub}${kind === 'rerank' ? 'model' : 'minilm'}.f16.safetensors`);
  const pre = w.has('embeddings.word_embeddings.weight') ? '' : `${cfg.model_type}.`;
  const H = cfg.hidden_size;
  const heads = cfg.num_attention_heads;
  const dh = H / heads;
  const eps = cfg.layer_norm_eps ?? 1e-12;
  const g = new Graph();
  const t = (name) => w.get(name) ?? (() => { throw new Error(`missing tensor ${name}`); })();
  const param = (name) => g.init(name, t(name).shape, t(name).values);
  const linear = (x, prefix) => {
    const wt = transpose2d(t(`${prefix}.weight`));
    return g.op('Add', [g.op('MatMul', [x, g.init(`${prefix}.weight_t`, wt.shape, wt.values)]), param(`${prefix}.bias`)]);
  };
  const norm = (x, prefix) => g.op('LayerNormalization', [x, param(`${prefix}.weight`), param(`${prefix}.bias`)], { axis: -1, epsilon: { float: eps } });
  const i64 = (name, values) => g.init(name, [values.length], values, INT64);
  const scalar = (name, v) => g.init(name, [], [v]);

  // Embeddings.
  const len = g.op('Shape', ['input_ids'], { start: 1, end: 2 });
  const positions = g.op('Slice', [param(`${pre}embeddings.position_embeddings.weight`), i64('zero', [0]), len, i64('axis0', [0])]);
  let x = g.op('Add', [
    g.op('Add', [g.op('Gather', [param(`${pre}embeddings.word_embeddings.weight`), 'input_ids']), positions]),
    g.op('Gather', [param(`${pre}embeddings.token_type_embeddings.weight`), 'token_type_ids']),
  ]);
  x = norm(x, `${pre}embeddings.LayerNorm`);

  // Additive mask [B, 1, 1, L]: 0 for real tokens, -10000 for padding.
  const maskF = g.op('Cast', ['attention_mask'], { to: FLOAT });
  const additive = g.op('Mul', [g.op('Sub', [scalar('one', 1), maskF]), scalar('minus', -10000)]);
  const mask4 = g.op('Unsqueeze', [additive, i64('axes12', [1, 2])]);
  const splitHeads = i64('split_heads', [0, 0, heads, dh]);
  const mergeHeads = i64('merge_heads', [0, 0, H]);
  const scale = scalar('scale', 1 / Math.sqrt(dh));

  for (let i = 0; i < cfg.num_hidden_layers; ++i) {
    const p = `${pre}encoder.layer.${i}.`;
    const heads4 = (y, perm) => g.op('Transpose', [g.op('Reshape', [y, splitHeads])], { perm });
    const q = heads4(linear(x, `${p}attention.self.query`), [0, 2, 1, 3]);
    const k = heads4(linear(x, `${p}attention.self.key`), [0, 2, 3, 1]);
    const v = heads4(linear(x, `${p}attention.self.value`), [0, 2, 1, 3]);
    const scores = g.op('Add', [g.op('Mul', [g.op('MatMul', [q, k]), scale]), mask4]);
    const probs = g.op('Softmax', [scores], { axis: -1 });
    const ctx = g.op('Reshape', [g.op('Transpose', [g.op('MatMul', [probs, v])], { perm: [0, 2, 1, 3] }), mergeHeads]);
    x = norm(g.op('Add', [linear(ctx, `${p}attention.output.dense`), x]), `${p}attention.output.LayerNorm`);
    const inter = linear(x, `${p}intermediate.dense`);
    const gelu = g.op('Mul', [g.op('Mul', [inter, scalar(`half${i}`, 0.5)]), g.op('Add', [g.op('Erf', [g.op('Div', [inter, scalar(`sqrt2_${i}`, Math.SQRT2)])]), scalar(`one${i}`, 1)])]);
    x = norm(g.op('Add', [linear(gelu, `${p}output.dense`), x]), `${p}output.LayerNorm`);
  }

  let output;
  let outDims;
  if (kind === 'rerank') {
    const first = g.op('Gather', [x, g.init('first', [], [0], INT64)], { axis: 1 });
    const pooled = g.op('Tanh', [linear(first, `${pre}pooler.dense`)]);
    output = linear(pooled, 'classifier');
    outDims = ['batch', 1];
  } else {
    const m3 = g.op('Unsqueeze', [maskF, i64('axis2', [2])]);
    const sum = g.op('ReduceSum', [g.op('Mul', [x, m3]), i64('axis1', [1])], { keepdims: 0 });
    const count = g.op('ReduceSum', [m3, i64('axis1b', [1])], { keepdims: 0 });
    const mean = g.op('Div', [sum, count]);
    const length = g.op('Sqrt', [g.op('ReduceSum', [g.op('Mul', [mean, mean]), i64('axis1c', [1])], { keepdims: 1 })]);
    output = g.op('Div', [mean, length]);
    outDims = ['batch', H];
  }
  g.rename(output, 'output');

  const graph = [
    ...g.nodes,
    fString(2, `bert-${kind}`),
    ...g.inits,
    ...['input_ids', 'token_type_ids', 'attention_mask'].map((n) => fMessage(11, valueInfo(n, INT64, ['batch', 'sequence']))),
    fMessage(12, valueInfo('output', FLOAT, outDims)),
  ];
  const model = [fVarint(1, 8), fString(2, 'tallowreach-bench'), fMessage(7, graph), fMessage(8, [fString(1, ''), fVarint(2, 17)])];
  return Buffer.concat(model.flat(Infinity));
}
