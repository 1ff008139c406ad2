#pragma once

#include <immintrin.h>

#include <cstdint>

#include "cpu.hpp"
#include "lanes_avx2.hpp"
#include "stencil.hpp"
#include "tables.hpp"
#include "vec3.hpp"

// The stencils of eight atoms at once, by the same float operations as axis_stencil and
// stencil_points, lane by lane. For the processors with AVX2 and FMA only: every function here
// carries that target.
namespace kavle::avx2 {

// Whether the kernels of this family can run: the process is at cpu::Level::avx2, and the grid's
// flat indices fit the 32-bit lanes of the stencils and gathers.
inline bool usable(const Tables& pme) {
    const unsigned __int128 points = static_cast<unsigned __int128>(pme.nx) * pme.ny * pme.nz;
    return cpu::level() == cpu::Level::avx2 && points <= INT32_MAX;
}

// One axis of eight atoms: the weights and the wrapped grid coordinates, scaled by the axis's
// stride in the flat index.
struct AxisLanes {
    alignas(32) float w[4][lanes];
    alignas(32) std::int32_t offset[4][lanes];
};

// The weights of fractional parts t, as bspline_weights.
[[gnu::target("avx2,fma")]] inline void bspline_weights(__m256 t, float (*w)[lanes]) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 three = _mm256_set1_ps(3.0f);
    const __m256 four = _mm256_set1_ps(4.0f);
    const __m256 six = _mm256_set1_ps(6.0f);
    const __m256 t2 = _mm256_mul_ps(t, t);
    const __m256 t3 = _mm256_fmadd_ps(t2, t, _mm256_setzero_ps());
    const __m256 a = _mm256_sub_ps(one, t);
    const __m256 aa = _mm256_mul_ps(a, a);
    const __m256 aaa = _mm256_mul_ps(aa, a);
    const __m256 t3x3 = _mm256_mul_ps(three, t3);
    const __m256 t2x6 = _mm256_mul_ps(six, t2);
    const __m256 n1 = _mm256_sub_ps(t3x3, t2x6);
    const __m256 tx3 = _mm256_mul_ps(three, t);
    const __m256 t2x3 = _mm256_mul_ps(three, t2);
    const __m256 inner = _mm256_sub_ps(t2x3, t3x3);
    const __m256 n2 = _mm256_add_ps(tx3, inner);
    _mm256_store_ps(w[0], _mm256_div_ps(aaa, six));
    _mm256_store_ps(w[1], _mm256_div_ps(_mm256_add_ps(n1, four), six));
    _mm256_store_ps(w[2], _mm256_div_ps(_mm256_add_ps(n2, one), six));
    _mm256_store_ps(w[3], _mm256_div_ps(t3, six));
}

// The stencils of coordinates p on an axis of length l, n points and flat-index stride `stride`.
// The vector road takes base points from -1 to n, where the four coordinates need at most one
// wrap; any other lane (far outside the box, infinite or NaN) sends the whole group through the
// scalar functions, and the result is then false. Needs n * stride below 2^31.
[[gnu::target("avx2,fma")]] inline bool axis_lanes(const float* p, float l, std::uint64_t n, std::uint64_t stride,
                                                   AxisLanes& out) {
    const float nf = static_cast<float>(n);
    const __m256 frac = _mm256_div_ps(_mm256_loadu_ps(p), _mm256_set1_ps(l));
    const __m256 u = _mm256_mul_ps(frac, _mm256_set1_ps(nf));
    const __m256 f = _mm256_floor_ps(u);
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(f, _mm256_set1_ps(-1.0f), _CMP_GE_OQ),
                                        _mm256_cmp_ps(f, _mm256_set1_ps(nf), _CMP_LE_OQ));
    if (_mm256_movemask_ps(inside) != 0xff) {
        for (int i = 0; i < lanes; ++i) {
            const AxisStencil s = axis_stencil(p[i], l, n);
            const auto points = stencil_points(s.base, n);
            for (int d = 0; d < 4; ++d) {
                out.w[d][i] = s.w[d];
                out.offset[d][i] = static_cast<std::int32_t>(points[d] * stride);
            }
        }
        return false;
    }
    bspline_weights(_mm256_sub_ps(u, f), out.w);
    const __m256i base = _mm256_cvttps_epi32(f);
    const __m256i sn = _mm256_set1_epi32(static_cast<std::int32_t>(n));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i step = _mm256_set1_epi32(static_cast<std::int32_t>(stride));
    for (int d = 0; d < 4; ++d) {
        __m256i c = _mm256_add_epi32(base, _mm256_set1_epi32(d - 1));
        c = _mm256_add_epi32(c, _mm256_and_si256(_mm256_cmpgt_epi32(zero, c), sn));
        c = _mm256_sub_epi32(c, _mm256_andnot_si256(_mm256_cmpgt_epi32(sn, c), sn));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out.offset[d]), _mm256_mullo_epi32(c, step));
    }
    return true;
}

// The three axes of eight atoms.
struct Stencils {
    AxisLanes x, y, z;
};

// Whether every lane took the vector road: its four coordinates on each axis are then distinct.
[[gnu::target("avx2,fma")]] inline bool atom_stencils(const Tables& pme, const Vec3* posits,
                                                      const std::uint64_t* atoms, Stencils& s) {
    alignas(32) float px[lanes], py[lanes], pz[lanes];
    for (int i = 0; i < lanes; ++i) {
        const Vec3 p = posits[atoms[i]];
        px[i] = p.x;
        py[i] = p.y;
        pz[i] = p.z;
    }
    const bool x = axis_lanes(px, pme.lx, pme.nx, 1, s.x);
    const bool y = axis_lanes(py, pme.ly, pme.ny, pme.nx, s.y);
    const bool z = axis_lanes(pz, pme.lz, pme.nz, pme.nx * pme.ny, s.z);
    return x && y && z;
}

}  // namespace kavle::avx2
