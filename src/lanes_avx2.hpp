#pragma once

#include <immintrin.h>

// What the AVX2 kernels share about their vectors. For the processors with AVX2 and FMA only:
// every function here carries that target.
namespace kavle::avx2 {

// Floats to a vector: eight atoms or eight grid indices side by side.
constexpr int lanes = 8;

// Lanes 0-3 and lanes 4-7 of eight floats, widened to double precision.
[[gnu::target("avx2,fma")]] inline __m256d low(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }

[[gnu::target("avx2,fma")]] inline __m256d high(__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }

}  // namespace kavle::avx2
