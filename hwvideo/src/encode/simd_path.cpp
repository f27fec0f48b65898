/*
 * Asks the CPU at run time which instruction sets it has and settles on the widest usable one.
 */
#include "hwvideo/src/encode/simd_path.h"

namespace vesk {

bool simd_path_supported(SimdPath path) {
  switch (path) {
    case SimdPath::Scalar:
      return true;
    case SimdPath::Sse41:
      return __builtin_cpu_supports("sse4.1");
    case SimdPath::Avx2:
      return __builtin_cpu_supports("avx2");
    case SimdPath::Avx512:
      // All four subsets are required together; AVX-512F alone does not qualify.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  }
  // Reached only by a value outside the enum.
  return false;
}

SimdPath best_simd_path() {
  // A local static is initialised once, even with several threads calling, so later calls skip the
  // probing.
  static const SimdPath best = [] {
    for (SimdPath path : {SimdPath::Avx512, SimdPath::Avx2, SimdPath::Sse41}) {
      if (simd_path_supported(path)) return path;
    }
    return SimdPath::Scalar;
  }();
  return best;
}

std::string_view simd_path_name(SimdPath path) {
  switch (path) {
    case SimdPath::Scalar:
      return "scalar";
    case SimdPath::Sse41:
      return "sse41";
    case SimdPath::Avx2:
      return "avx2";
    case SimdPath::Avx512:
      return "avx512";
  }
  return "unknown";
}

}  // namespace vesk
