// AVX-512 kernels: 64-byte blocks. Compiled with -mavx512f (see
// CMakeLists.txt); they use Foundation instructions (and AVX2 for ranges
// below one vector) and are called only after cpu_features has found
// AVX-512 usable.
#include "kolvi/pkg/memops/avx512_form.h"
#include "kolvi/pkg/memops/kernel_scheme.h"
#include "kolvi/pkg/memops/kernels.h"

KOLVI_DEFINE_KERNELS(AVX512, kolvi::memops::AVX512)
