/*
 * Spreads atom charges onto a grid, computes per-index field elements and an energy sum from a
 * charge grid, and interpolates forces back onto the atoms. stencil turns one coordinate into a
 * base index and four cubic B-spline weights. spread and interpolate walk the same 4x4x4 block of
 * points around each atom, and point and wrap fold those indices periodically into the layout ix +
 * nx * (iy + ny * iz). reciprocal_pass builds its wave-vector and modulus tables from a Box and
 * writes three field grids of the charge grid's length. Calls share no state, and Box carries
 * every size.
 */
#pragma once

// Independent step-by-step evaluations of the engine's fixed floating-point operations, one
// rounded operation per line, used to check the engine's results bit for bit. Kept apart from the
// engine's own headers on purpose: a slip in one of them must not be copied into the other. The
// build never contracts a multiply and an add, so every named temporary is one rounding.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "grid.hpp"
#include "vec3.hpp"

namespace ref {

// Comparisons go by bit pattern, so signed zeros and NaN payloads must match too.
inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }
inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// base is the floored scaled coordinate and t its fraction; w holds the weights of points base - 1
// through base + 2.
struct Stencil {
    std::int64_t base;
    float t;
    std::array<float, 4> w;
};

// For t = 0 the weights are 1/6, 4/6, 1/6 and 0; for t = 0.5 they are 1/48, 23/48, 23/48 and 1/48,
// each rounded by exactly this chain of steps.
inline std::array<float, 4> weights(float t) {
    const float t2 = t * t;
    const float t3 = std::fmaf(t2, t, 0.0f);
    const float a = 1.0f - t;
    const float a2 = a * a;
    const float a3 = a2 * a;
    const float w0 = a3 / 6.0f;
    const float p1 = 3.0f * t3;
    const float p2 = 6.0f * t2;
    const float d1 = p1 - p2;
    const float s1 = d1 + 4.0f;
    const float w1 = s1 / 6.0f;
    const float p3 = 3.0f * t;
    const float p4 = 3.0f * t2;
    const float p5 = 3.0f * t3;
    const float d2 = p4 - p5;
    const float s2 = p3 + d2;
    const float s3 = s2 + 1.0f;
    const float w2 = s3 / 6.0f;
    const float w3 = t3 / 6.0f;
    return {w0, w1, w2, w3};
}

// NaN gives 0 and values outside [-2^63, 2^63) saturate to the int64 limits, so the cast only sees
// values it can represent; f is already floored, so truncation keeps it.
inline std::int64_t to_base(float f) {
    if (f != f) return 0;
    if (f >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (f < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

// Example: p = 0.7, l = 2, n = 8 gives u about 2.8, base 2 and t about 0.8, so the points are 1 to
// 4. An infinite u gives t = inf - inf = NaN and a saturated base.
inline Stencil stencil(float p, float l, std::uint64_t n) {
    const float nf = static_cast<float>(n);
    const float q = p / l;
    const float u = q * nf;
    const float f = std::floor(u);
    const float t = u - f;
    return {to_base(f), t, weights(t)};
}

// Floored remainder, computed in 128-bit arithmetic so that it cannot overflow.
inline std::uint64_t wrap(std::int64_t i, std::uint64_t n) {
    const __int128 sn = static_cast<__int128>(n);
    __int128 r = static_cast<__int128>(i) % sn;
    // % truncates toward zero, so a negative remainder is moved up by n: i = -3, n = 8 gives -3,
    // then 5.
    if (r < 0) r += sn;
    return static_cast<std::uint64_t>(r);
}

// Coordinate base - 1 + d in two's-complement arithmetic, then wrapped.
inline std::uint64_t point(std::int64_t base, int d, std::uint64_t n) {
    // Unsigned addition wraps modulo 2^64 instead of overflowing, so base = INT64_MAX with d = 3
    // comes back as a negative int64 and is wrapped from there.
    const std::uint64_t c = static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d) - 1u;
    return wrap(static_cast<std::int64_t>(c), n);
}

// Index j stands for j up to n / 2 and for j - n above it; for n = 8 the factors are 0, 1, 2, 3,
// 4, -3, -2, -1.
inline std::vector<float> wave_vectors(std::uint64_t n, float l) {
    std::vector<float> k(n);
    const float v = 6.2831855f / l;
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::int64_t s = j > n / 2 ? static_cast<std::int64_t>(j) - static_cast<std::int64_t>(n)
                                         : static_cast<std::int64_t>(j);
        const float sf = static_cast<float>(s);
        k[j] = sf * v;
    }
    return k;
}

// m is the distance of j from index 0 either way round; the entry is (sin(theta) / theta)^8 by
// three squarings, and m = 0 is set to 1 where the quotient would be 0 / 0.
inline std::vector<float> moduli(std::uint64_t n) {
    std::vector<float> b(n);
    const float nf = static_cast<float>(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t m = j < n - j ? j : n - j;
        if (m == 0) {
            b[j] = 1.0f;
            continue;
        }
        const float mf = static_cast<float>(m);
        const float mp = mf * 3.1415927f;
        const float theta = mp / nf;
        const float sn = std::sin(theta);
        const float s = sn / theta;
        const float s2 = s * s;
        const float s4 = s2 * s2;
        b[j] = s4 * s4;
    }
    return b;
}

struct Box {
    std::uint64_t nx, ny, nz;
    float lx, ly, lz;
    float alpha;

    std::uint64_t cells() const { return nx * ny * nz; }
    // Taken as (ly * lx) * lz; another order can round to a different float and shift every field
    // element.
    float volume() const {
        const float a = ly * lx;
        return a * lz;
    }
};

// The charge grid of atoms spread with their B-spline weights, real parts only.
inline void spread(const Box& box, const std::vector<kavle::Vec3>& posits, const std::vector<float>& q,
                   kavle::Complex* rho) {
    // Adds to the real parts already in rho and leaves the imaginary parts alone, so rho must
    // start zeroed and hold cells() elements; the additions run atom by atom in a, b, d order,
    // which fixes the float sums.
    for (std::size_t i = 0; i < posits.size(); ++i) {
        const Stencil sx = stencil(posits[i].x, box.lx, box.nx);
        const Stencil sy = stencil(posits[i].y, box.ly, box.ny);
        const Stencil sz = stencil(posits[i].z, box.lz, box.nz);
        const float c = q[i];
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) {
                const float wxy = sx.w[a] * sy.w[b];
                const float s = wxy * c;
                for (int d = 0; d < 4; ++d) {
                    const std::uint64_t k = point(sx.base, a, box.nx) +
                                            box.nx * (point(sy.base, b, box.ny) + box.ny * point(sz.base, d, box.nz));
                    const float add = sz.w[d] * s;
                    rho[k].re = rho[k].re + add;
                }
            }
        }
    }
}

// Writes the field elements of every index and returns the energy terms' plain sequential sum.
inline double reciprocal_pass(const Box& box, const kavle::Complex* rho, kavle::Complex* ex, kavle::Complex* ey,
                              kavle::Complex* ez) {
    const std::vector<float> kx = wave_vectors(box.nx, box.lx);
    const std::vector<float> ky = wave_vectors(box.ny, box.ly);
    const std::vector<float> kz = wave_vectors(box.nz, box.lz);
    const std::vector<float> bx = moduli(box.nx);
    const std::vector<float> by = moduli(box.ny);
    const std::vector<float> bz = moduli(box.nz);
    // d is -4 * alpha^2; with alpha = 0 it is -0, so arg is -inf for every nonzero g2 and e is 0.
    const float c = 12.566371f / box.volume();
    const float a4 = -4.0f * box.alpha;
    const float d = a4 * box.alpha;
    // Starting at -0.0, the first term added comes back exactly, even +0.0, and an empty grid sums
    // to -0.0.
    double sum = -0.0;
    for (std::uint64_t k = 0; k < box.cells(); ++k) {
        const std::uint64_t ix = k % box.nx;
        const std::uint64_t iy = (k / box.nx) % box.ny;
        const std::uint64_t iz = k / (box.nx * box.ny);
        const float gx = kx[ix], gy = ky[iy], gz = kz[iz];
        const float gz2 = gz * gz;
        const float inner = std::fmaf(gy, gy, gz2);
        const float g2 = std::fmaf(gx, gx, inner);
        // The zero wave vector adds +0.0 and skips the 0 / 0 that bm * g2 = 0 would give below.
        if (g2 == 0.0f) {
            ex[k] = ey[k] = ez[k] = kavle::Complex{0.0f, 0.0f};
            sum += 0.0;
            continue;
        }
        const float bxy = bx[ix] * by[iy];
        const float bm = bxy * bz[iz];
        const float arg = g2 / d;
        const float e = std::exp(arg);
        const float ec = e * c;
        const float bg = bm * g2;
        const float g = ec / bg;
        const float pr = g * rho[k].re;
        const float pi = g * rho[k].im;
        const float comp[3] = {gx, gy, gz};
        kavle::Complex* out[3] = {&ex[k], &ey[k], &ez[k]};
        for (int j = 0; j < 3; ++j) {
            // The full complex product of (pr, pi) with (0, -comp): keeping the zero products
            // means an infinite pr turns re into NaN and an infinite pi turns im into NaN.
            const float z1 = 0.0f * pr;
            const float m1 = comp[j] * pi;
            const float z2 = 0.0f * pi;
            const float m2 = comp[j] * pr;
            const float re = z1 + m1;
            const float im = z2 - m2;
            *out[j] = kavle::Complex{re, im};
        }
        // A product of two floats is exact in double, so the term rounds only at the sum; halving
        // is exact unless the result is subnormal.
        const double term = (static_cast<double>(pr) * static_cast<double>(rho[k].re) +
                             static_cast<double>(pi) * static_cast<double>(rho[k].im)) *
                            0.5;
        sum += term;
    }
    return sum;
}

// Force on every atom: its charge times the field interpolated from the real parts of the grids.
inline std::vector<kavle::Vec3> interpolate(const Box& box, const std::vector<kavle::Vec3>& posits,
                                            const std::vector<float>& q, const kavle::Complex* ex,
                                            const kavle::Complex* ey, const kavle::Complex* ez) {
    // Reads only the real parts, using spread's stencils; each weight wz * (wy * wx) is widened
    // exactly to double and accumulated by fma in a, b, d order.
    std::vector<kavle::Vec3> out;
    for (std::size_t i = 0; i < posits.size(); ++i) {
        const Stencil sx = stencil(posits[i].x, box.lx, box.nx);
        const Stencil sy = stencil(posits[i].y, box.ly, box.ny);
        const Stencil sz = stencil(posits[i].z, box.lz, box.nz);
        double fx = 0.0, fy = 0.0, fz = 0.0;
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) {
                for (int d = 0; d < 4; ++d) {
                    const std::uint64_t k = point(sx.base, a, box.nx) +
                                            box.nx * (point(sy.base, b, box.ny) + box.ny * point(sz.base, d, box.nz));
                    const float wyx = sy.w[b] * sx.w[a];
                    const float wf = sz.w[d] * wyx;
                    const double w = wf;
                    fx = std::fma(w, static_cast<double>(ex[k].re), fx);
                    fy = std::fma(w, static_cast<double>(ey[k].re), fy);
                    fz = std::fma(w, static_cast<double>(ez[k].re), fz);
                }
            }
        }
        const double c = q[i];
        // c * fx rounds once in double and again on conversion to float.
        out.push_back(kavle::Vec3{static_cast<float>(c * fx), static_cast<float>(c * fy), static_cast<float>(c * fz)});
    }
    return out;
}

}  // namespace ref
