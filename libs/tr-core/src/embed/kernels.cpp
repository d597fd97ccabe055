/*
 * Picks the kernel set for this processor and lays out weight matrices for it. The candidates are
 * listed best first and the front one is kept for the life of the process; panels must be packed
 * with the nr of the set that reads them.
 */
#include "embed/kernels.hpp"

#include <bit>

#include "embed/half.hpp"

namespace tr_core::embed::detail {

namespace k_avx512 {
extern const Kernels kKernels;
}
namespace k_avx2 {
extern const Kernels kKernels;
}
namespace k_base {
extern const Kernels kKernels;
}

std::vector<const Kernels*> supported_kernels() {
  std::vector<const Kernels*> out;
#if defined(__x86_64__) && defined(TR_EMBED_X86_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) out.push_back(&k_avx512::kKernels);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
    out.push_back(&k_avx2::kKernels);
#endif
  // Added unconditionally, so the list is never empty and front() in kernels() is valid.
  out.push_back(&k_base::kKernels);
  return out;
}

const Kernels& kernels() {
  static const Kernels* chosen = supported_kernels().front();
  return *chosen;
}

std::vector<float> pack_panels(const float* w, std::size_t k, std::size_t n, std::size_t nr) {
  // Rounds up: n = 10 with nr = 8 gives 2 panels, the second with 2 real columns and 6 of zeros.
  const std::size_t panels = (n + nr - 1) / nr;
  std::vector<float> out(panels * k * nr, 0.0f);
  for (std::size_t p = 0; p < panels; ++p)
    for (std::size_t kk = 0; kk < k; ++kk)
      for (std::size_t j = 0; j < nr && p * nr + j < n; ++j) out[(p * k + kk) * nr + j] = w[kk * n + p * nr + j];
  return out;
}

std::vector<std::uint16_t> half_panels(const std::vector<float>& panels) {
  std::vector<std::uint16_t> out(panels.size());
  for (std::size_t i = 0; i < panels.size(); ++i) {
    out[i] = float_to_half(panels[i]);
    // Bits are compared because a NaN never equals itself as a float. One inexact weight gives up
    // the whole matrix.
    if (std::bit_cast<std::uint32_t>(half_to_float(out[i])) != std::bit_cast<std::uint32_t>(panels[i])) return {};
  }
  return out;
}

}  // namespace tr_core::embed::detail
