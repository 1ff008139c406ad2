/*
 * Checks the engine's reciprocal-space pieces bit for bit against the `ref` versions. The
 * single-value helpers `field_element`, `potential` and `energy_term` are tested on hand-worked
 * examples. `forces_part_b` turns a transformed charge grid into three field grids and an energy,
 * and is compared with `ref::reciprocal_pass`. `forces_part_c` interpolates forces from field
 * grids, and is compared with `ref::interpolate`. `make_case` builds a `PmeRecip` and a `ref::Box`
 * from the same sizes, lengths and alpha, so both sides work from one set of parameters.
 * `random_grid` supplies seeded inputs, so every run repeats the same numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "grid.hpp"
#include "interpolation.hpp"
#include "pme_recip.hpp"
#include "reciprocal_pass.hpp"
#include "reference.hpp"

namespace {

using kavle::Complex;

// Shared non-finite inputs; expected NaNs are checked with `isnan`, since a NaN never compares
// equal and its bits are not pinned.
const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// Worked case: g = 2 and phi = (3, 5) give re = 0*3 + 2*5 = 10 and im = 0*5 - 2*3 = -6. With g = 0
// and phi.re = inf, the product 0 * inf is NaN, which spreads to both parts.
TEST(Passes, FieldElementExamples) {
    struct Case {
        float g;
        Complex phi;
        Complex expected;
    };
    // (0 - i g) phi with the zero real part taking part: non-finite phi gives NaN in both parts,
    // and zero signs follow from the sum and the difference.
    const Case cases[] = {
        {2.0f, {3.0f, 5.0f}, {10.0f, -6.0f}},
        {-1.5f, {2.0f, -4.0f}, {6.0f, 3.0f}},
        {1.0f, {0.0f, -0.0f}, {0.0f, -0.0f}},
        {-1.0f, {0.0f, 0.0f}, {0.0f, 0.0f}},
        {0.0f, {inf, 1.0f}, {nan, nan}},
        {1.0f, {nan, 0.0f}, {nan, nan}},
        {0.0f, {1.0f, -inf}, {nan, nan}},
    };
    // Each part is checked on its own: an expected NaN accepts any NaN, and any other value must
    // match in bits, so +0.0 and -0.0 count as different.
    for (const Case& c : cases) {
        const Complex got = kavle::field_element(c.g, c.phi);
        for (auto [e, v] : {std::pair{c.expected.re, got.re}, std::pair{c.expected.im, got.im}}) {
            if (std::isnan(e)) {
                EXPECT_TRUE(std::isnan(v)) << "g=" << c.g << " phi=(" << c.phi.re << "," << c.phi.im << ")";
            } else {
                EXPECT_EQ(ref::bits(v), ref::bits(e)) << "g=" << c.g << " phi=(" << c.phi.re << "," << c.phi.im << ")";
            }
        }
    }
}

// `potential` scales each part of rho by the factor: 2 * (1, 2) = (2, 4). `energy_term` is half
// the sum of the part-wise products, here (2*1 + 4*2) * 0.5 = 5.
TEST(Passes, PotentialAndEnergyTerm) {
    const Complex rho{1.0f, 2.0f};
    const Complex phi = kavle::potential(2.0f, rho);
    EXPECT_EQ(phi.re, 2.0f);
    EXPECT_EQ(phi.im, 4.0f);
    EXPECT_EQ(kavle::energy_term(phi, rho), 5.0);

    // The factors are widened before the products, so the products are exact.
    const float a = 1.0f + 0x1p-23f;
    // (1 + 2^-23)^2 = 1 + 2^-22 + 2^-46 fits exactly in a double's 53 bits, so `aa` is the exact
    // square.
    const double aa = (1.0 + 0x1p-23) * (1.0 + 0x1p-23);
    EXPECT_EQ(kavle::energy_term({a, a}, {a, a}), (aa + aa) * 0.5);
    // In float the 2^-46 term is rounded away, so a float product would give a different energy;
    // this line shows the test can tell the two apart.
    EXPECT_NE(static_cast<double>(a * a), aa);
}

// An engine, its transformed charge grid and the atoms that made it.
struct Case {
    // Engine under test, built with the same grid sizes, lengths and alpha as `box`.
    kavle::PmeRecip pme;
    // The reference's description of the same grid.
    ref::Box box;
    // Atom positions; `make_case` draws them partly outside the box.
    std::vector<kavle::Vec3> posits;
    // One charge per atom, in [-1, 1).
    std::vector<float> q;
};

// Positions are drawn in [-0.2, 1.2) times each box length, so about a quarter of the coordinates
// fall outside the box. A fixed seed keeps every case reproducible. Callers that need no atoms
// pass 0, and get only the tables and the box.
Case make_case(const kavle::GridSizes& n, std::array<float, 3> l, float alpha, std::size_t atoms, unsigned seed) {
    Case c{kavle::PmeRecip(n, l, alpha), ref::Box{n[0], n[1], n[2], l[0], l[1], l[2], alpha}, {}, {}};
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    std::uniform_real_distribution<float> charge(-1.0f, 1.0f);
    for (std::size_t i = 0; i < atoms; ++i) {
        c.posits.push_back({u(gen) * l[0], u(gen) * l[1], u(gen) * l[2]});
        c.q.push_back(charge(gen));
    }
    return c;
}

// Fills both parts of every cell with seeded values in [-3, 3). A different seed per grid keeps
// the x, y and z inputs distinct.
kavle::Grid random_grid(std::uint64_t len, unsigned seed) {
    kavle::Grid g(len);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    for (Complex& v : g.values()) v = {d(gen), d(gen)};
    return g;
}

// Stops at the first differing cell and names its index and part, rather than flooding the log on
// a large grid.
void expect_grid_bits(const kavle::Grid& expected, const kavle::Grid& got, const char* what) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(ref::bits(got.values()[k].re), ref::bits(expected.values()[k].re)) << what << " re at " << k;
        ASSERT_EQ(ref::bits(got.values()[k].im), ref::bits(expected.values()[k].im)) << what << " im at " << k;
    }
}

// Each parameter is a grid size triple and an alpha.
class ReciprocalPass : public ::testing::TestWithParam<std::tuple<kavle::GridSizes, float>> {};

// Every field element bit for bit; the energy up to the order of the pairwise sum.
TEST_P(ReciprocalPass, FieldElementsAndEnergy) {
    // The charge grid is random and no atoms are needed, so `make_case` gets 0 atoms.
    const auto [n, alpha] = GetParam();
    const Case c = make_case(n, {1.7f, 2.1f, 1.3f}, alpha, 0, 0);
    const std::uint64_t len = c.box.cells();
    const kavle::Grid rho = random_grid(len, 11);
    kavle::Grid ex(len), ey(len), ez(len), rx(len), ry(len), rz(len);
    // The engine and the reference each write their own three grids from the same rho, so the
    // results can be compared cell by cell.
    const double energy = kavle::forces_part_b(c.pme.tables, rho.values(), ex.values(), ey.values(), ez.values());
    const double expected = ref::reciprocal_pass(c.box, rho.values().data(), rx.values().data(),
                                                 ry.values().data(), rz.values().data());
    expect_grid_bits(rx, ex, "ex");
    expect_grid_bits(ry, ey, "ey");
    expect_grid_bits(rz, ez, "ez");
    // Only a relative error of 1e-12 is allowed, enough for a different summation order but not
    // for a different term.
    EXPECT_NEAR(energy, expected, 1e-12 * std::abs(expected));
    // The zero wave vector contributes nothing.
    EXPECT_EQ(ref::bits(ex.values()[0].re), 0u);
    EXPECT_EQ(ref::bits(ex.values()[0].im), 0u);
    EXPECT_EQ(ref::bits(ez.values()[0].im), 0u);
}

// Sizes include odd and mismatched axes (7x4x9) and a grid of 43200 cells.
INSTANTIATE_TEST_SUITE_P(Grids, ReciprocalPass,
                         ::testing::Values(std::tuple{kavle::GridSizes{4, 5, 6}, 2.0f},
                                           std::tuple{kavle::GridSizes{8, 8, 8}, 3.5f},
                                           std::tuple{kavle::GridSizes{7, 4, 9}, 0.5f},
                                           std::tuple{kavle::GridSizes{16, 12, 10}, 1.25f},
                                           std::tuple{kavle::GridSizes{40, 36, 30}, 4.0f}),
                         [](const auto& info) {
                             const kavle::GridSizes& n = std::get<0>(info.param);
                             // Alpha times 100, truncated, keeps test names free of a decimal
                             // point: 1.25 gives "_alpha_125" and 0.5 gives "_alpha_50".
                             const int alpha = static_cast<int>(std::get<1>(info.param) * 100);
                             return std::to_string(n[0]) + "x" + std::to_string(n[1]) + "x" + std::to_string(n[2]) +
                                    "_alpha_" + std::to_string(alpha);
                         });

// Grids on which many wave vectors give influence values, potentials and field elements near or
// below the smallest normal float, some with charges so small or so large that the potentials
// underflow or overflow: every field element still has the bits of the plain float operations.
TEST(ReciprocalPassEdges, NearUnderflowFollowsTheFixedOperations) {
    struct Row {
        kavle::GridSizes n;
        float alpha;
        float rho_scale;
    };
    // Scales such as 1e-38 put charges near the smallest normal float (about 1.18e-38). A scale of
    // 1e30 brings products toward the float maximum (about 3.4e38).
    const Row rows[] = {{{40, 36, 30}, 0.6f, 1.0f},  {{40, 36, 30}, 1.0f, 1.0f},   {{32, 32, 32}, 1.5f, 1e-30f},
                        {{24, 20, 28}, 2.0f, 1e-38f}, {{24, 24, 24}, 1.2f, 1e30f},  {{33, 17, 29}, 0.9f, 3e-20f}};
    for (const Row& row : rows) {
        const Case c = make_case(row.n, {1.7f, 2.1f, 1.3f}, row.alpha, 0, 0);
        const std::uint64_t len = c.box.cells();
        kavle::Grid rho = random_grid(len, 5);
        // The scale is applied to both parts before either pass reads the grid, so the engine and
        // the reference see the same scaled input.
        for (Complex& v : rho.values()) v = {v.re * row.rho_scale, v.im * row.rho_scale};
        kavle::Grid ex(len), ey(len), ez(len), rx(len), ry(len), rz(len);
        const double energy = kavle::forces_part_b(c.pme.tables, rho.values(), ex.values(), ey.values(), ez.values());
        const double expected = ref::reciprocal_pass(c.box, rho.values().data(), rx.values().data(),
                                                     ry.values().data(), rz.values().data());
        // Set before the checks, so any failure names the alpha and scale of its row.
        SCOPED_TRACE("alpha " + std::to_string(row.alpha) + " scale " + std::to_string(row.rho_scale));
        expect_grid_bits(rx, ex, "ex");
        expect_grid_bits(ry, ey, "ey");
        expect_grid_bits(rz, ez, "ez");
        EXPECT_NEAR(energy, expected, 1e-12 * std::abs(expected));
    }
}

// Two engines differ only in the sign of alpha; the same rho must give identical grids and energy.
TEST(ReciprocalPassEdges, NegativeAlphaEqualsItsMagnitude) {
    const Case pos = make_case({6, 5, 4}, {1.0f, 1.0f, 1.0f}, 2.5f, 0, 0);
    const Case neg = make_case({6, 5, 4}, {1.0f, 1.0f, 1.0f}, -2.5f, 0, 0);
    const std::uint64_t len = pos.box.cells();
    const kavle::Grid rho = random_grid(len, 12);
    kavle::Grid ax(len), ay(len), az(len), bx(len), by(len), bz(len);
    const double ea = kavle::forces_part_b(pos.pme.tables, rho.values(), ax.values(), ay.values(), az.values());
    const double eb = kavle::forces_part_b(neg.pme.tables, rho.values(), bx.values(), by.values(), bz.values());
    expect_grid_bits(ax, bx, "ex");
    expect_grid_bits(ay, by, "ey");
    expect_grid_bits(az, bz, "ez");
    EXPECT_EQ(ea, eb);
    // A positive energy rules out both passes agreeing only because everything is zero.
    EXPECT_GT(ea, 0.0);
}

// With alpha 0 the pass must still write every field element.
TEST(ReciprocalPassEdges, ZeroAlphaGivesZeroFieldAndEnergy) {
    const Case c = make_case({4, 5, 6}, {1.0f, 2.0f, 3.0f}, 0.0f, 0, 0);
    const std::uint64_t len = c.box.cells();
    const kavle::Grid rho = random_grid(len, 13);
    kavle::Grid ex(len), ey(len), ez(len);
    // Prefilled with NaN, so a cell the pass skips would fail the zero check below.
    for (Complex& v : ex.values()) v = {nan, nan};
    EXPECT_EQ(kavle::forces_part_b(c.pme.tables, rho.values(), ex.values(), ey.values(), ez.values()), 0.0);
    for (const Complex& v : ex.values()) {
        ASSERT_EQ(v.re, 0.0f);
        ASSERT_EQ(v.im, 0.0f);
    }
}

// Atom count and position range for one interpolation run on a grid of size `n`.
struct InterpolationCase {
    kavle::GridSizes n;
    std::size_t atoms;
    float lo, hi;  // positions drawn in [lo, hi) times the box
};

// Forces from given field grids: charge times the interpolated real parts, bit for bit, whether
// the atoms go one by one, eight side by side or plane by plane on a larger grid.
TEST(InterpolationPass, ForcesFollowTheFixedOperations) {
    // The counts cover none, one and a few atoms. Counts such as 1001, 5003 and 4999 leave
    // remainders of 1, 3 and 7 after groups of eight. A range of [0.999, 1.0) crowds the atoms
    // against the upper face.
    const InterpolationCase cases[] = {
        {{9, 8, 7}, 0, -0.2f, 1.2f},      {{9, 8, 7}, 1, -0.2f, 1.2f},     {{9, 8, 7}, 3, -0.2f, 1.2f},
        {{9, 8, 7}, 50, -0.2f, 1.2f},     {{9, 8, 7}, 1000, -0.2f, 1.2f},  {{9, 8, 7}, 1001, 0.0f, 1.0f},
        {{4, 5, 6}, 77, -3.0f, 4.0f},     {{48, 40, 36}, 5003, 0.0f, 1.0f}, {{48, 40, 36}, 4999, -0.5f, 1.5f},
        {{32, 32, 32}, 4100, 0.999f, 1.0f},
    };
    for (const InterpolationCase& t : cases) {
        // The atom count doubles as the seed, so each case draws its own charges.
        Case c = make_case(t.n, {1.9f, 1.6f, 1.4f}, 2.0f, t.atoms, static_cast<unsigned>(t.atoms));
        // A second generator redraws the positions over the case's own range; the charges from
        // `make_case` are kept.
        std::mt19937 gen(static_cast<unsigned>(t.atoms) + 1);
        std::uniform_real_distribution<float> u(t.lo, t.hi);
        for (kavle::Vec3& p : c.posits) p = {u(gen) * c.box.lx, u(gen) * c.box.ly, u(gen) * c.box.lz};
        // A few atoms far outside, on the box's faces, infinite or NaN, among the others.
        const kavle::Vec3 odd[] = {{1e30f, 0.5f, 0.5f}, {0.5f, -1e30f, 0.5f}, {c.box.lx, c.box.ly, c.box.lz},
                                   {-0.0f, 0.5f, -1e-30f}, {inf, 0.5f, 0.5f}, {0.5f, 0.5f, nan}};
        // The odd atoms go at indexes 5, 12, 19, 26, 33 and 40, as far as the count allows. With
        // 50 atoms all six are placed; with 3 atoms none are.
        for (std::size_t j = 0; j < std::size(odd) && 7 * j + 5 < c.posits.size(); ++j) c.posits[7 * j + 5] = odd[j];
        const std::uint64_t len = c.box.cells();
        // Three seeds, so a swapped axis would show as a mismatch.
        const kavle::Grid ex = random_grid(len, 21), ey = random_grid(len, 22), ez = random_grid(len, 23);
        const std::vector<kavle::Vec3> got =
            kavle::forces_part_c(c.pme.tables, c.posits, c.q, ex.values(), ey.values(), ez.values());
        const std::vector<kavle::Vec3> expected = ref::interpolate(
            c.box, c.posits, c.q, ex.values().data(), ey.values().data(), ez.values().data());
        // The result holds one force per atom, and is empty for 0 atoms.
        ASSERT_EQ(got.size(), t.atoms);
        for (std::size_t i = 0; i < t.atoms; ++i) {
            ASSERT_EQ(ref::bits(got[i].x), ref::bits(expected[i].x)) << "atom " << i << " of " << t.atoms;
            ASSERT_EQ(ref::bits(got[i].y), ref::bits(expected[i].y)) << "atom " << i << " of " << t.atoms;
            ASSERT_EQ(ref::bits(got[i].z), ref::bits(expected[i].z)) << "atom " << i << " of " << t.atoms;
        }
    }
}

// The zero-weight point of an atom on a grid point is still read.
TEST(InterpolationPass, ZeroWeightPointIsRead) {
    // A box of length 1 on 8 points puts the atom exactly on grid point 0.
    const Case c = make_case({8, 8, 8}, {1.0f, 1.0f, 1.0f}, 2.0f, 0, 0);
    const std::uint64_t len = c.box.cells();
    kavle::Grid ex(len), ey(len), ez(len);
    // The atom at (0, 0, 0) touches x points 7, 0, 1 and 2; point 2 has weight 0.
    ey.values()[2].re = inf;
    ez.values()[2].im = nan;  // imaginary parts are never read
    const std::vector<kavle::Vec3> posits{{0.0f, 0.0f, 0.0f}};
    const std::vector<float> q{1.0f};
    const std::vector<kavle::Vec3> f = kavle::forces_part_c(c.pme.tables, posits, q, ex.values(), ey.values(), ez.values());
    // Only y is affected: x saw only zeros, and z's NaN sits in an imaginary part.
    EXPECT_EQ(f[0].x, 0.0f);
    // NaN arises only if the zero weight was multiplied by inf (0 * inf = NaN), so the point was
    // read rather than skipped.
    EXPECT_TRUE(std::isnan(f[0].y));
    EXPECT_EQ(f[0].z, 0.0f);
}

}  // namespace
