#include "spreading_avx2.hpp"

#include <immintrin.h>

#include "spread_atom.hpp"
#include "stencil_avx2.hpp"

namespace kavle {
namespace {

using avx2::lanes;

// Lane l of an atom's stencils as one atom: its charge added onto the points in [lo, hi) of the
// flat index's z part. Every coordinate is distinct, so each point takes one addition and the
// points may go in any order; rows along x go four points at a time.
[[gnu::target("avx2,fma")]] void spread_lane(const avx2::Stencils& s, int l, float c, std::int64_t lo,
                                             std::int64_t hi, Complex* rho) {
    const __m128 wx = _mm_setr_ps(s.x.w[0][l], s.x.w[1][l], s.x.w[2][l], s.x.w[3][l]);
    const __m128 charge = _mm_set1_ps(c);
    __m128 sc[4];  // [b]: (wx[a] * wy[b]) * c for the four a
    for (int b = 0; b < 4; ++b) sc[b] = _mm_mul_ps(_mm_mul_ps(wx, _mm_set1_ps(s.y.w[b][l])), charge);
    const std::int32_t x0 = s.x.offset[0][l];
    const bool run = s.x.offset[1][l] == x0 + 1 && s.x.offset[2][l] == x0 + 2 && s.x.offset[3][l] == x0 + 3;
    const __m128 zero = _mm_setzero_ps();
    for (int d = 0; d < 4; ++d) {
        const std::int32_t z = s.z.offset[d][l];
        if (z < lo || z >= hi) continue;
        const __m128 wz = _mm_set1_ps(s.z.w[d][l]);
        for (int b = 0; b < 4; ++b) {
            const __m128 add = _mm_mul_ps(wz, sc[b]);
            Complex* line = rho + (s.y.offset[b][l] + z);
            if (run) {
                // Four complex values; only the real parts change.
                float* r = reinterpret_cast<float*>(line + x0);
                const __m256 old = _mm256_loadu_ps(r);
                const __m256 adds = _mm256_set_m128(_mm_unpackhi_ps(add, zero), _mm_unpacklo_ps(add, zero));
                _mm256_storeu_ps(r, _mm256_blend_ps(old, _mm256_add_ps(old, adds), 0x55));
            } else {
                alignas(16) float a4[4];
                _mm_store_ps(a4, add);
                for (int a = 0; a < 4; ++a) {
                    Complex& p = line[s.x.offset[a][l]];
                    p.re = p.re + a4[a];
                }
            }
        }
    }
}

}  // namespace

bool can_spread_avx2(const Tables& pme) { return avx2::usable(pme); }

[[gnu::target("avx2,fma")]] void spread_avx2(const Tables& pme, std::span<const Vec3> posits,
                                             std::span<const float> q, std::span<const std::uint32_t> atoms,
                                             std::uint64_t z_begin, std::uint64_t z_end, std::span<Complex> rho) {
    const auto keep = [&](std::uint64_t z) { return z >= z_begin && z < z_end; };
    const std::uint64_t nxy = pme.nx * pme.ny;
    const auto lo = static_cast<std::int64_t>(z_begin * nxy);
    const auto hi = static_cast<std::int64_t>(z_end * nxy);
    std::size_t i = 0;
    for (; i + lanes <= atoms.size(); i += lanes) {
        std::uint64_t group[lanes];
        for (int l = 0; l < lanes; ++l) group[l] = atoms[i + l];
        avx2::Stencils s;
        if (avx2::atom_stencils(pme, posits.data(), group, s)) {
            for (int l = 0; l < lanes; ++l) spread_lane(s, l, q[group[l]], lo, hi, rho.data());
        } else {
            for (int l = 0; l < lanes; ++l)
                spread_atom_in_grid(pme, atom_stencil(pme, posits[group[l]]), q[group[l]], rho, keep);
        }
    }
    for (; i < atoms.size(); ++i) spread_atom_in_grid(pme, atom_stencil(pme, posits[atoms[i]]), q[atoms[i]], rho, keep);
}

}  // namespace kavle
