/*
 * Checks kavle::force_coulomb_short_range, which returns a force vector and an energy for one
 * pair, against expected(), a separate chain of single-precision roundings. Random pairs and edge
 * cases are compared bit for bit, with NaN matched only as NaN. A parametrized test checks the
 * force against a finite difference of the function's own energies. Other cases cover the cut-off
 * boundary, NaN and infinite arguments, zero and negative screening, unnormalised directions and
 * underflowing terms.
 */
#include "short_range.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>

#include "reference.hpp"

namespace {

using kavle::Vec3;

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// 1/sqrt(pi) with every step in single precision: one unit in the last place below the float
// nearest to 1/sqrt(pi).
const float K = 0.56418955f;

struct Pair {
    Vec3 force;
    float energy;
};

// The force is dir * (qq * (2 alpha e^{-(alpha r)^2} K / r + erfc(alpha r) / r^2)) and the energy
// qq erfc(alpha r) / r. inv_dist is used as given, and erfc is taken in double and rounded once.
// Only dist > cutoff returns zeros, so dist == cutoff and a NaN dist are computed.
Pair expected(const Vec3& dir, float dist, float inv_dist, float q_0, float q_1, float cutoff, float alpha) {
    if (dist > cutoff) return {{0.0f, 0.0f, 0.0f}, 0.0f};
    const float ar = dist * alpha;
    const float ec = static_cast<float>(std::erfc(static_cast<double>(ar)));
    const float qq = q_0 * q_1;
    const float minus_ar = -ar;
    const float eg = std::exp(minus_ar * ar);
    const float two_alpha = 2.0f * alpha;
    const float ta1 = two_alpha * eg;
    const float ta2 = ta1 * K;
    const float ta = ta2 * inv_dist;
    const float tb1 = inv_dist * ec;
    const float tb = tb1 * inv_dist;
    const float m = ta + tb;
    const float s = qq * m;
    const float e1 = qq * inv_dist;
    return {{dir.x * s, dir.y * s, dir.z * s}, e1 * ec};
}

// NaN is matched as a class, ignoring sign and payload; every other value, signed zero included,
// must match bit for bit.
void expect_same(float e, float got, const char* what) {
    if (std::isnan(e)) {
        EXPECT_TRUE(std::isnan(got)) << what << " = " << got;
    } else {
        EXPECT_EQ(ref::bits(got), ref::bits(e)) << what << ": expected " << e << " got " << got;
    }
}

void expect_pair(const Pair& e, const std::pair<Vec3, float>& got) {
    expect_same(e.force.x, got.first.x, "force.x");
    expect_same(e.force.y, got.first.y, "force.y");
    expect_same(e.force.z, got.first.z, "force.z");
    expect_same(e.energy, got.second, "energy");
}

// Both floats are positive, so bit patterns one apart are adjacent floats.
TEST(ShortRange, ConstantIsOneUlpBelowTheNearest) {
    EXPECT_EQ(ref::bits(K) + 1, ref::bits(static_cast<float>(1.0 / std::sqrt(M_PI))));
}

// dist and cutoff share a range, so roughly half the pairs lie beyond the cut-off and both
// branches are compared; the fixed seed gives every run the same pairs.
TEST(ShortRange, RandomPairsFollowTheFixedOperations) {
    std::mt19937 gen(2024);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_real_distribution<float> r(0.05f, 3.0f);
    for (int i = 0; i < 20000; ++i) {
        const Vec3 dir{u(gen), u(gen), u(gen)};
        const float dist = r(gen);
        const float inv_dist = 1.0f / dist;
        const float q_0 = u(gen), q_1 = u(gen);
        const float cutoff = r(gen);
        const float alpha = r(gen) * 2.0f;
        const auto got = kavle::force_coulomb_short_range(dir, dist, inv_dist, q_0, q_1, cutoff, alpha);
        const Pair e = expected(dir, dist, inv_dist, q_0, q_1, cutoff, alpha);
        ASSERT_EQ(ref::bits(got.first.x), ref::bits(e.force.x)) << i;
        ASSERT_EQ(ref::bits(got.first.y), ref::bits(e.force.y)) << i;
        ASSERT_EQ(ref::bits(got.first.z), ref::bits(e.force.z)) << i;
        ASSERT_EQ(ref::bits(got.second), ref::bits(e.energy)) << i;
    }
}

// Beyond the cut-off nothing else is looked at: four positive zeros whatever the rest is.
TEST(ShortRange, BeyondTheCutoff) {
    // Each case has dist 2.0 against cut-off 1.999, with NaN, infinite or negative values
    // elsewhere; a bit pattern of 0 is positive zero.
    const struct {
        Vec3 dir;
        float q_0, q_1, inv_dist, alpha;
    } cases[] = {{{1, 2, 3}, 1, 1, 1, 1}, {{nan, -inf, 0}, nan, nan, nan, inf}, {{-1, -1, -1}, -1, 1, -inf, -nan}};
    for (const auto& c : cases) {
        const auto got = kavle::force_coulomb_short_range(c.dir, 2.0f, c.inv_dist, c.q_0, c.q_1, 1.999f, c.alpha);
        EXPECT_EQ(ref::bits(got.first.x), 0u);
        EXPECT_EQ(ref::bits(got.first.y), 0u);
        EXPECT_EQ(ref::bits(got.first.z), 0u);
        EXPECT_EQ(ref::bits(got.second), 0u);
    }
}

// The cut-off test is strict, so a pair exactly at the cut-off gets its full result; like-signed
// charges make the energy positive.
TEST(ShortRange, AtTheCutoffIsComputed) {
    const Vec3 dir{0.3f, -0.4f, 0.5f};
    const auto got = kavle::force_coulomb_short_range(dir, 1.5f, 1.0f / 1.5f, 0.8f, 0.6f, 1.5f, 1.2f);
    expect_pair(expected(dir, 1.5f, 1.0f / 1.5f, 0.8f, 0.6f, 1.5f, 1.2f), got);
    EXPECT_GT(got.second, 0.0f);
}

TEST(ShortRange, NotANumberArguments) {
    const Vec3 dir{1.0f, 0.5f, 0.25f};
    // A NaN distance passes the cut-off test and spoils everything.
    const auto d = kavle::force_coulomb_short_range(dir, nan, 1.0f, 1.0f, 1.0f, 2.0f, 1.0f);
    EXPECT_TRUE(std::isnan(d.first.x) && std::isnan(d.first.y) && std::isnan(d.first.z) && std::isnan(d.second));
    // A NaN cut-off never cuts off.
    const auto c = kavle::force_coulomb_short_range(dir, 50.0f, 0.02f, 1.0f, 1.0f, nan, 0.01f);
    const auto i = kavle::force_coulomb_short_range(dir, 50.0f, 0.02f, 1.0f, 1.0f, inf, 0.01f);
    // The run with an infinite cut-off supplies the expected values for the NaN one.
    expect_pair({i.first, i.second}, c);
    EXPECT_GT(c.second, 0.0f);
}

// alpha = 0 is the plain Coulomb pair; the force is dir.x * (qq * m), not (dir.x * qq) * m.
TEST(ShortRange, UnscreenedPairAndTheAssociationOfTheForce) {
    const Vec3 dir{0.6f, 0.8f, 0.0f};
    const float dist = 1.1f, inv_dist = 1.0f / 1.1f, q_0 = 0.3f, q_1 = -0.7f;
    const auto got = kavle::force_coulomb_short_range(dir, dist, inv_dist, q_0, q_1, 3.0f, 0.0f);
    const float qq = q_0 * q_1;
    const float m = inv_dist * inv_dist;
    const float s = qq * m;
    EXPECT_EQ(ref::bits(got.first.x), ref::bits(dir.x * s));
    EXPECT_EQ(ref::bits(got.first.y), ref::bits(dir.y * s));
    // qq = 0.3 * -0.7 is negative, so s is negative and 0 * s is -0.0.
    EXPECT_EQ(ref::bits(got.first.z), ref::bits(-0.0f));
    EXPECT_EQ(ref::bits(got.second), ref::bits(qq * inv_dist));
    const float other = (dir.x * qq) * m;
    EXPECT_NE(ref::bits(other), ref::bits(got.first.x));
}

// With unit distance, inverse and charges, tb is erfc(1) itself, so the force is ta + erfc(1),
// about 0.4151 + 0.1573 = 0.5724, and the energy is erfc(1).
TEST(ShortRange, UnitPair) {
    const auto got = kavle::force_coulomb_short_range({1.0f, 0.0f, 0.0f}, 1.0f, 1.0f, 1.0f, 1.0f, 2.0f, 1.0f);
    const float ec = static_cast<float>(std::erfc(1.0));
    const float eg = std::exp(-1.0f);
    const float ta = ((2.0f * eg) * K) * 1.0f;
    EXPECT_EQ(ref::bits(got.second), ref::bits(ec));
    EXPECT_EQ(ref::bits(got.first.x), ref::bits(ta + ec));
    EXPECT_EQ(got.first.y, 0.0f);
    EXPECT_EQ(got.first.z, 0.0f);
    EXPECT_NEAR(got.first.x, 2.0 * std::exp(-1.0) / std::sqrt(M_PI) + std::erfc(1.0), 1e-6);
}

TEST(ShortRange, DirectionIsNotNormalised) {
    const Vec3 dir{0.37f, -0.21f, 0.93f};
    const auto base = kavle::force_coulomb_short_range(dir, 0.9f, 1.0f / 0.9f, 0.5f, -1.5f, 2.0f, 1.7f);
    // Powers of two scale each component exactly, so the scaled force must equal base times scale
    // exactly; the energy ignores dir.
    for (float scale : {0.25f, 2.0f, 1024.0f}) {
        const Vec3 scaled{dir.x * scale, dir.y * scale, dir.z * scale};
        const auto got = kavle::force_coulomb_short_range(scaled, 0.9f, 1.0f / 0.9f, 0.5f, -1.5f, 2.0f, 1.7f);
        EXPECT_EQ(got.first.x, base.first.x * scale);
        EXPECT_EQ(got.first.y, base.first.y * scale);
        EXPECT_EQ(got.first.z, base.first.z * scale);
        EXPECT_EQ(ref::bits(got.second), ref::bits(base.second));
    }
    const auto zero = kavle::force_coulomb_short_range({0, 0, 0}, 0.9f, 1.0f / 0.9f, 0.5f, -1.5f, 2.0f, 1.7f);
    EXPECT_EQ(zero.first.x, 0.0f);
    EXPECT_EQ(zero.first.y, 0.0f);
    EXPECT_EQ(zero.first.z, 0.0f);
    EXPECT_EQ(ref::bits(zero.second), ref::bits(base.second));
}

TEST(ShortRange, ZeroInverseDistanceAndLargeScreening) {
    const Vec3 dir{1.0f, 1.0f, 1.0f};
    // An inverse distance of 0 zeroes ta, tb and the energy whatever erfc gives; at alpha 7 and
    // dist 1.5, alpha r = 10.5, and exp(-110.25) and erfc(10.5) both underflow to zero in float.
    for (const auto& got : {kavle::force_coulomb_short_range(dir, 1.0f, 0.0f, 2.0f, 3.0f, 2.0f, 1.0f),
                            kavle::force_coulomb_short_range(dir, 1.5f, 1.0f / 1.5f, 2.0f, 3.0f, 2.0f, 7.0f)}) {
        EXPECT_EQ(got.first.x, 0.0f);
        EXPECT_EQ(got.first.y, 0.0f);
        EXPECT_EQ(got.first.z, 0.0f);
        EXPECT_EQ(got.second, 0.0f);
    }
}

// A negative screening argument is not special: erfc lies between 1 and 2.
TEST(ShortRange, NegativeAlpha) {
    const Vec3 dir{1.0f, 0.0f, 0.0f};
    // alpha r = -0.5 and erfc(-0.5) is about 1.5205, which with unit charges and distance is the
    // energy itself.
    const auto got = kavle::force_coulomb_short_range(dir, 1.0f, 1.0f, 1.0f, 1.0f, 2.0f, -0.5f);
    expect_pair(expected(dir, 1.0f, 1.0f, 1.0f, 1.0f, 2.0f, -0.5f), got);
    EXPECT_GT(got.second, 1.0f);
    EXPECT_LT(got.second, 2.0f);
}

struct Screening {
    float dist, cutoff, alpha;
};

void PrintTo(const Screening& c, std::ostream* os) {
    *os << "dist " << c.dist << ", cutoff " << c.cutoff << ", alpha " << c.alpha;
}

class PairDerivative : public ::testing::TestWithParam<Screening> {};

// The force along dir is the negative derivative of the energy with respect to the distance: a
// central difference of the function's own energies, taken in double precision, against the
// component of the force along a unit direction.
TEST_P(PairDerivative, ForceIsTheNegativeGradientOfTheEnergy) {
    const Screening c = GetParam();
    const Vec3 dir{0.6f, 0.8f, 0.0f};
    const float q_0 = 0.7f, q_1 = -1.3f;
    const auto energy = [&](float r) {
        return static_cast<double>(kavle::force_coulomb_short_range(dir, r, 1.0f / r, q_0, q_1, c.cutoff, c.alpha).second);
    };
    // The step scales with the distance, and the quotient divides by the rounded above - below
    // rather than by 2h.
    const float h = c.dist * 0x1p-9f;
    const float above = c.dist + h, below = c.dist - h;
    const double slope = (energy(above) - energy(below)) / (static_cast<double>(above) - static_cast<double>(below));
    const Vec3 f = kavle::force_coulomb_short_range(dir, c.dist, 1.0f / c.dist, q_0, q_1, c.cutoff, c.alpha).first;
    // The force is dir * s with dir unnormalised, so dividing the projection by |dir|^2 recovers
    // s, which the formula makes -dE/dr.
    const double along = (static_cast<double>(f.x) * dir.x + static_cast<double>(f.y) * dir.y) /
                         (static_cast<double>(dir.x) * dir.x + static_cast<double>(dir.y) * dir.y);
    // The absolute 1e-5 lets a zero slope pass against a zero force.
    EXPECT_NEAR(along, -slope, 1e-3 * std::abs(slope) + 1e-5);
}

// The last case lies beyond its cut-off at dist + h and dist - h alike, so slope and force are
// both zero; alpha 0 is the plain Coulomb pair.
INSTANTIATE_TEST_SUITE_P(Screenings, PairDerivative,
                         ::testing::Values(Screening{1.0f, 2.0f, 1.0f}, Screening{0.5f, 2.0f, 1.0f},
                                           Screening{1.7f, 3.0f, 0.5f}, Screening{0.3f, 1.0f, 3.0f},
                                           Screening{0.9f, 1.2f, 2.2f}, Screening{2.5f, 4.0f, 0.0f},
                                           Screening{1.2f, 9.0f, -0.8f}, Screening{3.0f, 2.0f, 1.0f}));

}  // namespace
