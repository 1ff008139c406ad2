#include "interpolation_avx2.hpp"

#include <immintrin.h>

#include <cstdint>

#include "stencil_avx2.hpp"

namespace kavle {
namespace {

using avx2::lanes;

[[gnu::target("avx2,fma")]] inline __m256 load_ps(const float* p) { return _mm256_load_ps(p); }

[[gnu::target("avx2,fma")]] inline __m256i load_epi32(const std::int32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// The real parts of grid[idx] for the eight lanes.
[[gnu::target("avx2,fma")]] inline __m256 gather_re(const Complex* grid, __m256i idx) {
    return _mm256_i32gather_ps(reinterpret_cast<const float*>(grid), idx, sizeof(Complex));
}

[[gnu::target("avx2,fma")]] inline __m256d low(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }

[[gnu::target("avx2,fma")]] inline __m256d high(__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }

}  // namespace

bool can_interpolate_avx2(const PmeRecip& pme) { return avx2::usable(pme); }

[[gnu::target("avx2,fma")]] std::uint64_t interpolate_avx2(const PmeRecip& pme, std::span<const Vec3> posits,
                                                           std::span<const float> q, const Complex* ex,
                                                           const Complex* ey, const Complex* ez,
                                                           const std::uint32_t* order, std::uint64_t begin,
                                                           std::uint64_t end, Vec3* out) {
    std::uint64_t i = begin;
    for (; i + lanes <= end; i += lanes) {
        std::uint64_t atoms[lanes];
        alignas(32) float qs[lanes];
        for (int l = 0; l < lanes; ++l) {
            atoms[l] = order != nullptr ? order[i + l] : i + l;
            qs[l] = q[atoms[l]];
        }
        avx2::Stencils s;
        avx2::atom_stencils(pme, posits.data(), atoms, s);
        // Two vectors of four doubles per component: lanes 0-3 and 4-7.
        __m256d fx0 = _mm256_setzero_pd(), fx1 = _mm256_setzero_pd();
        __m256d fy0 = _mm256_setzero_pd(), fy1 = _mm256_setzero_pd();
        __m256d fz0 = _mm256_setzero_pd(), fz1 = _mm256_setzero_pd();
        for (int a = 0; a < 4; ++a) {
            const __m256 wx = load_ps(s.x.w[a]);
            const __m256i x = load_epi32(s.x.offset[a]);
            for (int b = 0; b < 4; ++b) {
                const __m256 wxy = _mm256_mul_ps(load_ps(s.y.w[b]), wx);
                const __m256i row = _mm256_add_epi32(x, load_epi32(s.y.offset[b]));
                for (int c = 0; c < 4; ++c) {
                    const __m256i idx = _mm256_add_epi32(row, load_epi32(s.z.offset[c]));
                    const __m256 w = _mm256_mul_ps(load_ps(s.z.w[c]), wxy);
                    const __m256d w0 = low(w);
                    const __m256d w1 = high(w);
                    const __m256 gx = gather_re(ex, idx);
                    const __m256 gy = gather_re(ey, idx);
                    const __m256 gz = gather_re(ez, idx);
                    fx0 = _mm256_fmadd_pd(w0, low(gx), fx0);
                    fx1 = _mm256_fmadd_pd(w1, high(gx), fx1);
                    fy0 = _mm256_fmadd_pd(w0, low(gy), fy0);
                    fy1 = _mm256_fmadd_pd(w1, high(gy), fy1);
                    fz0 = _mm256_fmadd_pd(w0, low(gz), fz0);
                    fz1 = _mm256_fmadd_pd(w1, high(gz), fz1);
                }
            }
        }
        const __m256 charges = _mm256_load_ps(qs);
        const __m256d q0 = low(charges);
        const __m256d q1 = high(charges);
        alignas(32) float fx[lanes], fy[lanes], fz[lanes];
        _mm_store_ps(fx, _mm256_cvtpd_ps(_mm256_mul_pd(q0, fx0)));
        _mm_store_ps(fx + 4, _mm256_cvtpd_ps(_mm256_mul_pd(q1, fx1)));
        _mm_store_ps(fy, _mm256_cvtpd_ps(_mm256_mul_pd(q0, fy0)));
        _mm_store_ps(fy + 4, _mm256_cvtpd_ps(_mm256_mul_pd(q1, fy1)));
        _mm_store_ps(fz, _mm256_cvtpd_ps(_mm256_mul_pd(q0, fz0)));
        _mm_store_ps(fz + 4, _mm256_cvtpd_ps(_mm256_mul_pd(q1, fz1)));
        for (int l = 0; l < lanes; ++l) out[atoms[l]] = Vec3{fx[l], fy[l], fz[l]};
    }
    return i;
}

}  // namespace kavle
