// Kernels for the avx512 instruction set (compile flags set in CMakeLists.txt).
#define KERNEL_NS k_avx512
#define KERNEL_NAME "avx512"
#define VW 16
#define MR 12
#define KERNEL_HALF 1
#include "embed/kernels.inc"
