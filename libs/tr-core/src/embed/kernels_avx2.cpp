// Kernels for the avx2 instruction set (compile flags set in CMakeLists.txt).
#define KERNEL_NS k_avx2
#define KERNEL_NAME "avx2"
#define VW 8
#define MR 6
#define KERNEL_HALF 1
#include "embed/kernels.inc"
