/*
 * Checks the engine's per-axis B-spline stencil against the reference helpers, bit for bit.
 * kavle::axis_stencil turns a position p, a box length l and a grid size n into a base index, a
 * fraction t and four weights. stencil_points then wraps base - 1 through base + 2 onto 0 .. n -
 * 1. Fixed edge cases pin NaN, infinite, zero-length and saturating inputs, while random and
 * exhaustive sweeps pin the rounding of u and of the weights. Smaller tests cover
 * Vec3::from_slice, wrap_index and the x-fastest grid_index.
 */
#include "stencil.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <variant>

#include "reference.hpp"
#include "vec3.hpp"

namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Only the base and n decide the four points. The weights and t play no part, so the point checks
// hold even when t is NaN.
std::array<std::uint64_t, 4> points(const kavle::AxisStencil& s, std::uint64_t n) {
    return kavle::stencil_points(s.base, n);
}

TEST(Vec3, FromSliceNeedsThreeValues) {
    const float two[] = {1.0f, 2.0f};
    const auto r = kavle::Vec3::from_slice(two);
    ASSERT_TRUE(std::holds_alternative<kavle::BufError>(r));
    std::ostringstream text;
    text << std::get<kavle::BufError>(r);
    EXPECT_EQ(text.str(), "BufError");
}

TEST(Vec3, FromSliceTakesTheFirstThreeUnchanged) {
    const float four[] = {1.0f, 2.0f, 3.0f, 4.0f};
    const auto v = std::get<kavle::Vec3>(kavle::Vec3::from_slice(four));
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(v.y, 2.0f);
    EXPECT_EQ(v.z, 3.0f);

    // Non-finite values and negative zero must pass through with their exact bit patterns, so the
    // checks compare bits rather than values.
    const float odd[] = {-inf, std::bit_cast<float>(0x7fc01234u), -0.0f};
    const auto w = std::get<kavle::Vec3>(kavle::Vec3::from_slice(odd));
    EXPECT_EQ(ref::bits(w.x), ref::bits(-inf));
    EXPECT_EQ(ref::bits(w.y), 0x7fc01234u);
    EXPECT_EQ(ref::bits(w.z), ref::bits(-0.0f));
}

// One fixed stencil case: expected base, fractional part and weights (NaN compared as NaN).
struct StencilCase {
    const char* name;
    float p, l;
    std::uint64_t n;
    std::int64_t base;
    float t;
    std::array<float, 4> w;
    std::array<std::uint64_t, 4> points;
};

void expect_same_float(float expected, float got, const char* what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << what << " = " << got;
    } else {
        EXPECT_EQ(ref::bits(expected), ref::bits(got)) << what << ": expected " << expected << " got " << got;
    }
}

class StencilCases : public ::testing::TestWithParam<StencilCase> {};

TEST_P(StencilCases, BaseWeightsAndPoints) {
    const StencilCase& c = GetParam();
    const kavle::AxisStencil s = kavle::axis_stencil(c.p, c.l, c.n);
    EXPECT_EQ(s.base, c.base);
    expect_same_float(c.t, s.t, "t");
    for (int d = 0; d < 4; ++d) expect_same_float(c.w[d], s.w[d], "w");
    EXPECT_EQ(points(s, c.n), c.points);
}

// The weights at t = 0 are 1/6, 4/6, 1/6, 0. At t = 0.5 the first is 0.125 / 6 = 1/48 and the
// second is (0.375 - 1.5 + 4) / 6 = 23/48, and the pair is symmetric.
const std::array<float, 4> on_point = {1.0f / 6.0f, 4.0f / 6.0f, 1.0f / 6.0f, 0.0f};
const std::array<float, 4> half = {1.0f / 48.0f, 23.0f / 48.0f, 23.0f / 48.0f, 1.0f / 48.0f};
const std::array<float, 4> nans = {nan, nan, nan, nan};

// Each case is traced through the stencil. For tiny_negative, u = -1e-10 / 10 * 32 is just below
// 0, so the base is -1 and t = 1 - 3.2e-10 rounds to 1.0f; the points -2 .. 1 wrap to 30, 31, 0,
// 1. For at_box_length, u = 10 and the base is 10, which wraps like base 0. A NaN u gives base 0.
// base - 1 + d wraps around in 64 bits: with the base at i64_min and n = 8, i64_min - 1 becomes
// i64_max and reduces to 7.
INSTANTIATE_TEST_SUITE_P(
    Edges, StencilCases,
    ::testing::Values(
        StencilCase{"zero", 0.0f, 3.0f, 10, 0, 0.0f, on_point, {9, 0, 1, 2}},
        StencilCase{"at_box_length", 3.7f, 3.7f, 10, 10, 0.0f, on_point, {9, 0, 1, 2}},
        StencilCase{"half_spacing", 0.5f, 4.0f, 4, 0, 0.5f, half, {3, 0, 1, 2}},
        StencilCase{"tiny_negative", -1e-10f, 10.0f, 32, -1, 1.0f, {0.0f, 1.0f / 6.0f, 4.0f / 6.0f, 1.0f / 6.0f},
                    {30, 31, 0, 1}},
        StencilCase{"minus_half", -0.5f, 8.0f, 8, -1, 0.5f, half, {6, 7, 0, 1}},
        StencilCase{"nan_position", nan, 1.0f, 16, 0, nan, nans, {15, 0, 1, 2}},
        StencilCase{"zero_over_zero", 0.0f, 0.0f, 16, 0, nan, nans, {15, 0, 1, 2}},
        StencilCase{"infinite_position", inf, 1.0f, 16, i64_max, nan, nans, {14, 15, 0, 1}},
        StencilCase{"zero_length", 1.0f, 0.0f, 5, i64_max, nan, nans, {1, 2, 2, 3}},
        StencilCase{"minus_infinity", -inf, 1.0f, 8, i64_min, nan, nans, {7, 0, 1, 2}},
        // |u| >= 2^63 saturates: 2^63-2, 2^63-1, -2^63, -2^63+1 reduce to 1, 2, 2, 3 for n = 5.
        StencilCase{"saturated_n5", 1e19f, 1.0f, 5, i64_max, 0.0f, on_point, {1, 2, 2, 3}},
        StencilCase{"saturated_n8", 1e19f, 1.0f, 8, i64_max, 0.0f, on_point, {6, 7, 0, 1}},
        StencilCase{"saturated_low_n5", -1e19f, 1.0f, 5, i64_min, 0.0f, on_point, {2, 2, 3, 4}},
        StencilCase{"whole_axis_n4", 2.0f, 4.0f, 4, 2, 0.0f, on_point, {1, 2, 3, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stencil, SaturationThreshold) {
    // The largest float below 2^63 converts exactly; 2^63 itself saturates.
    // With p / l * n = p the scaled coordinate is the position itself.
    // volatile keeps the compiler from folding the conversions, which hid a wrong threshold.
    const volatile float two63 = 9223372036854775808.0f;
    // Floats just below 2^63 are spaced 2^39 apart, so this value is 2^63 - 2^39 =
    // 9223371487098961920. That is the largest base reachable without saturation.
    const float below = std::nextafter(float{two63}, 0.0f);
    EXPECT_EQ(kavle::axis_stencil(below, 4.0f, 4).base, 9223371487098961920);
    EXPECT_EQ(kavle::axis_stencil(two63, 4.0f, 4).base, i64_max);
    // -2^63 is exactly i64_min, so this case alone cannot show saturation; the next line's value,
    // one float further out, must saturate too.
    EXPECT_EQ(kavle::axis_stencil(-two63, 4.0f, 4).base, i64_min);
    EXPECT_EQ(kavle::axis_stencil(std::nextafter(-float{two63}, -inf), 4.0f, 4).base, i64_min);
}

// u is (p / l) * n, rounded after each operation; other groupings differ in the last bits.
TEST(Stencil, RandomPositionsFollowTheFixedOperations) {
    std::mt19937 gen(12345);
    std::uniform_real_distribution<float> pos(-30.0f, 30.0f);
    std::uniform_real_distribution<float> len(0.5f, 20.0f);
    const std::uint64_t sizes[] = {4, 5, 7, 16, 33, 64, 100, 1000, 4097};
    // Counts the samples where (p * n) / l rounds differently from (p / l) * n.
    int other_grouping_differs = 0;
    for (int i = 0; i < 20000; ++i) {
        const float p = pos(gen), l = len(gen);
        // Cycles through the grid sizes so that each size gets about 20000 / 9 samples.
        const std::uint64_t n = sizes[i % std::size(sizes)];
        const ref::Stencil e = ref::stencil(p, l, n);
        const kavle::AxisStencil s = kavle::axis_stencil(p, l, n);
        ASSERT_EQ(s.base, e.base) << "p=" << p << " l=" << l << " n=" << n;
        ASSERT_EQ(ref::bits(s.t), ref::bits(e.t)) << "p=" << p << " l=" << l << " n=" << n;
        for (int d = 0; d < 4; ++d) {
            ASSERT_EQ(ref::bits(s.w[d]), ref::bits(e.w[d])) << "p=" << p << " l=" << l << " n=" << n << " d=" << d;
        }
        const std::array<std::uint64_t, 4> expected_points = {
            ref::point(e.base, 0, n), ref::point(e.base, 1, n), ref::point(e.base, 2, n), ref::point(e.base, 3, n)};
        ASSERT_EQ(points(s, n), expected_points);
        const float nf = static_cast<float>(n);
        const float pn = p * nf;
        if (pn / l != (p / l) * nf) ++other_grouping_differs;
    }
    // The sample must be able to tell the groupings apart, or the check above proves nothing.
    EXPECT_GT(other_grouping_differs, 100);
}

// The loop visits 0x3f800000 / 0x100 = 4161536 bit patterns, covering subnormals, zero and every
// binade below 1.
TEST(Stencil, WeightsOfEveryFractionFollowTheFixedOperations) {
    // Every float in [0, 1) with a zero low byte, plus 1 itself.
    for (std::uint32_t b = 0; b < 0x3f800000u; b += 0x100u) {
        const float t = std::bit_cast<float>(b);
        const std::array<float, 4> e = ref::weights(t);
        const std::array<float, 4> w = kavle::bspline_weights(t);
        for (int d = 0; d < 4; ++d) ASSERT_EQ(ref::bits(w[d]), ref::bits(e[d])) << "t=" << t << " d=" << d;
    }
    const std::array<float, 4> one = kavle::bspline_weights(1.0f);
    // At t = 1 the weights are those of t = 0 shifted up one slot, which is what tiny_negative
    // relies on.
    EXPECT_EQ(one, (std::array<float, 4>{0.0f, 1.0f / 6.0f, 4.0f / 6.0f, 1.0f / 6.0f}));
}

// The remainder always lands in 0 .. n - 1, even for negative i: -5 mod 4 is 3 and -7 mod 1000003
// is 999996. At the int64 extremes the result is exact with no overflow.
TEST(WrapIndex, FlooredRemainder) {
    struct Case {
        std::int64_t i;
        std::uint64_t n, expected;
    };
    const Case cases[] = {
        {0, 4, 0},          {3, 4, 3},           {4, 4, 0},           {-1, 4, 3},
        {-4, 4, 0},         {-5, 4, 3},          {-1, 32, 31},        {-2, 32, 30},
        {i64_max, 5, 2},    {i64_min, 5, 2},     {i64_min + 1, 5, 3}, {i64_max - 1, 5, 1},
        {i64_min, 8, 0},    {i64_max, 8, 7},     {-7, 1000003, 999996}};
    for (const Case& c : cases) {
        EXPECT_EQ(kavle::wrap_index(c.i, c.n), c.expected) << "i=" << c.i << " n=" << c.n;
        EXPECT_EQ(ref::wrap(c.i, c.n), c.expected);
    }
}

TEST(GridIndex, XFastestZSlowest) {
    // The index is x + nx * (y + ny * z): 1 + 4 * (3 + 5 * 2) = 53.
    EXPECT_EQ(kavle::grid_index(1, 3, 2, 4, 5), 53u);
    EXPECT_EQ(kavle::grid_index(3, 4, 5, 4, 5), 119u);
    EXPECT_EQ(kavle::grid_index(0, 1, 0, 4, 5), 4u);
    EXPECT_EQ(kavle::grid_index(0, 0, 1, 4, 5), 20u);
}

}  // namespace
