#pragma once

#include <string_view>

namespace vesk {

// Instruction-set paths of the colour conversions. Every path gives the same
// bytes; the fastest one the CPU runs is picked at run time.
enum class SimdPath { Scalar, Sse41, Avx2, Avx512 };

bool simd_path_supported(SimdPath path);
// The fastest supported path.
SimdPath best_simd_path();
std::string_view simd_path_name(SimdPath path);

}  // namespace vesk
