#include "subnormal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

namespace {

using namespace kavle::subnormal;

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Floats spread over every binade, subnormals and signed zeros included.
float any_float(std::mt19937& gen) {
    std::uniform_int_distribution<std::uint32_t> mantissa(0, 0x7fffff);
    std::uniform_int_distribution<std::uint32_t> exponent(0, 254);
    std::uniform_int_distribution<int> pick(0, 15);
    const std::uint32_t sign = pick(gen) < 8 ? 0u : 0x80000000u;
    std::uint32_t e = exponent(gen);
    // A quarter of the values are subnormal and a few are zero, where the hand rounding works.
    if (pick(gen) < 4) e = 0;
    const std::uint32_t m = pick(gen) == 0 ? 0 : mantissa(gen);
    return std::bit_cast<float>(sign | (e << 23) | m);
}

// The hand-rounded operations must give the bits of the float operations themselves, for every
// finite operand, whether the result is normal, subnormal, zero, infinite or NaN.
TEST(Subnormal, ProductsAndQuotientsMatchFloatOperations) {
    std::mt19937 gen(20261216);
    for (int i = 0; i < 2000000; ++i) {
        const volatile float a = any_float(gen);
        const volatile float b = any_float(gen);
        const float product = a * b;
        const float quotient = a / b;
        const float got_product = narrow(mul(widen(a), widen(b)));
        const float got_quotient = narrow(div(widen(a), widen(b)));
        ASSERT_EQ(bits(got_product), bits(product)) << a << " * " << b;
        ASSERT_EQ(bits(got_quotient), bits(quotient)) << a << " / " << b;
    }
}

TEST(Subnormal, WidenAndNarrowKeepEveryFloat) {
    std::mt19937 gen(7);
    for (int i = 0; i < 1000000; ++i) {
        const float v = any_float(gen);
        const double w = widen(v);
        ASSERT_EQ(w, static_cast<double>(v));
        ASSERT_EQ(std::signbit(w), std::signbit(v));
        ASSERT_EQ(bits(narrow(w)), bits(v));
    }
    // The boundaries of the subnormal range.
    for (const float v : {0x1p-149f, -0x1p-149f, 0x1p-126f, std::nextafter(0x1p-126f, 0.0f), 0.0f, -0.0f}) {
        EXPECT_EQ(bits(narrow(widen(v))), bits(v)) << v;
    }
}

// Halfway cases in the subnormal range round to even, as the float operations do.
TEST(Subnormal, TiesRoundToEven) {
    EXPECT_EQ(narrow(round_to_float(0x1p-150)), 0.0f);                 // half the smallest: to 0
    EXPECT_EQ(narrow(round_to_float(0x3p-150)), 0x2p-149f);            // 1.5 quanta: to 2
    EXPECT_EQ(narrow(round_to_float(0x5p-150)), 0x2p-149f);            // 2.5 quanta: to 2
    EXPECT_EQ(narrow(round_to_float(0x1.0000000000001p-150)), 0x1p-149f);  // just above half: up
    EXPECT_TRUE(std::signbit(narrow(round_to_float(-0x1p-151))));     // a tiny negative: -0
}

}  // namespace
