#pragma once
// The encoder's inner loops: a blocked matrix product over weights packed once
// at load (in single or half precision), layer norm, GELU and row softmax. Each is built for several x86
// instruction sets and the best one the processor has is picked at run time.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tr_core::embed::detail {

struct Kernels {
  const char* name;
  std::size_t nr;  // width of a packed weight panel, in floats

  // y[i][j] = bias[j] + sum_k x[i][k] * W[k][j] (+ res[i][j] when res is given),
  // for i < m, j < n. W is read in panels of nr columns: panel p starts at
  // w + p * panel_stride and its row k at + k * ldw. bias (padded to whole
  // panels) may be null for zeros.
  void (*gemm)(const float* x, std::size_t ldx, std::size_t m, std::size_t k, const float* w, std::size_t ldw,
               std::size_t panel_stride, std::size_t n, const float* bias, const float* res, std::size_t ldr, float* y,
               std::size_t ldy);
  // gemm with the panels in half precision, each weight widened exactly; null
  // where the instruction set has no conversion.
  void (*gemm_half)(const float* x, std::size_t ldx, std::size_t m, std::size_t k, const std::uint16_t* w,
                    std::size_t ldw, std::size_t panel_stride, std::size_t n, const float* bias, const float* res,
                    std::size_t ldr, float* y, std::size_t ldy);
  // x = gelu(x), the erf form.
  void (*gelu_erf)(float* x, std::size_t n);
  // Each row of h values: (x - mean) / sqrt(var + eps) * g + b.
  void (*layer_norm)(float* x, std::size_t rows, std::size_t h, const float* g, const float* b, float eps);
  // Each row: softmax(scale * row) over its first cols values.
  void (*softmax)(float* s, std::size_t rows, std::size_t cols, std::size_t ld, float scale);
};

// The kernels for this processor, chosen once.
const Kernels& kernels();
// Every kernel set this processor can run, best first (for tests).
std::vector<const Kernels*> supported_kernels();

// A row-major [k, n] matrix rearranged into panels of nr columns, each panel
// k x nr, zero-padded on the right.
std::vector<float> pack_panels(const float* w, std::size_t k, std::size_t n, std::size_t nr);
// The same panels in half precision, or nothing when a value would not come
// back from half precision bit for bit.
std::vector<std::uint16_t> half_panels(const std::vector<float>& panels);

}  // namespace tr_core::embed::detail
