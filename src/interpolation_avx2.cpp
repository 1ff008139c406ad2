#include "interpolation_avx2.hpp"

#include <immintrin.h>

#include <cstdint>

#include "stencil_avx2.hpp"

namespace kavle {
namespace {

using avx2::high;
using avx2::lanes;
using avx2::low;

[[gnu::target("avx2,fma")]] inline __m256 load_ps(const float* p) { return _mm256_load_ps(p); }

[[gnu::target("avx2,fma")]] inline __m256i load_epi32(const std::int32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// The real parts of grid[idx] for the eight lanes.
[[gnu::target("avx2,fma")]] inline __m256 gather_re(const Complex* grid, __m256i idx) {
    return _mm256_i32gather_ps(reinterpret_cast<const float*>(grid), idx, sizeof(Complex));
}

// The real parts of eight runs of four values (re, im interleaved, one run per row of r), as four
// vectors of eight lanes: out[a] holds value a of every run.
[[gnu::target("avx2,fma")]] inline void real_parts(const __m256 (&r)[lanes], __m256 (&out)[4]) {
    // Per 128-bit half: the real parts of two runs side by side, then of four.
    const __m256 t01 = _mm256_shuffle_ps(r[0], r[1], _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 t23 = _mm256_shuffle_ps(r[2], r[3], _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 t45 = _mm256_shuffle_ps(r[4], r[5], _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 t67 = _mm256_shuffle_ps(r[6], r[7], _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 even_lo = _mm256_shuffle_ps(t01, t23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odd_lo = _mm256_shuffle_ps(t01, t23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 even_hi = _mm256_shuffle_ps(t45, t67, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odd_hi = _mm256_shuffle_ps(t45, t67, _MM_SHUFFLE(3, 1, 3, 1));
    out[0] = _mm256_permute2f128_ps(even_lo, even_hi, 0x20);
    out[1] = _mm256_permute2f128_ps(odd_lo, odd_hi, 0x20);
    out[2] = _mm256_permute2f128_ps(even_lo, even_hi, 0x31);
    out[3] = _mm256_permute2f128_ps(odd_lo, odd_hi, 0x31);
}

// The field values of one group's 64 stencil points on one grid, [a][4 b + c][lane].
struct StencilValues {
    alignas(32) float v[4][16][lanes];
};

// Whether every lane's four x coordinates lie side by side in memory, without a wrap.
[[gnu::target("avx2,fma")]] inline bool runs_along_x(const avx2::Stencils& s) {
    const __m256i first = load_epi32(s.x.offset[0]);
    const __m256i last = load_epi32(s.x.offset[3]);
    const __m256i same = _mm256_cmpeq_epi32(last, _mm256_add_epi32(first, _mm256_set1_epi32(3)));
    return _mm256_movemask_epi8(same) == -1;
}

// Reads the values of every point with one 32-byte load per lane and row along x, instead of a
// gather per point: the loads take the points in another order, but the sums below still take
// them in stencil order.
[[gnu::target("avx2,fma")]] inline void load_runs(const avx2::Stencils& s, const Complex* ex, const Complex* ey,
                                                  const Complex* ez, StencilValues (&values)[3]) {
    const Complex* const grids[3] = {ex, ey, ez};
    const __m256i first = load_epi32(s.x.offset[0]);
    for (int b = 0; b < 4; ++b) {
        const __m256i row = _mm256_add_epi32(first, load_epi32(s.y.offset[b]));
        for (int c = 0; c < 4; ++c) {
            alignas(32) std::int32_t start[lanes];
            _mm256_store_si256(reinterpret_cast<__m256i*>(start), _mm256_add_epi32(row, load_epi32(s.z.offset[c])));
            for (int g = 0; g < 3; ++g) {
                __m256 r[lanes];
                for (int l = 0; l < lanes; ++l) r[l] = _mm256_loadu_ps(reinterpret_cast<const float*>(grids[g] + start[l]));
                __m256 out[4];
                real_parts(r, out);
                for (int a = 0; a < 4; ++a) _mm256_store_ps(values[g].v[a][4 * b + c], out[a]);
            }
        }
    }
}

// The fetches of field_sums: from the values load_runs staged, or by a gather per point.
// Each gives the values widened to double precision, lanes 0-3 and 4-7.
struct StagedValues {
    StencilValues values[3];
    // Widened straight from memory, which spares the shuffle unit the transposes keep busy.
    [[gnu::target("avx2,fma")]] void operator()(int g, int a, int b, int c, __m256i, __m256d& lo, __m256d& hi) const {
        const float* v = values[g].v[a][4 * b + c];
        lo = _mm256_cvtps_pd(_mm_load_ps(v));
        hi = _mm256_cvtps_pd(_mm_load_ps(v + 4));
    }
};

struct GatheredValues {
    const Complex* grids[3];
    [[gnu::target("avx2,fma")]] void operator()(int g, int, int, int, __m256i idx, __m256d& lo, __m256d& hi) const {
        const __m256 v = gather_re(grids[g], idx);
        lo = low(v);
        hi = high(v);
    }
};

// The three double-precision field sums of eight lanes, two vectors of four per component:
// f[0], f[1] for x (lanes 0-3, 4-7), then y and z. fetch(g, a, b, c, idx) gives the real parts of
// grid g at the point (a, b, c), whose flat indices are idx, widened.
template <class Fetch>
[[gnu::target("avx2,fma")]] inline void field_sums(const avx2::Stencils& s, const Fetch& fetch, __m256d (&f)[6]) {
    for (auto& v : f) v = _mm256_setzero_pd();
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
                for (int g = 0; g < 3; ++g) {
                    __m256d v0, v1;
                    fetch(g, a, b, c, idx, v0, v1);
                    f[2 * g] = _mm256_fmadd_pd(w0, v0, f[2 * g]);
                    f[2 * g + 1] = _mm256_fmadd_pd(w1, v1, f[2 * g + 1]);
                }
            }
        }
    }
}

}  // namespace

bool can_interpolate_avx2(const Tables& pme) { return avx2::usable(pme); }

[[gnu::target("avx2,fma")]] std::uint64_t interpolate_avx2(const Tables& pme, std::span<const Vec3> posits,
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
        __m256d f[6];
        if (runs_along_x(s)) {
            StagedValues staged;
            load_runs(s, ex, ey, ez, staged.values);
            field_sums(s, staged, f);
        } else {
            field_sums(s, GatheredValues{{ex, ey, ez}}, f);
        }
        const __m256 charges = _mm256_load_ps(qs);
        const __m256d q0 = low(charges);
        const __m256d q1 = high(charges);
        alignas(32) float fx[lanes], fy[lanes], fz[lanes];
        _mm_store_ps(fx, _mm256_cvtpd_ps(_mm256_mul_pd(q0, f[0])));
        _mm_store_ps(fx + 4, _mm256_cvtpd_ps(_mm256_mul_pd(q1, f[1])));
        _mm_store_ps(fy, _mm256_cvtpd_ps(_mm256_mul_pd(q0, f[2])));
        _mm_store_ps(fy + 4, _mm256_cvtpd_ps(_mm256_mul_pd(q1, f[3])));
        _mm_store_ps(fz, _mm256_cvtpd_ps(_mm256_mul_pd(q0, f[4])));
        _mm_store_ps(fz + 4, _mm256_cvtpd_ps(_mm256_mul_pd(q1, f[5])));
        for (int l = 0; l < lanes; ++l) out[atoms[l]] = Vec3{fx[l], fy[l], fz[l]};
    }
    return i;
}

}  // namespace kavle
