#pragma once
// The BERT encoder on the CPU, computing in 32-bit floats (the layers' weights
// kept in half precision when that holds them exactly). Sequences are packed
// one after another without padding: every position is a real token, and each
// sequence attends only to its own tokens, which is what an attention mask over
// a padded batch computes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/kernels.hpp"
#include "embed/safetensors.hpp"

namespace tr_core::embed::detail {

struct BertConfig {
  enum class Act { gelu_erf, gelu_tanh, relu };
  int vocab_size = 0;
  int hidden_size = 0;
  int num_hidden_layers = 0;
  int num_attention_heads = 0;
  int intermediate_size = 0;
  int max_position_embeddings = 0;
  int type_vocab_size = 0;
  double layer_norm_eps = 1e-12;
  Act hidden_act = Act::gelu_erf;
  std::optional<std::string> model_type;

  // Parses a BERT "config.json"; throws on anything else.
  static BertConfig parse(std::string_view json);
};

// A dense layer y = x W^T + b, its weight kept as the [in, out] row-major
// matrix W^T, or, once packed for the kernels, as panels of that matrix (the
// bias then padded to whole panels): in w, or in wh in half precision when
// every weight is one there (w then empty).
struct Dense {
  int in = 0;
  int out = 0;
  std::vector<float> w;
  std::vector<std::uint16_t> wh;
  std::vector<float> b;

  std::size_t weights() const { return w.size() + wh.size(); }
};

// A dense layer to read along with the encoder, under a fixed name prefix.
struct DenseSpec {
  std::string prefix;
  int in = 0;
  int out = 0;
  Dense* dst = nullptr;
};

// Token ids of several sequences, packed: sequence s is positions
// offsets[s] .. offsets[s + 1].
struct Packed {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::size_t> offsets{0};

  std::size_t sequences() const { return offsets.size() - 1; }
  std::size_t tokens() const { return ids.size(); }
};

class BertModel {
 public:
  // Reads the encoder's tensors, under their standard names or prefixed with
  // "{model_type}.", and the extra dense layers, in one pass over the file.
  // The encoder's weights are laid out for the given kernels (by default the
  // best this processor runs), in half precision where the kernels take it
  // and no weight changes (half the memory to read; the same results).
  static BertModel load(const BertConfig& config, SafeTensors& weights, const std::vector<DenseSpec>& extra = {},
                        const Kernels* kernels = nullptr, bool half_weights = true);

  const BertConfig& config() const { return config_; }
  // Whether every layer's weights are kept in half precision.
  bool half_weights() const;
  std::size_t parameters() const;

  // The last layer's hidden states, tokens() x hidden_size, row-major.
  std::vector<float> forward(const Packed& batch) const;
  // The last layer's hidden state of the first token of each sequence, sequences() x
  // hidden_size, row-major: the same values as forward's rows, the last layer computing the
  // other tokens' keys and values only (zeros for a sequence of no tokens).
  std::vector<float> forward_first(const Packed& batch) const;

  struct Layer {
    Dense qkv;  // query, key and value side by side: [H, 3H]
    Dense attn_out;
    std::vector<float> ln1_g, ln1_b;
    Dense inter;
    Dense out;
    std::vector<float> ln2_g, ln2_b;
  };

 private:
  std::vector<float> run(const Packed& batch, bool first_only) const;

  BertConfig config_;
  const Kernels* kernels_ = nullptr;
  std::vector<float> word_, pos_, type_;
  std::vector<float> emb_ln_g_, emb_ln_b_;
  std::vector<Layer> layers_;
};

// dst[i] = dense(x[i]) for rows x[i] of a rows x in matrix, row-major; for a
// layer that is not packed.
void apply_dense(const Dense& d, const float* x, std::size_t rows, float* dst);

}  // namespace tr_core::embed::detail
