#!/usr/bin/python3
"""Reference BERT forward pass in numpy (float64), for checking the C++ encoder.

usage: embed_reference.py MODEL_DIR PREFIX REQUEST_JSON OUT_BIN

PREFIX is "" for the sentence model or "rerank/" for the cross-encoder.
REQUEST_JSON holds {"ids": [[...], ...], "type_ids": [[...], ...]}, one list
per sequence, unpadded. The batch is padded here to its longest sequence and
run with an additive attention mask, the way a padded batch is run in the
usual implementation. OUT_BIN receives little-endian float32 values: the
hidden states of every real token, sequence after sequence, then for the
sentence model the mean-pooled, normalised vector of every sequence, or for
the cross-encoder the score of every sequence.
"""
import json
import math
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + n])
    base = 8 + n
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        b, e = info["data_offsets"]
        dtype = {"F16": np.float16, "F32": np.float32}[info["dtype"]]
        out[name] = np.frombuffer(data[base + b : base + e], dtype=dtype).astype(np.float64).reshape(info["shape"])
    return out


def layer_norm(x, g, b, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * g + b


def erf(x):
    # Abramowitz and Stegun 7.1.26: absolute error below 1.5e-7.
    s = np.sign(x)
    a = np.abs(x)
    t = 1.0 / (1.0 + 0.3275911 * a)
    y = 1.0 - (((((1.061405429 * t - 1.453152027) * t) + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * np.exp(-a * a)
    return s * y


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def main():
    model_dir, prefix, request_path, out_path = sys.argv[1:5]
    cfg = json.load(open(f"{model_dir}/{prefix}config.json"))
    weights_file = "minilm.f16.safetensors" if prefix == "" else "model.f16.safetensors"
    w = read_safetensors(f"{model_dir}/{prefix}{weights_file}")
    p = "" if "embeddings.word_embeddings.weight" in w else cfg["model_type"] + "."
    req = json.load(open(request_path))
    ids, tids = req["ids"], req["type_ids"]
    n = len(ids)
    T = max(len(s) for s in ids)
    H = cfg["hidden_size"]
    heads = cfg["num_attention_heads"]
    dh = H // heads
    eps = cfg["layer_norm_eps"]

    tok = np.zeros((n, T), dtype=np.int64)
    typ = np.zeros((n, T), dtype=np.int64)
    mask = np.zeros((n, T))
    for i, (s, t) in enumerate(zip(ids, tids)):
        tok[i, : len(s)] = s
        typ[i, : len(t)] = t
        mask[i, : len(s)] = 1.0

    def lin(x, name):
        return x @ w[name + ".weight"].T + w[name + ".bias"]

    x = w[p + "embeddings.word_embeddings.weight"][tok]
    x = x + w[p + "embeddings.position_embeddings.weight"][np.arange(T)][None, :, :]
    x = x + w[p + "embeddings.token_type_embeddings.weight"][typ]
    x = layer_norm(x, w[p + "embeddings.LayerNorm.weight"], w[p + "embeddings.LayerNorm.bias"], eps)
    additive = (1.0 - mask)[:, None, None, :] * -1e30
    for l in range(cfg["num_hidden_layers"]):
        lp = f"{p}encoder.layer.{l}."

        def split(y):
            return y.reshape(n, T, heads, dh).transpose(0, 2, 1, 3)

        q = split(lin(x, lp + "attention.self.query"))
        k = split(lin(x, lp + "attention.self.key"))
        v = split(lin(x, lp + "attention.self.value"))
        s = q @ k.transpose(0, 1, 3, 2) / math.sqrt(dh) + additive
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s = s / s.sum(axis=-1, keepdims=True)
        ctx = (s @ v).transpose(0, 2, 1, 3).reshape(n, T, H)
        a = layer_norm(
            lin(ctx, lp + "attention.output.dense") + x,
            w[lp + "attention.output.LayerNorm.weight"],
            w[lp + "attention.output.LayerNorm.bias"],
            eps,
        )
        i = gelu(lin(a, lp + "intermediate.dense"))
        x = layer_norm(
            lin(i, lp + "output.dense") + a,
            w[lp + "output.LayerNorm.weight"],
            w[lp + "output.LayerNorm.bias"],
            eps,
        )

    values = [x[i, : len(ids[i])].reshape(-1) for i in range(n)]
    if prefix == "":
        pooled = (x * mask[:, :, None]).sum(axis=1) / mask.sum(axis=1)[:, None]
        pooled = pooled / np.sqrt((pooled**2).sum(axis=1))[:, None]
        values.append(pooled.reshape(-1))
    else:
        first = x[:, 0, :]
        pooled = np.tanh(lin(first, "bert.pooler.dense"))
        values.append(lin(pooled, "classifier").reshape(-1))
    np.concatenate(values).astype("<f4").tofile(out_path)


if __name__ == "__main__":
    main()
