#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace kavle {

// Flat index of cell (ix, iy, iz): x varies fastest.
inline std::uint64_t grid_index(std::uint64_t ix, std::uint64_t iy, std::uint64_t iz,
                                std::uint64_t nx, std::uint64_t ny) {
    return ix + nx * (iy + ny * iz);
}

// Floored remainder of a signed grid coordinate into 0..n-1 (n >= 4, so positive as a signed value).
inline std::uint64_t wrap_index(std::int64_t i, std::uint64_t n) {
    const auto sn = static_cast<std::int64_t>(n);
    // Stencil coordinates lie at most a few points outside the grid: skip the slow division then.
    if (i >= 0 && i < sn) return static_cast<std::uint64_t>(i);
    if (i < 0 && i >= -sn) return static_cast<std::uint64_t>(i + sn);
    if (i >= sn && i - sn < sn) return static_cast<std::uint64_t>(i - sn);
    const std::int64_t r = i % sn;
    return static_cast<std::uint64_t>(r < 0 ? r + sn : r);
}

// The four order-4 B-spline weights of fractional part t.
inline std::array<float, 4> bspline_weights(float t) {
    const float t2 = t * t;
    // The fused multiply-add with a zero addend that the weights are written with: one rounding
    // of t2 * t, the value of the plain product.
    const float t3 = std::fmaf(t2, t, 0.0f);
    const float a = 1.0f - t;
    const float aa = a * a;
    const float aaa = aa * a;
    const float w0 = aaa / 6.0f;
    const float t3x3 = 3.0f * t3;
    const float t2x6 = 6.0f * t2;
    const float n1 = t3x3 - t2x6;
    const float w1 = (n1 + 4.0f) / 6.0f;
    const float tx3 = 3.0f * t;
    const float t2x3 = 3.0f * t2;
    const float inner = t2x3 - t3x3;
    const float n2 = tx3 + inner;
    const float w2 = (n2 + 1.0f) / 6.0f;
    const float w3 = t3 / 6.0f;
    return {w0, w1, w2, w3};
}

// The float-to-integer conversion of the base index: NaN gives 0, out-of-range values saturate.
inline std::int64_t saturating_base(float f) {
    if (std::isnan(f)) return 0;
    // Every float above 2^63 - 2^39, the largest float below 2^63, is at least 2^63.
    if (f >= 0x1p63f) return INT64_MAX;
    if (f < -0x1p63f) return INT64_MIN;
    return static_cast<std::int64_t>(f);
}

struct AxisStencil {
    std::int64_t base = 0;          // the grid coordinate of weight 1; weight d sits at base - 1 + d
    float t = 0.0f;                 // fractional part of the scaled coordinate
    std::array<float, 4> w{};       // weights of base - 1, base, base + 1, base + 2
};

// The scaled coordinate of position component p along an axis of length l and n grid points.
inline float scaled_coordinate(float p, float l, std::uint64_t n) {
    const float nf = static_cast<float>(n);
    const float frac = p / l;
    return frac * nf;
}

// The base coordinate of p's stencil, as axis_stencil forms it.
inline std::int64_t axis_base(float p, float l, std::uint64_t n) {
    return saturating_base(std::floor(scaled_coordinate(p, l, n)));
}

// The stencil of one position component p along an axis of length l and n grid points.
inline AxisStencil axis_stencil(float p, float l, std::uint64_t n) {
    const float u = scaled_coordinate(p, l, n);
    const float f = std::floor(u);
    AxisStencil s;
    s.base = saturating_base(f);
    s.t = u - f;
    s.w = bspline_weights(s.t);
    return s;
}

// The four wrapped coordinates base - 1 .. base + 2, formed with two's-complement wrap-around.
inline std::array<std::uint64_t, 4> stencil_points(std::int64_t base, std::uint64_t n) {
    std::array<std::uint64_t, 4> out{};
    for (int d = 0; d < 4; ++d) {
        const auto c = static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                                 static_cast<std::uint64_t>(d - 1));
        out[d] = wrap_index(c, n);
    }
    return out;
}

}  // namespace kavle
