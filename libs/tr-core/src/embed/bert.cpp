#include "embed/bert.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"
#include "tr_core/base/parallel.hpp"

namespace tr_core::embed::detail {

namespace {

using json = nlohmann::json;
using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapM = Eigen::Map<RowMat>;
using MapCM = Eigen::Map<const RowMat>;

int positive(const json& j, const char* key) {
  if (!j.contains(key)) fail("missing field `{}`", key);
  const auto& v = j.at(key);
  if (!v.is_number_integer() || v.get<long long>() <= 0 || v.get<long long>() > (1 << 26))
    fail("invalid value for `{}`: {}", key, v.dump());
  return static_cast<int>(v.get<long long>());
}

std::string shape_text(const std::vector<std::int64_t>& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// Names and destinations of the tensors to read, checked against the file.
class Plan {
 public:
  explicit Plan(const SafeTensors& st) : st_(st) {}

  // Adds a tensor; alternatives are tried in order (e.g. LayerNorm weight/gamma).
  void add(std::vector<std::string> names, std::vector<std::int64_t> shape, std::vector<float>& dst,
           bool transpose = false, std::size_t ld = 0, std::size_t offset = 0) {
    items_.push_back({std::move(names), std::move(shape), &dst, transpose, ld, offset});
  }

  // The first problem with the plan under a prefix, or nothing.
  std::optional<std::string> check(const std::string& prefix, std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
      const auto& it = items_[i];
      const TensorInfo* t = nullptr;
      for (const auto& n : it.names) {
        t = st_.find(prefix + n);
        if (t) break;
      }
      if (!t) return fmt::format("cannot find tensor {}{}", prefix, it.names.front());
      if (t->shape != it.shape)
        return fmt::format("shape mismatch for {}{}: expected {}, got {}", prefix, it.names.front(),
                           shape_text(it.shape), shape_text(t->shape));
    }
    return std::nullopt;
  }

  std::vector<Placement> placements(const std::string& prefix, std::size_t from, std::size_t to) {
    // Size every destination first: several tensors may share one.
    for (std::size_t i = from; i < to; ++i) {
      auto& it = items_[i];
      std::size_t count = 1;
      for (auto d : it.shape) count *= static_cast<std::size_t>(d);
      std::size_t need = it.transpose ? static_cast<std::size_t>(it.shape[1]) * it.ld : it.offset + count;
      if (it.dst->size() < need) it.dst->resize(need);
    }
    std::vector<Placement> out;
    for (std::size_t i = from; i < to; ++i) {
      auto& it = items_[i];
      std::string name;
      for (const auto& n : it.names)
        if (st_.find(prefix + n)) {
          name = prefix + n;
          break;
        }
      out.push_back({name, it.dst->data(), it.transpose, it.ld, it.offset});
    }
    return out;
  }

  std::size_t size() const { return items_.size(); }

 private:
  struct Item {
    std::vector<std::string> names;
    std::vector<std::int64_t> shape;
    std::vector<float>* dst;
    bool transpose;
    std::size_t ld, offset;
  };
  const SafeTensors& st_;
  std::vector<Item> items_;
};

void plan_dense(Plan& plan, const std::string& prefix, int in, int out, Dense& d, std::size_t ld = 0,
                std::size_t offset = 0) {
  d.in = in;
  d.out = static_cast<int>(ld ? ld : out);
  plan.add({prefix + ".weight"}, {out, in}, d.w, true, ld ? ld : static_cast<std::size_t>(out), offset);
  plan.add({prefix + ".bias"}, {out}, d.b, false, 0, offset);
}

void plan_norm(Plan& plan, const std::string& prefix, int h, std::vector<float>& g, std::vector<float>& b) {
  plan.add({prefix + ".weight", prefix + ".gamma"}, {h}, g);
  plan.add({prefix + ".bias", prefix + ".beta"}, {h}, b);
}

// Lays the weights out in panels, in half precision when asked and every weight comes back
// from it bit for bit (weights read from half precision always do).
void pack(Dense& d, std::size_t nr, bool half) {
  d.w = pack_panels(d.w.data(), static_cast<std::size_t>(d.in), static_cast<std::size_t>(d.out), nr);
  d.b.resize((static_cast<std::size_t>(d.out) + nr - 1) / nr * nr, 0.0f);
  if (half) d.wh = half_panels(d.w);
  if (!d.wh.empty()) std::vector<float>().swap(d.w);
}

// A packed layer's panels, in the precision they are kept in.
struct Panels {
  const float* single = nullptr;
  const std::uint16_t* half = nullptr;

  Panels at(std::size_t offset) const { return {single ? single + offset : nullptr, half ? half + offset : nullptr}; }
};

Panels panels(const Dense& d) {
  if (!d.wh.empty()) return {nullptr, d.wh.data()};
  return {d.w.data(), nullptr};
}

// The kernels' gemm over panels of either precision: the same values either way.
void multiply(const Kernels& kn, const float* x, std::size_t ldx, std::size_t m, std::size_t k, Panels w,
              std::size_t ldw, std::size_t panel_stride, std::size_t n, const float* bias, const float* res,
              std::size_t ldr, float* y, std::size_t ldy) {
  if (w.half)
    kn.gemm_half(x, ldx, m, k, w.half, ldw, panel_stride, n, bias, res, ldr, y, ldy);
  else
    kn.gemm(x, ldx, m, k, w.single, ldw, panel_stride, n, bias, res, ldr, y, ldy);
}

void activate(const Kernels& k, float* x, std::size_t n, BertConfig::Act act) {
  switch (act) {
    case BertConfig::Act::gelu_erf:
      k.gelu_erf(x, n);
      break;
    case BertConfig::Act::gelu_tanh:
      for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::tanh(0.7978845608028654f * (x[i] + 0.044715f * x[i] * x[i] * x[i])));
      break;
    case BertConfig::Act::relu:
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
      break;
  }
}

// Below about this many multiply-adds a piece of work is not worth handing to
// another thread.
constexpr std::size_t kMinWork = std::size_t{1} << 17;
// Below this many a step that is a section of its own stays on the calling
// thread: waking workers and waiting for the last of them costs more than it
// saves.
constexpr std::size_t kMinParallel = std::size_t{1} << 24;

// Rows of a tile of a matrix product: a multiple of every kernel's rows per tile.
constexpr std::size_t kRowAlign = 24;
// Multiply-adds of a layer that pay for one more thread when a layer's steps
// are split over the threads of one section.
constexpr std::size_t kThreadWork = std::size_t{1} << 21;
// Rows of a piece of a layer norm when the steps are split.
constexpr std::size_t kNormRows = 8;

// Pieces for work of `total` multiply-adds over `items` items: at most four
// per core, each of at least kMinWork.
std::size_t pieces(std::size_t items, std::size_t total) {
  return std::clamp<std::size_t>(total / kMinWork, 1, std::min(items, 4 * parallel::cores()));
}

// Runs body(begin, end) over [0, items) in about `pieces` equal chunks.
template <class F>
void split(std::size_t items, std::size_t total, F&& body) {
  const std::size_t n = total < kMinParallel ? 1 : pieces(items, total);
  if (n == 1) return body(std::size_t{0}, items);
  parallel::for_each(items, (items + n - 1) / n, body);
}

// One matrix product: y = x W + bias (+ res), W in panels as the kernels take it.
struct Product {
  const float* x;
  std::size_t ldx, m, k;
  Panels w;
  std::size_t ldw, panel_stride, n;
  const float* bias;
  const float* res;
  std::size_t ldr;
  float* y;
  std::size_t ldy;
};

// A product cut into tiles of rows and weight panels, each output value
// computed by one thread in the kernel's own order.
class Tiles {
 public:
  Tiles(const Product& p, std::size_t nr) : p_(p), nr_(nr) {
    const std::size_t m = p.m, k = p.k, n = p.n;
    const std::size_t panels = (n + nr - 1) / nr;
    const std::size_t row_blocks = (m + kRowAlign - 1) / kRowAlign;
    const std::size_t tiles = std::clamp<std::size_t>(m * k * n / kMinWork, 1, 8 * parallel::cores());
    // Panels first: each thread then reads only its part of the weights.
    pg_ = (panels + std::min(panels, tiles) - 1) / std::min(panels, tiles);
    per_row_ = (panels + pg_ - 1) / pg_;
    const std::size_t row_groups = std::clamp<std::size_t>(tiles / per_row_, 1, row_blocks);
    // Rows of a tile are at most what the kernel keeps in the second-level cache
    // while the panels go by, so that tiles run one after another read each input row once.
    const std::size_t cache_rows =
        std::max<std::size_t>(1, 131072 / std::max<std::size_t>(k, 1) / kRowAlign) * kRowAlign;
    rb_ = std::min((row_blocks + row_groups - 1) / row_groups * kRowAlign, cache_rows);
    count_ = (m + rb_ - 1) / rb_ * per_row_;
  }

  std::size_t count() const { return count_; }

  // Computes tile t; `after` (may be null) runs on it: after(y, rows, cols, ldy).
  template <class After>
  void run(const Kernels& kn, std::size_t t, After&& after) const {
    const Product& p = p_;
    const std::size_t r0 = t / per_row_ * rb_, p0 = t % per_row_ * pg_;
    const std::size_t rows = std::min(p.m, r0 + rb_) - r0;
    const std::size_t c0 = p0 * nr_, cols = std::min(p.n, (p0 + pg_) * nr_) - c0;
    float* yt = p.y + r0 * p.ldy + c0;
    multiply(kn, p.x + r0 * p.ldx, p.ldx, rows, p.k, p.w.at(p0 * p.panel_stride), p.ldw, p.panel_stride, cols,
             p.bias ? p.bias + c0 : nullptr, p.res ? p.res + r0 * p.ldr + c0 : nullptr, p.ldr, yt, p.ldy);
    after(yt, rows, cols, p.ldy);
  }

 private:
  Product p_;
  std::size_t nr_, pg_ = 1, per_row_ = 1, rb_ = 1, count_ = 1;
};

void no_after(float*, std::size_t, std::size_t, std::size_t) {}

// The kernels' gemm, over tiles on the pool when it is large enough; `after`
// as for Tiles::run.
template <class After>
void gemm(const Kernels& kn, const float* x, std::size_t ldx, std::size_t m, std::size_t k, Panels w, std::size_t ldw,
          std::size_t panel_stride, std::size_t n, const float* bias, const float* res, std::size_t ldr, float* y,
          std::size_t ldy, After&& after) {
  if (m * k * n < kMinParallel) {
    multiply(kn, x, ldx, m, k, w, ldw, panel_stride, n, bias, res, ldr, y, ldy);
    return after(y, m, n, ldy);
  }
  const Tiles tiles({x, ldx, m, k, w, ldw, panel_stride, n, bias, res, ldr, y, ldy}, kn.nr);
  if (tiles.count() == 1) return tiles.run(kn, 0, after);
  parallel::for_each(tiles.count(), 1, [&](std::size_t t, std::size_t) { tiles.run(kn, t, after); });
}

void gemm(const Kernels& kn, const float* x, std::size_t ldx, std::size_t m, std::size_t k, Panels w, std::size_t ldw,
          std::size_t panel_stride, std::size_t n, const float* bias, const float* res, std::size_t ldr, float* y,
          std::size_t ldy) {
  gemm(kn, x, ldx, m, k, w, ldw, panel_stride, n, bias, res, ldr, y, ldy, no_after);
}

// The kernels' gemm on the calling thread alone, for a piece of work that is
// already one thread's share: every weight panel is read once for all its rows.
void gemm_here(const Kernels& kn, const float* x, std::size_t ldx, std::size_t m, std::size_t k, Panels w,
               std::size_t ldw, std::size_t panel_stride, std::size_t n, const float* bias, const float* res,
               std::size_t ldr, float* y, std::size_t ldy) {
  multiply(kn, x, ldx, m, k, w, ldw, panel_stride, n, bias, res, ldr, y, ldy);
}

void layer_norm(const Kernels& kn, float* x, std::size_t rows, std::size_t h, const float* g, const float* b,
                float eps) {
  split(rows, rows * h * 4, [&](std::size_t r0, std::size_t r1) { kn.layer_norm(x + r0 * h, r1 - r0, h, g, b, eps); });
}

// Cuts sequences [0, n) of a packed batch into `count` (at most n) runs of
// about equal tokens; returns their bounds: run g is [at[g], at[g + 1]).
std::vector<std::size_t> cut(const std::vector<std::size_t>& offsets, std::size_t count) {
  const std::size_t n = offsets.size() - 1, m = offsets[n];
  count = std::clamp<std::size_t>(count, 1, std::max<std::size_t>(n, 1));
  std::vector<std::size_t> at{0};
  for (std::size_t g = 1; g < count; ++g) {
    const std::size_t target = m * g / count;
    const std::size_t last = n - (count - g);  // leaves a sequence for every later run
    std::size_t s = at.back() + 1;
    while (s < last && offsets[s + 1] <= target) ++s;
    if (s < last && offsets[s] < target && target - offsets[s] > offsets[s + 1] - target) ++s;
    at.push_back(s);
  }
  at.push_back(n);
  return at;
}

// Scratch memory of the calling thread, kept between calls.
float* scratch(std::size_t n) {
  thread_local std::vector<float> buf;
  if (buf.size() < n) buf.resize(n);
  return buf.data();
}

}  // namespace

BertConfig BertConfig::parse(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) fail("config.json is not valid JSON");
  if (!j.is_object()) fail("config.json is not a JSON object");
  BertConfig c;
  c.vocab_size = positive(j, "vocab_size");
  c.hidden_size = positive(j, "hidden_size");
  c.num_hidden_layers = positive(j, "num_hidden_layers");
  c.num_attention_heads = positive(j, "num_attention_heads");
  c.intermediate_size = positive(j, "intermediate_size");
  c.max_position_embeddings = positive(j, "max_position_embeddings");
  c.type_vocab_size = positive(j, "type_vocab_size");
  if (c.hidden_size % c.num_attention_heads != 0)
    fail("hidden_size {} is not a multiple of num_attention_heads {}", c.hidden_size, c.num_attention_heads);
  if (j.contains("layer_norm_eps")) {
    if (!j.at("layer_norm_eps").is_number()) fail("invalid value for `layer_norm_eps`");
    c.layer_norm_eps = j.at("layer_norm_eps").get<double>();
  }
  if (j.contains("hidden_act")) {
    const auto& a = j.at("hidden_act");
    std::string act = a.is_string() ? a.get<std::string>() : a.dump();
    if (act == "gelu")
      c.hidden_act = Act::gelu_erf;
    else if (act == "gelu_new" || act == "gelu_pytorch_tanh" || act == "gelu_fast")
      c.hidden_act = Act::gelu_tanh;
    else if (act == "relu")
      c.hidden_act = Act::relu;
    else
      fail("unknown variant `{}` for `hidden_act`", act);
  }
  if (j.contains("position_embedding_type") && !j.at("position_embedding_type").is_null()) {
    const auto& p = j.at("position_embedding_type");
    if (!p.is_string() || p.get<std::string>() != "absolute") fail("unsupported position_embedding_type {}", p.dump());
  }
  if (j.contains("model_type") && j.at("model_type").is_string()) c.model_type = j.at("model_type").get<std::string>();
  return c;
}

BertModel BertModel::load(const BertConfig& c, SafeTensors& st, const std::vector<DenseSpec>& extra,
                          const Kernels* kernels, bool half_weights) {
  BertModel m;
  m.config_ = c;
  m.kernels_ = kernels ? kernels : &detail::kernels();
  const int h = c.hidden_size;
  Plan plan(st);
  plan.add({"embeddings.word_embeddings.weight"}, {c.vocab_size, h}, m.word_);
  plan.add({"embeddings.position_embeddings.weight"}, {c.max_position_embeddings, h}, m.pos_);
  plan.add({"embeddings.token_type_embeddings.weight"}, {c.type_vocab_size, h}, m.type_);
  plan_norm(plan, "embeddings.LayerNorm", h, m.emb_ln_g_, m.emb_ln_b_);
  m.layers_.resize(static_cast<std::size_t>(c.num_hidden_layers));
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    auto& l = m.layers_[static_cast<std::size_t>(i)];
    const std::string p = fmt::format("encoder.layer.{}.", i);
    const auto three = 3 * static_cast<std::size_t>(h);
    plan_dense(plan, p + "attention.self.query", h, h, l.qkv, three, 0);
    plan_dense(plan, p + "attention.self.key", h, h, l.qkv, three, static_cast<std::size_t>(h));
    plan_dense(plan, p + "attention.self.value", h, h, l.qkv, three, 2 * static_cast<std::size_t>(h));
    plan_dense(plan, p + "attention.output.dense", h, h, l.attn_out);
    plan_norm(plan, p + "attention.output.LayerNorm", h, l.ln1_g, l.ln1_b);
    plan_dense(plan, p + "intermediate.dense", h, c.intermediate_size, l.inter);
    plan_dense(plan, p + "output.dense", c.intermediate_size, h, l.out);
    plan_norm(plan, p + "output.LayerNorm", h, l.ln2_g, l.ln2_b);
  }
  const std::size_t encoder_items = plan.size();
  for (const auto& e : extra) plan_dense(plan, e.prefix, e.in, e.out, *e.dst);

  std::string prefix;
  if (auto problem = plan.check("", 0, encoder_items)) {
    if (!c.model_type || plan.check(*c.model_type + ".", 0, encoder_items)) fail("{}", *problem);
    prefix = *c.model_type + ".";
  }
  if (auto problem = plan.check("", encoder_items, plan.size())) fail("{}", *problem);
  auto places = plan.placements(prefix, 0, encoder_items);
  auto more = plan.placements("", encoder_items, plan.size());
  places.insert(places.end(), more.begin(), more.end());
  st.read(std::move(places));
  // Lay the layers' weights out for the matrix kernels, one at a time.
  const bool half = half_weights && m.kernels_->gemm_half;
  for (auto& l : m.layers_)
    for (Dense* d : {&l.qkv, &l.attn_out, &l.inter, &l.out}) pack(*d, m.kernels_->nr, half);
  return m;
}

std::size_t BertModel::parameters() const {
  std::size_t n = word_.size() + pos_.size() + type_.size() + emb_ln_g_.size() + emb_ln_b_.size();
  for (const auto& l : layers_)
    n += l.qkv.weights() + l.qkv.b.size() + l.attn_out.weights() + l.attn_out.b.size() + l.ln1_g.size() +
         l.ln1_b.size() + l.inter.weights() + l.inter.b.size() + l.out.weights() + l.out.b.size() + l.ln2_g.size() +
         l.ln2_b.size();
  return n;
}

bool BertModel::half_weights() const {
  return !layers_.empty() && std::all_of(layers_.begin(), layers_.end(), [](const Layer& l) {
    return !l.qkv.wh.empty() && !l.attn_out.wh.empty() && !l.inter.wh.empty() && !l.out.wh.empty();
  });
}

void apply_dense(const Dense& d, const float* x, std::size_t rows, float* dst) {
  const auto r = static_cast<Eigen::Index>(rows);
  MapCM xm(x, r, d.in);
  MapCM wm(d.w.data(), d.in, d.out);
  MapM ym(dst, r, d.out);
  ym.noalias() = xm * wm;
  ym.rowwise() += Eigen::Map<const Eigen::RowVectorXf>(d.b.data(), d.out);
}

std::vector<float> BertModel::forward(const Packed& batch) const { return run(batch, false); }

std::vector<float> BertModel::forward_first(const Packed& batch) const { return run(batch, true); }

std::vector<float> BertModel::run(const Packed& batch, bool first_only) const {
  parallel::Busy busy;
  const Kernels& kn = *kernels_;
  const auto& c = config_;
  const std::size_t m = batch.tokens();
  const auto h = static_cast<std::size_t>(c.hidden_size);
  const auto inter_size = static_cast<std::size_t>(c.intermediate_size);
  const auto heads = static_cast<std::size_t>(c.num_attention_heads);
  const std::size_t dh = h / heads;
  const std::size_t nr = kn.nr;
  const float eps = static_cast<float>(c.layer_norm_eps);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));

  // With only the first tokens wanted, the last layer computes the keys and values of every
  // token but the rest for the first tokens only (below); every value it computes is the one
  // the whole layer gives.
  const std::size_t full = first_only && h % nr == 0 ? layers_.size() - 1 : layers_.size();
  std::vector<float> x(m * h);
  for (std::size_t s = 0; s < batch.sequences(); ++s) {
    for (std::size_t t = batch.offsets[s]; t < batch.offsets[s + 1]; ++t) {
      const std::uint32_t id = batch.ids[t], ty = batch.type_ids[t];
      if (id >= static_cast<std::uint32_t>(c.vocab_size)) fail("token id {} is outside the vocabulary", id);
      if (ty >= static_cast<std::uint32_t>(c.type_vocab_size)) fail("token type id {} is out of range", ty);
      if (t - batch.offsets[s] >= static_cast<std::size_t>(c.max_position_embeddings))
        fail("sequence of {} tokens is longer than the model's {} positions", batch.offsets[s + 1] - batch.offsets[s],
             c.max_position_embeddings);
    }
  }
  // The embeddings of the tokens of sequences [s0, s1), not yet normed.
  auto embed = [&](std::size_t s0, std::size_t s1) {
    for (std::size_t s = s0; s < s1; ++s)
      for (std::size_t t = batch.offsets[s]; t < batch.offsets[s + 1]; ++t) {
        const float* wv = word_.data() + batch.ids[t] * h;
        const float* pv = pos_.data() + (t - batch.offsets[s]) * h;
        const float* tv = type_.data() + batch.type_ids[t] * h;
        float* dst = x.data() + t * h;
        for (std::size_t k = 0; k < h; ++k) dst[k] = wv[k] + pv[k] + tv[k];
      }
  };

  // A layer runs as two steps of one section for the whole call: the attention
  // block over groups of whole sequences (each attends to its own tokens only),
  // then the feed-forward block over equal runs of rows. With several sequences
  // each group or run goes to one thread and runs from start to end there, so a
  // layer waits for its threads twice rather than once per step. One sequence, or a batch of a few
  // tokens, runs every step in one section instead (below). Group and run sizes
  // bound the scratch memory of a call.
  constexpr std::size_t kGroupRows = 512, kRows = 256, kRunsPerThread = 4, kChainRounds = 2;
  // Batches of at most this many tokens keep their queries, keys and values whole.
  constexpr std::size_t kWholeRows = 4096;
  const std::size_t ld3 = 3 * h;
  const bool direct_v = dh % nr == 0;
  const std::size_t dp = (dh + nr - 1) / nr * nr;
  const std::size_t sequences = batch.sequences();
  // Groups come in rounds of one per core, whatever the limit, so that their
  // size does not depend on it; their count is also a multiple of the threads
  // that share them, so that every thread gets as many.
  const bool big = m * h * (4 * h + 2 * inter_size) >= kMinParallel;
  const std::size_t round = big ? std::min(sequences, parallel::cores()) : 1;
  const std::size_t spread = big ? std::min(sequences, parallel::cap()) : 1;
  // Pieces of at most `cap` rows, by whole rounds and whole shares.
  auto count_for = [&](std::size_t cap) {
    const std::size_t n = ((m + cap - 1) / cap + round - 1) / round * round;
    return (n + spread - 1) / spread * spread;
  };
  const std::vector<std::size_t> groups = cut(batch.offsets, count_for(kGroupRows));
  const std::size_t runs = std::min(m, count_for(kRows));
  auto buffer = [](std::size_t n) { return std::unique_ptr<float[]>(new float[n]); };
  auto activated = [&](float* y, std::size_t rows, std::size_t cols, std::size_t ldy) {
    for (std::size_t r = 0; r < rows; ++r) activate(kn, y + r * ldy, cols, c.hidden_act);
  };
  // One head of one sequence: ctx = softmax(scale Q K^T) V, for its first `rows` queries (a
  // query every ldq floats); keys and values are rows of the qkv matrix.
  auto attend = [&](const float* q, std::size_t ldq, std::size_t rows, const float* k, const float* v, std::size_t len,
                    float* out) {
    const std::size_t lp = (len + nr - 1) / nr * nr;
    float* kt = scratch(lp * dh + rows * lp + (direct_v ? 0 : len * dp));
    float* scores = kt + lp * dh;
    float* vp = scores + rows * lp;
    // K^T in panels of nr keys.
    for (std::size_t p = 0; p < lp / nr; ++p)
      for (std::size_t d = 0; d < dh; ++d) {
        float* dst = kt + (p * dh + d) * nr;
        for (std::size_t j = 0; j < nr; ++j) {
          const std::size_t key = p * nr + j;
          dst[j] = key < len ? k[key * ld3 + d] : 0.0f;
        }
      }
    kn.gemm(q, ldq, rows, dh, kt, nr, dh * nr, len, nullptr, nullptr, 0, scores, lp);
    kn.softmax(scores, rows, len, lp, scale);
    if (direct_v) {
      kn.gemm(scores, lp, rows, len, v, ld3, nr, dh, nullptr, nullptr, 0, out, h);
    } else {
      for (std::size_t p = 0; p < dp / nr; ++p)
        for (std::size_t r = 0; r < len; ++r)
          for (std::size_t j = 0; j < nr; ++j)
            vp[(p * len + r) * nr + j] = p * nr + j < dh ? v[r * ld3 + p * nr + j] : 0.0f;
      kn.gemm(scores, lp, rows, len, vp, nr, len * nr, dh, nullptr, nullptr, 0, out, h);
    }
  };
  // Every query of one head of one sequence, whose qkv rows start at qkv.
  auto attend_all = [&](const float* qkv, std::size_t len, float* out) {
    attend(qkv, ld3, len, qkv + h, qkv + 2 * h, len, out);
  };
  // A batch that is not spread (one sequence, or a few tokens) runs every step
  // of every layer in one section when that pays: each step is cut into
  // independent outputs (tiles of a product, heads, rows of a norm), so the
  // vectors are those of one thread.
  std::size_t attention_work = 0;
  for (std::size_t s = 0; s < sequences; ++s) {
    const std::size_t len = batch.offsets[s + 1] - batch.offsets[s];
    attention_work += 2 * len * len * h;
  }
  const std::size_t step_threads =
      spread > 1 ? 1 : std::min(parallel::cap(), (m * h * (4 * h + 2 * inter_size) + attention_work) / kThreadWork);
  // With a couple of sequences or more for every thread, each sequence is a chain of its layers
  // that one thread at a time takes a link of (below); the first link embeds the sequence.
  const bool chained = spread > 1 && sequences >= kChainRounds * spread;
  if (!chained) {
    embed(0, sequences);
    layer_norm(kn, x.data(), m, h, emb_ln_g_.data(), emb_ln_b_.data(), eps);
  }
  if (step_threads > 1) {
    auto qkv = buffer(m * ld3);
    auto ctx = buffer(m * h);
    auto inter = buffer(m * inter_size);
    struct Products {
      Tiles qkv, attn_out, inter, out;
    };
    std::vector<Products> products;
    products.reserve(full);
    for (std::size_t i = 0; i < full; ++i) {
      const Layer& l = layers_[i];
      products.push_back({
          Tiles({x.data(), h, m, h, panels(l.qkv), nr, h * nr, ld3, l.qkv.b.data(), nullptr, 0, qkv.get(), ld3}, nr),
          Tiles({ctx.get(), h, m, h, panels(l.attn_out), nr, h * nr, h, l.attn_out.b.data(), x.data(), h, x.data(), h},
                nr),
          Tiles({x.data(), h, m, h, panels(l.inter), nr, h * nr, inter_size, l.inter.b.data(), nullptr, 0, inter.get(),
                 inter_size},
                nr),
          Tiles({inter.get(), inter_size, m, inter_size, panels(l.out), nr, inter_size * nr, h, l.out.b.data(),
                 x.data(), h, x.data(), h},
                nr),
      });
    }
    enum Step : std::size_t { kQkv, kAttend, kAttnOut, kNorm1, kInter, kOut, kNorm2, kSteps };
    const std::size_t norms = (m + kNormRows - 1) / kNormRows;
    auto norm = [&](std::size_t c, const std::vector<float>& g, const std::vector<float>& b) {
      const std::size_t r0 = c * kNormRows;
      kn.layer_norm(x.data() + r0 * h, std::min(m, r0 + kNormRows) - r0, h, g.data(), b.data(), eps);
    };
    parallel::steps(
        full * kSteps, step_threads,
        [&](std::size_t step) -> std::size_t {
          const Products& p = products[step / kSteps];
          switch (step % kSteps) {
            case kQkv:
              return p.qkv.count();
            case kAttend:
              return sequences * heads;
            case kAttnOut:
              return p.attn_out.count();
            case kInter:
              return p.inter.count();
            case kOut:
              return p.out.count();
            default:
              return norms;
          }
        },
        [&](std::size_t step, std::size_t c) {
          const Products& p = products[step / kSteps];
          const Layer& l = layers_[step / kSteps];
          switch (step % kSteps) {
            case kQkv:
              return p.qkv.run(kn, c, no_after);
            case kAttend: {
              const std::size_t s = c / heads, hd = c % heads;
              const std::size_t o = batch.offsets[s], len = batch.offsets[s + 1] - o;
              if (len > 0) attend_all(qkv.get() + o * ld3 + hd * dh, len, ctx.get() + o * h + hd * dh);
              return;
            }
            case kAttnOut:
              return p.attn_out.run(kn, c, no_after);
            case kNorm1:
              return norm(c, l.ln1_g, l.ln1_b);
            case kInter:
              return p.inter.run(kn, c, activated);
            case kOut:
              return p.out.run(kn, c, no_after);
            default:
              return norm(c, l.ln2_g, l.ln2_b);
          }
        });
  }
  // x = LN(attention(x) Wo + bo + x) for sequences [s0, s1).
  auto attention_group = [&](const Layer& l, std::size_t s0, std::size_t s1) {
    const std::size_t base = batch.offsets[s0], rows = batch.offsets[s1] - base;
    if (rows == 0) return;
    std::size_t work = 0;
    for (std::size_t s = s0; s < s1; ++s) {
      const std::size_t len = batch.offsets[s + 1] - batch.offsets[s];
      work += 2 * len * len * dh * heads;
    }
    float* xg = x.data() + base * h;
    auto qkv = buffer(rows * ld3);
    auto ctx = buffer(rows * h);
    gemm_here(kn, xg, h, rows, h, panels(l.qkv), nr, h * nr, ld3, l.qkv.b.data(), nullptr, 0, qkv.get(), ld3);
    split((s1 - s0) * heads, work, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t s = s0 + i / heads, hd = i % heads;
        const std::size_t o = batch.offsets[s] - base;
        const std::size_t len = batch.offsets[s + 1] - batch.offsets[s];
        if (len > 0) attend_all(qkv.get() + o * ld3 + hd * dh, len, ctx.get() + o * h + hd * dh);
      }
    });
    gemm_here(kn, ctx.get(), h, rows, h, panels(l.attn_out), nr, h * nr, h, l.attn_out.b.data(), xg, h, xg, h);
    layer_norm(kn, xg, rows, h, l.ln1_g.data(), l.ln1_b.data(), eps);
  };
  // x = LN(act(x Wi + bi) Wo2 + bo2 + x) for rows [r0, r0 + rows).
  auto feed_forward = [&](const Layer& l, std::size_t r0, std::size_t rows) {
    float* xr = x.data() + r0 * h;
    auto inter = buffer(rows * inter_size);
    gemm_here(kn, xr, h, rows, h, panels(l.inter), nr, h * nr, inter_size, l.inter.b.data(), nullptr, 0, inter.get(),
              inter_size);
    activated(inter.get(), rows, inter_size, inter_size);
    gemm_here(kn, inter.get(), inter_size, rows, inter_size, panels(l.out), nr, inter_size * nr, h, l.out.b.data(), xr,
              h, xr, h);
    layer_norm(kn, xr, rows, h, l.ln2_g.data(), l.ln2_b.data(), eps);
  };
  // With only the first tokens wanted, the last layer computes the keys and values of every
  // token (the panels after the queries') and the queries of the first tokens, then their
  // attention and feed-forward (at the end).
  const bool last_first = full < layers_.size();
  const Layer& last = layers_.back();
  const std::size_t query_panels = h / nr;
  // Taken when the last layer starts (in the chains, before them), once the layers' own are
  // given back.
  std::unique_ptr<float[]> last_qkv, last_q, last_ctx;
  auto take_last = [&] {
    last_qkv = buffer(m * ld3);
    last_q = buffer(sequences * h);
    last_ctx = buffer(sequences * h);
  };
  // The attention of the first token of sequence s in head hd.
  auto attend_first = [&](std::size_t s, std::size_t hd) {
    const std::size_t o = batch.offsets[s], len = batch.offsets[s + 1] - o;
    if (len == 0) return;
    const float* at = last_qkv.get() + o * ld3 + hd * dh;
    attend(last_q.get() + s * h + hd * dh, h, 1, at + h, at + 2 * h, len, last_ctx.get() + s * h + hd * dh);
  };
  // Chains of the layers of each sequence, longest sequences first: the threads take every
  // sequence's first layer (after its embeddings), then every sequence's second, and so on, so
  // that they read the same layer's weights at about the same time, and a layer waits only for
  // the same sequence's layer before, never for the other threads. The last link is then the
  // last layer's keys, values and attention of the sequence's first token.
  if (step_threads > 1) {
    // Done above.
  } else if (chained) {
    if (last_first) take_last();
    std::vector<std::size_t> order(sequences);
    for (std::size_t s = 0; s < sequences; ++s) order[s] = s;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return batch.offsets[a + 1] - batch.offsets[a] > batch.offsets[b + 1] - batch.offsets[b];
    });
    parallel::chains(sequences, last_first ? full + 1 : full, spread, [&](std::size_t c, std::size_t i) {
      const std::size_t s = order[c], r0 = batch.offsets[s], len = batch.offsets[s + 1] - r0;
      if (i == 0) {
        embed(s, s + 1);
        kn.layer_norm(x.data() + r0 * h, len, h, emb_ln_g_.data(), emb_ln_b_.data(), eps);
      }
      if (i < full) {
        attention_group(layers_[i], s, s + 1);
        return feed_forward(layers_[i], r0, len);
      }
      if (len == 0) return;
      const float* xs = x.data() + r0 * h;
      gemm_here(kn, xs, h, len, h, panels(last.qkv).at(query_panels * h * nr), nr, h * nr, 2 * h, last.qkv.b.data() + h,
                nullptr, 0, last_qkv.get() + r0 * ld3 + h, ld3);
      gemm_here(kn, xs, h, 1, h, panels(last.qkv), nr, h * nr, h, last.qkv.b.data(), nullptr, 0, last_q.get() + s * h,
                h);
      for (std::size_t hd = 0; hd < heads; ++hd) attend_first(s, hd);
    });
  } else if (spread > 1 && m <= kWholeRows) {
    // Two steps a layer, each of chunks of about equal work whatever the sequences' lengths: the
    // attention by heads of sequences, then the rest of the layer by runs of rows with the next
    // layer's queries, keys and values of the same rows (the first layer's in a step before). A
    // few runs a thread, so that a thread the machine holds back leaves little for the others to
    // wait for at the end of a step, of at least the rows of a tile.
    const std::size_t row_runs = std::clamp<std::size_t>(m / kRowAlign, 1, kRunsPerThread * spread);
    auto qkv = buffer(m * ld3);
    auto ctx = buffer(m * h);
    auto qkv_run = [&](const Layer& l, std::size_t r0, std::size_t rows) {
      gemm_here(kn, x.data() + r0 * h, h, rows, h, panels(l.qkv), nr, h * nr, ld3, l.qkv.b.data(), nullptr, 0,
                qkv.get() + r0 * ld3, ld3);
    };
    parallel::steps(
        2 * full + 1, spread, [&](std::size_t step) { return step % 2 == 1 ? sequences * heads : row_runs; },
        [&](std::size_t step, std::size_t c) {
          const std::size_t r0 = m * c / row_runs, rows = m * (c + 1) / row_runs - r0;
          if (step == 0) return qkv_run(layers_[0], r0, rows);
          const std::size_t i = (step - 1) / 2;
          const Layer& l = layers_[i];
          if (step % 2 == 1) {
            const std::size_t s = c / heads, hd = c % heads;
            const std::size_t o = batch.offsets[s], len = batch.offsets[s + 1] - o;
            if (len > 0) attend_all(qkv.get() + o * ld3 + hd * dh, len, ctx.get() + o * h + hd * dh);
            return;
          }
          float* xr = x.data() + r0 * h;
          gemm_here(kn, ctx.get() + r0 * h, h, rows, h, panels(l.attn_out), nr, h * nr, h, l.attn_out.b.data(), xr, h,
                    xr, h);
          layer_norm(kn, xr, rows, h, l.ln1_g.data(), l.ln1_b.data(), eps);
          feed_forward(l, r0, rows);
          if (i + 1 < full) qkv_run(layers_[i + 1], r0, rows);
        });
  } else if (spread > 1) {
    // Both blocks of every layer as steps of one section, a group of sequences at a time.
    parallel::steps(
        2 * full, spread, [&](std::size_t step) { return step % 2 == 0 ? groups.size() - 1 : runs; },
        [&](std::size_t step, std::size_t c) {
          const Layer& l = layers_[step / 2];
          if (step % 2 == 0) return attention_group(l, groups[c], groups[c + 1]);
          feed_forward(l, m * c / runs, m * (c + 1) / runs - m * c / runs);
        });
  } else {
    for (std::size_t i = 0; i < full; ++i) {
      for (std::size_t g = 0; g + 1 < groups.size(); ++g) attention_group(layers_[i], groups[g], groups[g + 1]);
      for (std::size_t r = 0; r < runs; ++r) feed_forward(layers_[i], m * r / runs, m * (r + 1) / runs - m * r / runs);
    }
  }
  if (!first_only) return x;
  std::vector<float> first(sequences * h);
  for (std::size_t s = 0; s < sequences; ++s)
    if (batch.offsets[s] < batch.offsets[s + 1]) std::copy_n(x.data() + batch.offsets[s] * h, h, first.data() + s * h);
  if (!last_first) return first;

  const Layer& l = last;
  const auto& ctx = last_ctx;
  auto inter = buffer(sequences * inter_size);
  if (!chained) {
    take_last();
    gemm(kn, x.data(), h, m, h, panels(l.qkv).at(query_panels * h * nr), nr, h * nr, 2 * h, l.qkv.b.data() + h, nullptr,
         0, last_qkv.get() + h, ld3);
    gemm(kn, first.data(), h, sequences, h, panels(l.qkv), nr, h * nr, h, l.qkv.b.data(), nullptr, 0, last_q.get(), h);
    std::size_t work = 0;
    for (std::size_t s = 0; s < sequences; ++s) work += 2 * (batch.offsets[s + 1] - batch.offsets[s]) * h;
    split(sequences * heads, work, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) attend_first(i / heads, i % heads);
    });
  }
  gemm(kn, ctx.get(), h, sequences, h, panels(l.attn_out), nr, h * nr, h, l.attn_out.b.data(), first.data(), h,
       first.data(), h);
  layer_norm(kn, first.data(), sequences, h, l.ln1_g.data(), l.ln1_b.data(), eps);
  gemm(kn, first.data(), h, sequences, h, panels(l.inter), nr, h * nr, inter_size, l.inter.b.data(), nullptr, 0,
       inter.get(), inter_size, activated);
  gemm(kn, inter.get(), inter_size, sequences, inter_size, panels(l.out), nr, inter_size * nr, h, l.out.b.data(),
       first.data(), h, first.data(), h);
  layer_norm(kn, first.data(), sequences, h, l.ln2_g.data(), l.ln2_b.data(), eps);
  return first;
}

}  // namespace tr_core::embed::detail
