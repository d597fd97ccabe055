// Kernels for the baseline instruction set (compile flags set in CMakeLists.txt).
#define KERNEL_NS k_base
#define KERNEL_NAME "baseline"
#define VW 4
#define MR 4
#define KERNEL_HALF 0
#include "embed/kernels.inc"
