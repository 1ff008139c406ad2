/*
 * Checks the tables that `PmeRecip` builds at construction bit for bit. These are the per-axis
 * wave numbers, the per-axis moduli, the box volume, the grid sizes and lengths, and alpha.
 * Hand-worked values pin the small cases, and `ref::wave_vectors` and `ref::moduli` cover many
 * sizes. The tests also cover zero, negative, infinite and NaN box lengths, and the faults raised
 * for grids that are too small or too large to allocate.
 */
#include "pme_recip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fault.hpp"
#include "reference.hpp"

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// The size is asserted first, so a length mismatch stops before indexing. Each entry then uses
// EXPECT, so every differing entry is reported.
void expect_bits(const std::vector<float>& expected, const std::vector<float>& got, const std::string& what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ(ref::bits(got[j]), ref::bits(expected[j]))
            << what << "[" << j << "]: expected " << expected[j] << " got " << got[j];
    }
}

TEST(PmeRecip, TablesOfTheUnitWaveNumberBox) {
    const float l = 6.2831855f;
    const kavle::PmeRecip pme({4, 4, 4}, {l, l, l}, 0.7f);
    // 2 pi / l is exactly 1, and the middle index stays positive.
    const std::vector<float> k = {0.0f, 1.0f, 2.0f, -1.0f};
    expect_bits(k, pme.tables.kx, "kx");
    expect_bits(k, pme.tables.ky, "ky");
    expect_bits(k, pme.tables.kz, "kz");

    // The moduli are recomputed with the same float steps: (m * pi) / n, then sin(x)/x, squared
    // three times to the eighth power. Index 3 mirrors index 1.
    const float quarter = (1.0f * 3.1415927f) / 4.0f;
    const float s1 = std::sin(quarter) / quarter;
    const float s1_2 = s1 * s1, s1_4 = s1_2 * s1_2;
    const float b1 = s1_4 * s1_4;
    const float halfpi = (2.0f * 3.1415927f) / 4.0f;
    const float s2 = std::sin(halfpi) / halfpi;
    const float s2_2 = s2 * s2, s2_4 = s2_2 * s2_2;
    const float b2 = s2_4 * s2_4;
    const std::vector<float> b = {1.0f, b1, b2, b1};
    expect_bits(b, pme.tables.bmod_x, "bmod_x");
    expect_bits(b, pme.tables.bmod_y, "bmod_y");
    expect_bits(b, pme.tables.bmod_z, "bmod_z");
    // At m = n/2, x is pi/2 and sin(x) is 1, so the modulus is (2/pi)^8, about 0.02698.
    EXPECT_NEAR(b2, std::pow(2.0 / M_PI, 8.0), 1e-6);
}

TEST(PmeRecip, OddAxis) {
    const float l = 3.3f;
    const kavle::PmeRecip pme({5, 4, 6}, {l, 1.0f, 1.0f}, 1.0f);
    const float v = 6.2831855f / l;
    // For n = 5, indexes 3 and 4 become -2 and -1, each scaled by 2 pi / l.
    expect_bits({0.0f, 1.0f * v, 2.0f * v, -2.0f * v, -1.0f * v}, pme.tables.kx, "kx");
    ASSERT_EQ(pme.tables.bmod_x.size(), 5u);
    EXPECT_EQ(pme.tables.bmod_x[0], 1.0f);
    // The moduli are symmetric about the middle: index m equals index n - m.
    EXPECT_EQ(ref::bits(pme.tables.bmod_x[1]), ref::bits(pme.tables.bmod_x[4]));
    EXPECT_EQ(ref::bits(pme.tables.bmod_x[2]), ref::bits(pme.tables.bmod_x[3]));
    expect_bits(ref::moduli(5), pme.tables.bmod_x, "bmod_x");
}

TEST(PmeRecip, TablesOfManySizesAndLengths) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> len(0.1f, 50.0f);
    for (std::uint64_t n : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 16u, 31u, 33u, 64u, 100u, 127u, 257u, 1000u}) {
        const float lx = len(gen), ly = len(gen), lz = len(gen);
        // Three different sizes per box, so a mix-up between axes changes the table lengths.
        const kavle::PmeRecip pme({n, n + 1, n + 3}, {lx, ly, lz}, 2.0f);
        expect_bits(ref::wave_vectors(n, lx), pme.tables.kx, "kx n=" + std::to_string(n));
        expect_bits(ref::wave_vectors(n + 1, ly), pme.tables.ky, "ky n=" + std::to_string(n + 1));
        expect_bits(ref::wave_vectors(n + 3, lz), pme.tables.kz, "kz n=" + std::to_string(n + 3));
        expect_bits(ref::moduli(n), pme.tables.bmod_x, "bmod_x n=" + std::to_string(n));
        expect_bits(ref::moduli(n + 1), pme.tables.bmod_y, "bmod_y n=" + std::to_string(n + 1));
        expect_bits(ref::moduli(n + 3), pme.tables.bmod_z, "bmod_z n=" + std::to_string(n + 3));
        EXPECT_EQ(pme.tables.nx, n);
        EXPECT_EQ(pme.tables.ny, n + 1);
        EXPECT_EQ(pme.tables.nz, n + 3);
        EXPECT_EQ(ref::bits(pme.tables.lx), ref::bits(lx));
        EXPECT_EQ(ref::bits(pme.tables.ly), ref::bits(ly));
        EXPECT_EQ(ref::bits(pme.tables.lz), ref::bits(lz));
        // The moduli lie between (2/pi)^8 and 1 whatever the size.
        for (float b : pme.tables.bmod_z) {
            EXPECT_LE(b, 1.0f);
            // The bound 0.0269 lies just under (2/pi)^8, about 0.02698.
            EXPECT_GE(b, 0.0269f);
        }
    }
}

// The volume is (ly * lx) * lz, each product rounded.
TEST(PmeRecip, Volume) {
    // 3 * 2 * 4 = 24 exactly, whatever the grouping.
    EXPECT_EQ(kavle::PmeRecip({4, 4, 4}, {2.0f, 3.0f, 4.0f}, 1.0f).tables.volume, 24.0f);
    std::mt19937 gen(99);
    std::uniform_real_distribution<float> len(0.1f, 10.0f);
    int other_grouping_differs = 0;
    for (int i = 0; i < 300; ++i) {
        const float lx = len(gen), ly = len(gen), lz = len(gen);
        const kavle::PmeRecip pme({4, 4, 4}, {lx, ly, lz}, 1.0f);
        const float yx = ly * lx;
        const float expected = yx * lz;
        ASSERT_EQ(ref::bits(pme.tables.volume), ref::bits(expected)) << lx << " " << ly << " " << lz;
        const float zy = lz * ly;
        // The count shows that the random lengths really tell the groupings apart, so the bit
        // check above could not pass by chance.
        if (zy * lx != expected) ++other_grouping_differs;
    }
    EXPECT_GT(other_grouping_differs, 10);
}

TEST(PmeRecip, SpecialBoxLengths) {
    // l = +0: 2 pi / l is +inf, so the zero index gives NaN and the others +-inf.
    const kavle::PmeRecip zero({5, 4, 4}, {0.0f, 1.0f, 1.0f}, 1.0f);
    EXPECT_TRUE(std::isnan(zero.tables.kx[0]));
    EXPECT_EQ(zero.tables.kx[1], inf);
    EXPECT_EQ(zero.tables.kx[2], inf);
    EXPECT_EQ(zero.tables.kx[3], -inf);
    EXPECT_EQ(zero.tables.kx[4], -inf);
    EXPECT_EQ(zero.tables.volume, 0.0f);

    const kavle::PmeRecip negative({4, 4, 4}, {-6.2831855f, 1.0f, 1.0f}, 1.0f);
    // A negative length flips every sign, and index 0 becomes -0.0.
    expect_bits({-0.0f, -1.0f, -2.0f, 1.0f}, negative.tables.kx, "negative kx");

    const kavle::PmeRecip infinite({4, 4, 4}, {inf, 1.0f, 1.0f}, 1.0f);
    // 2 pi / inf is 0, so each index times 0 is 0, signed by the index: -1 gives -0.0.
    expect_bits({0.0f, 0.0f, 0.0f, -0.0f}, infinite.tables.kx, "infinite kx");

    const kavle::PmeRecip not_a_number({4, 4, 4}, {1.0f, nan, 1.0f}, 1.0f);
    for (float k : not_a_number.tables.ky) EXPECT_TRUE(std::isnan(k));
    EXPECT_TRUE(std::isnan(not_a_number.tables.volume));
    // The moduli depend on the grid only.
    expect_bits(ref::moduli(4), not_a_number.tables.bmod_y, "bmod_y");
}

TEST(PmeRecip, AlphaIsStoredUnchanged) {
    // Bits are compared, so the sign of -0.0 and this NaN's payload must pass through unchanged.
    for (float alpha : {0.0f, -0.0f, -2.5f, inf, std::bit_cast<float>(0x7fc0abcdu)}) {
        const kavle::PmeRecip pme({4, 4, 4}, {1.0f, 1.0f, 1.0f}, alpha);
        EXPECT_EQ(ref::bits(pme.tables.alpha), ref::bits(alpha));
    }
}

// Every size from 4 up is accepted; below 4 on any axis is the assertion fault.
TEST(PmeRecip, GridSizeAssertion) {
    // Each axis fails on its own, and so do all three at once; the message is the same whichever
    // axis is short.
    const kavle::GridSizes bad[] = {{3, 8, 8}, {8, 3, 8}, {8, 8, 3}, {0, 0, 0}, {4, 4, 1}, {1, 2, 3}};
    for (const kavle::GridSizes& n : bad) {
        try {
            kavle::PmeRecip pme(n, {1.0f, 1.0f, 1.0f}, 1.0f);
            ADD_FAILURE() << "no fault for " << n[0] << "," << n[1] << "," << n[2];
        } catch (const kavle::Fault& f) {
            EXPECT_EQ(f.message(), "assertion failed: n.0 >= 4 && n.1 >= 4 && n.2 >= 4");
        }
    }
}

TEST(PmeRecip, TablesBeyondTheAddressableSize) {
    const std::uint64_t big = std::uint64_t{1} << 61;
    // One axis of 2^61 with the others at 4 is enough. At 4 bytes a float, 2^61 entries already
    // come to 2^63 bytes.
    const kavle::GridSizes bad[] = {{4, big, 4}, {big, 4, 4}, {4, 4, big}, {4, 4, ~std::uint64_t{0}}};
    for (const kavle::GridSizes& n : bad) {
        try {
            kavle::PmeRecip pme(n, {1.0f, 1.0f, 1.0f}, 1.0f);
            ADD_FAILURE() << "no fault for " << n[0] << "," << n[1] << "," << n[2];
        } catch (const kavle::Fault& f) {
            EXPECT_EQ(f.message(), "capacity overflow");
        }
    }
}

}  // namespace
