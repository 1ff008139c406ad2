/*
 * Checks the reciprocal-space PME forces and energy from kavle::PmeRecip in several ways. They are
 * compared with a direct double-precision Ewald sum, with a finite-difference gradient of
 * PmeRecip's own energy, and bit for bit with a step-by-step pipeline built from ref:: helpers and
 * kavle FFT calls. Edge cases covered are no atoms, cancelling charges, a zero charge and a NaN
 * position, along with periodic translation and repeated calls. Worker-count independence is
 * checked through separate subprocesses. random_atoms supplies seeded inputs, and
 * max_relative_deviation scales the worst component error by the reference RMS force.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fft.hpp"
#include "grid.hpp"
#include "pme_recip.hpp"
#include "reference.hpp"
#include "subprocess.hpp"

namespace {

using kavle::Vec3;

// Parallel arrays: posits[i] and q[i] describe the same atom, so both must keep equal length.
struct Atoms {
    std::vector<Vec3> posits;
    std::vector<float> q;
};

// Random atoms in [lo, hi) times the box lengths; with `neutral` the last charge balances the rest.
Atoms random_atoms(std::size_t count, std::array<float, 3> l, float lo, float hi, bool neutral, unsigned seed) {
    // A fixed seed makes each case reproducible; each atom draws x, y, z and then its charge, so
    // reordering these draws changes every test's atoms.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::uniform_real_distribution<float> charge(-1.0f, 1.0f);
    Atoms a;
    float total = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        a.posits.push_back({u(gen) * l[0], u(gen) * l[1], u(gen) * l[2]});
        a.q.push_back(charge(gen));
        total += a.q.back();
    }
    // The last charge absorbs the total: charges 0.3, -0.5, 0.4 sum to 0.2, so the last becomes
    // 0.2 and the sum is 0; the count check keeps back() off an empty vector.
    if (neutral && count > 0) a.q.back() -= total;
    return a;
}

// The reciprocal-space Ewald sum in double, over every wave vector up to |s| <= smax per axis:
// E = (2 pi / V) sum exp(-k^2 / (4 alpha^2)) / k^2 |S(k)|^2 and F_i = -dE/dr_i.
struct Ewald {
    double energy = 0.0;
    std::vector<std::array<double, 3>> forces;
};

// Costs (2*smax+1)^3 - 1 wave vectors times the atom count; smax = 12 gives 15624 vectors.
Ewald ewald(const Atoms& a, std::array<float, 3> l, double alpha, int smax) {
    const double volume = double(l[0]) * l[1] * l[2];
    Ewald out;
    out.forces.assign(a.posits.size(), {0.0, 0.0, 0.0});
    for (int sx = -smax; sx <= smax; ++sx)
        for (int sy = -smax; sy <= smax; ++sy)
            for (int sz = -smax; sz <= smax; ++sz) {
                // k = 0 is skipped because the weight divides by k2, which would be zero there.
                if (sx == 0 && sy == 0 && sz == 0) continue;
                const double k[3] = {2.0 * M_PI * sx / l[0], 2.0 * M_PI * sy / l[1], 2.0 * M_PI * sz / l[2]};
                const double k2 = k[0] * k[0] + k[1] * k[1] + k[2] * k[2];
                // The Gaussian makes high |s| negligible: with alpha 2.5, L 2 and s 12, k is about
                // 37.7, k2 about 1421 and exp(-k2/25) about 2e-25, so the cut-off at smax = 12
                // costs nothing measurable.
                const double w = std::exp(-k2 / (4.0 * alpha * alpha)) / k2;
                std::vector<std::complex<double>> phase(a.posits.size());
                std::complex<double> s = 0.0;
                for (std::size_t j = 0; j < a.posits.size(); ++j) {
                    const Vec3& r = a.posits[j];
                    // phase[j] is exp(i k.r_j), kept so the force loop below can reuse it.
                    phase[j] = std::polar(1.0, k[0] * r.x + k[1] * r.y + k[2] * r.z);
                    s += double(a.q[j]) * phase[j];
                }
                out.energy += 2.0 * M_PI / volume * w * std::norm(s);
                for (std::size_t j = 0; j < a.posits.size(); ++j) {
                    // Differentiating q_j exp(i k.r_j) inside |S|^2 gives dE/dr_j = -(4 pi / V) w
                    // q_j k Im(conj(S) phase_j), so the force takes the opposite sign, as added
                    // below.
                    const double im = (std::conj(s) * phase[j]).imag();
                    for (int d = 0; d < 3; ++d) out.forces[j][d] += 4.0 * M_PI / volume * a.q[j] * w * k[d] * im;
                }
            }
    return out;
}

float component(const Vec3& v, int d) { return d == 0 ? v.x : d == 1 ? v.y : v.z; }
// Writable overload, used to nudge one coordinate of a position in place.
float& component(Vec3& v, int d) { return d == 0 ? v.x : d == 1 ? v.y : v.z; }

double rms(const std::vector<std::array<double, 3>>& f) {
    double s = 0.0;
    for (const auto& v : f) s += v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // Root of the mean squared force length over atoms, giving one scale for all components.
    return std::sqrt(s / double(f.size()));
}

// The largest deviation of any force component, relative to the RMS force of the reference.
double max_relative_deviation(const std::vector<Vec3>& got, const std::vector<std::array<double, 3>>& expected) {
    double worst = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // expected must hold at least as many entries as got; float components are compared in
        // double.
        for (int d = 0; d < 3; ++d) worst = std::max(worst, std::abs(component(got[i], d) - expected[i][d]));
    }
    return worst / rms(expected);
}

// A box and a grid fine enough that the mesh error is far below the bounds asserted.
const std::array<float, 3> ewald_box = {2.0f, 2.0f, 2.0f};
const float ewald_alpha = 2.5f;
const kavle::GridSizes ewald_grid = {32, 32, 32};

TEST(Forces, AgreeWithTheDirectEwaldSum) {
    for (unsigned seed : {1u, 2u, 3u}) {
        // Positions fill [0, 1) of the 2-unit box, and the charges are neutral, so the Ewald sum
        // is well defined.
        const Atoms a = random_atoms(6, ewald_box, 0.0f, 1.0f, true, seed);
        kavle::PmeRecip pme(ewald_grid, ewald_box, ewald_alpha);
        const kavle::ForceResult r = pme.forces(a.posits, a.q);
        const Ewald e = ewald(a, ewald_box, ewald_alpha, 12);
        // Every term is a nonnegative weight times |S|^2, so a positive energy shows the reference
        // actually summed something.
        ASSERT_GT(e.energy, 0.0);
        EXPECT_NEAR(r.energy, e.energy, 1e-4 * e.energy) << "seed " << seed;
        EXPECT_LT(max_relative_deviation(r.forces, e.forces), 2e-4) << "seed " << seed;
    }
}

// The forces are the negative gradient of the returned energy, up to the mesh error.
TEST(Forces, AreTheNegativeGradientOfTheEnergy) {
    const Atoms a = random_atoms(5, ewald_box, 0.0f, 1.0f, true, 4);
    kavle::PmeRecip pme(ewald_grid, ewald_box, ewald_alpha);
    const kavle::ForceResult r = pme.forces(a.posits, a.q);
    // Central differences with h = 0.01 box units; the energy is recomputed twice per coordinate.
    const float h = 0.01f;
    std::vector<std::array<double, 3>> gradient(a.posits.size());
    for (std::size_t i = 0; i < a.posits.size(); ++i) {
        for (int d = 0; d < 3; ++d) {
            Atoms plus = a, minus = a;
            component(plus.posits[i], d) += h;
            component(minus.posits[i], d) -= h;
            // The step is taken from the rounded float coordinates, since x + h and x - h in float
            // do not differ by exactly 2h.
            const double step = double(component(plus.posits[i], d)) - component(minus.posits[i], d);
            const double ep = pme.forces(plus.posits, plus.q).energy;
            const double em = pme.forces(minus.posits, minus.q).energy;
            // Negated because a force is minus the energy gradient.
            gradient[i][d] = -(ep - em) / step;
        }
    }
    // Looser than the Ewald bound because the finite-difference truncation and the float energies
    // add error.
    EXPECT_LT(max_relative_deviation(r.forces, gradient), 3e-3);
}

// Every step of the evaluation written out: spreading, forward transform, the reciprocal-space
// pass, the three inverse transforms without the 1/N factor, and the interpolation.
struct PipelineCase {
    kavle::GridSizes n;
    std::array<float, 3> l;
    float alpha;
    std::size_t atoms;
};

class Pipeline : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(Pipeline, ForcesFollowTheFixedOperations) {
    const PipelineCase& c = GetParam();
    // Coordinates run from -0.3 to 1.3 box lengths, so some atoms lie outside the box and must be
    // wrapped; the seed varies per case, e.g. 97 atoms on a 16-wide grid gives 113.
    const Atoms a = random_atoms(c.atoms, c.l, -0.3f, 1.3f, false, static_cast<unsigned>(c.atoms + c.n[0]));
    kavle::PmeRecip pme(c.n, c.l, c.alpha);
    const kavle::ForceResult r = pme.forces(a.posits, a.q);

    // ref::Box takes the three grid sizes, then the three box lengths, then alpha.
    const ref::Box box{c.n[0], c.n[1], c.n[2], c.l[0], c.l[1], c.l[2], c.alpha};
    const std::uint64_t len = box.cells();
    kavle::Grid rho(len), ex(len), ey(len), ez(len);
    ref::spread(box, a.posits, a.q, rho.values().data());
    // Forward transform of the spread charge grid, done in place.
    kavle::fft3_inplace(rho.values(), c.n, pme.planner, true);
    const double energy =
        ref::reciprocal_pass(box, rho.values().data(), ex.values().data(), ey.values().data(), ez.values().data());
    // Each field grid is inverse transformed in place without the 1/N factor.
    for (kavle::Grid* g : {&ex, &ey, &ez}) kavle::fft3_inplace_unscaled(g->values(), c.n, pme.planner, false);
    const std::vector<Vec3> expected =
        ref::interpolate(box, a.posits, a.q, ex.values().data(), ey.values().data(), ez.values().data());

    ASSERT_EQ(r.forces.size(), c.atoms);
    for (std::size_t i = 0; i < c.atoms; ++i) {
        for (int d = 0; d < 3; ++d) {
            // Exact bit equality: any change in the order or kind of floating-point operations
            // fails here.
            ASSERT_EQ(ref::bits(component(r.forces[i], d)), ref::bits(component(expected[i], d)))
                << "atom " << i << " component " << d << ": expected " << component(expected[i], d) << " got "
                << component(r.forces[i], d);
        }
    }
    // The energy's last bits depend on how the sum is split.
    const float e = static_cast<float>(energy);
    // Allows about two float roundings relative to the reference energy.
    EXPECT_LE(std::abs(r.energy - e), std::abs(e) * 2e-7f) << "expected " << e << " got " << r.energy;
}

// Many atoms on a grid with many z planes as well as few atoms on small grids.
INSTANTIATE_TEST_SUITE_P(Cases, Pipeline,
                         ::testing::Values(PipelineCase{{4, 4, 4}, {1.0f, 1.0f, 1.0f}, 3.0f, 1},
                                           PipelineCase{{4, 4, 4}, {1.0f, 1.0f, 1.0f}, 3.0f, 2},
                                           PipelineCase{{5, 6, 7}, {1.1f, 1.3f, 1.7f}, 2.2f, 3},
                                           PipelineCase{{16, 12, 10}, {2.0f, 1.5f, 1.25f}, 3.5f, 97},
                                           PipelineCase{{9, 8, 11}, {3.0f, 2.5f, 3.5f}, 1.5f, 40},
                                           PipelineCase{{32, 32, 32}, {2.0f, 2.0f, 2.0f}, 2.5f, 200},
                                           PipelineCase{{16, 12, 10}, {2.0f, 1.5f, 1.25f}, 3.5f, 6000},
                                           PipelineCase{{12, 10, 301}, {1.0f, 1.0f, 20.0f}, 2.0f, 9000}),
                         [](const auto& info) {
                             // Names such as "16x12x10_97_atoms"; the two 16x12x10 cases differ
                             // only by atom count, which keeps the names unique.
                             const PipelineCase& c = info.param;
                             return std::to_string(c.n[0]) + "x" + std::to_string(c.n[1]) + "x" +
                                    std::to_string(c.n[2]) + "_" + std::to_string(c.atoms) + "_atoms";
                         });

TEST(Forces, NoAtoms) {
    kavle::PmeRecip pme({8, 6, 5}, {1.0f, 1.0f, 1.0f}, 2.0f);
    // Empty inputs must yield no forces and an energy of exactly zero.
    const kavle::ForceResult r = pme.forces({}, {});
    EXPECT_TRUE(r.forces.empty());
    EXPECT_EQ(r.energy, 0.0f);
}

TEST(Forces, OppositeChargesAtOnePointCancel) {
    kavle::PmeRecip pme({8, 8, 8}, {1.5f, 1.5f, 1.5f}, 3.0f);
    // Both atoms share one point, and 0.7 and -0.7 are exact negatives in float, so their spread
    // charges cancel cell by cell.
    const std::vector<Vec3> posits{{0.31f, 1.17f, -0.4f}, {0.31f, 1.17f, -0.4f}};
    const std::vector<float> q{0.7f, -0.7f};
    const kavle::ForceResult r = pme.forces(posits, q);
    ASSERT_EQ(r.forces.size(), 2u);
    for (const Vec3& f : r.forces) {
        EXPECT_EQ(f.x, 0.0f);
        EXPECT_EQ(f.y, 0.0f);
        EXPECT_EQ(f.z, 0.0f);
    }
    EXPECT_EQ(r.energy, 0.0f);
}

TEST(Forces, UnchargedAtomFeelsNoForce) {
    kavle::PmeRecip pme({8, 8, 8}, {1.5f, 1.5f, 1.5f}, 3.0f);
    const std::vector<Vec3> posits{{0.1f, 0.2f, 0.3f}, {0.9f, 0.7f, 1.2f}, {0.5f, 0.5f, 0.5f}};
    const std::vector<float> q{1.0f, -1.0f, 0.0f};
    const kavle::ForceResult r = pme.forces(posits, q);
    EXPECT_EQ(r.forces[2].x, 0.0f);
    EXPECT_EQ(r.forces[2].y, 0.0f);
    EXPECT_EQ(r.forces[2].z, 0.0f);
    // Guards against a vacuous pass in which every force comes out zero.
    EXPECT_NE(r.forces[0].x, 0.0f);
}

TEST(Forces, NotANumberPositionSpoilsEverything) {
    kavle::PmeRecip pme({8, 8, 8}, {1.5f, 1.5f, 1.5f}, 3.0f);
    // One NaN coordinate spreads through the grid and the transforms, so every atom's force and
    // the energy must be NaN.
    const std::vector<Vec3> posits{{0.1f, std::numeric_limits<float>::quiet_NaN(), 0.3f}, {0.9f, 0.7f, 1.2f}};
    const std::vector<float> q{1.0f, -1.0f};
    const kavle::ForceResult r = pme.forces(posits, q);
    for (const Vec3& f : r.forces) {
        EXPECT_TRUE(std::isnan(f.x));
        EXPECT_TRUE(std::isnan(f.y));
        EXPECT_TRUE(std::isnan(f.z));
    }
    EXPECT_TRUE(std::isnan(r.energy));
}

// Translating every atom by whole box lengths changes nothing.
TEST(Forces, PeriodicImagesGiveTheSameForces) {
    kavle::PmeRecip pme({16, 16, 16}, {2.0f, 2.0f, 2.0f}, 2.0f);
    const Atoms a = random_atoms(10, {2.0f, 2.0f, 2.0f}, 0.0f, 1.0f, true, 8);
    Atoms shifted = a;
    for (Vec3& p : shifted.posits) {
        // One box length in x and two in y; a tolerance is used because the shifted float
        // positions round differently.
        p.x += 2.0f;
        p.y -= 4.0f;
    }
    const kavle::ForceResult r = pme.forces(a.posits, a.q);
    const kavle::ForceResult s = pme.forces(shifted.posits, shifted.q);
    for (std::size_t i = 0; i < a.posits.size(); ++i) {
        for (int d = 0; d < 3; ++d) EXPECT_NEAR(component(r.forces[i], d), component(s.forces[i], d), 1e-4);
    }
    EXPECT_NEAR(r.energy, s.energy, 1e-5 * r.energy);
}

TEST(Forces, RepeatedCallsGiveIdenticalForces) {
    kavle::PmeRecip pme({16, 12, 10}, {2.0f, 1.5f, 1.25f}, 3.5f);
    // Charges are not neutralised here, so a nonzero net charge is also covered.
    const Atoms a = random_atoms(50, {2.0f, 1.5f, 1.25f}, 0.0f, 1.0f, false, 9);
    const kavle::ForceResult first = pme.forces(a.posits, a.q);
    for (int call = 0; call < 3; ++call) {
        const kavle::ForceResult again = pme.forces(a.posits, a.q);
        ASSERT_EQ(again.forces.size(), first.forces.size());
        for (std::size_t i = 0; i < first.forces.size(); ++i) {
            for (int d = 0; d < 3; ++d) {
                // Forces must repeat bit for bit, while the energy may differ by a rounding.
                ASSERT_EQ(ref::bits(component(again.forces[i], d)), ref::bits(component(first.forces[i], d)));
            }
        }
        EXPECT_NEAR(again.energy, first.energy, 2e-7f * std::abs(first.energy));
    }
}

// Each worker count needs a process of its own: the pool is sized once per process. The grids
// along z are cut into slabs of four planes (10) or eight (70, with up to eight workers). The
// field near the float underflow is transformed without a flush, which the workers' share of the
// scan for an ordinary value decides.
TEST(Forces, IndependentOfTheNumberOfWorkers) {
    // Each case pairs the expected atom count with the subprocess arguments.
    const std::pair<std::size_t, std::vector<std::string>> cases[] = {
        {97, {"forces", "97", "10"}},
        {6000, {"forces", "6000", "10"}},
        {6000, {"forces", "6000", "70"}},
        {5, {"tiny_forces", "5"}}};
    for (const auto& [atoms, args] : cases) {
        std::string reference;
        for (const char* workers : {"1", "2", "3", "8"}) {
            // The worker count reaches the child only through KAVLE_NUM_THREADS, which the child
            // must report back unchanged.
            const probe::Outcome o = probe::run(args, {{"KAVLE_NUM_THREADS", workers}});
            ASSERT_EQ(o.exit_code, 0) << o.err;
            EXPECT_EQ(probe::field(o.out, "workers"), workers);
            const std::string first = probe::field(o.out, "forces1");
            // The field must be twice the byte size of the atoms' Vec3 values, e.g. 97 atoms gives
            // 194 * sizeof(Vec3).
            ASSERT_EQ(first.size(), atoms * sizeof(Vec3) * 2);
            // forces2 comes from a second call in the same process and must equal the first.
            EXPECT_EQ(probe::field(o.out, "forces2"), first) << atoms << " atoms, workers " << workers;
            // The single-worker run sets the reference, and every other worker count must match it
            // exactly.
            if (reference.empty()) {
                reference = first;
            } else {
                EXPECT_EQ(first, reference) << atoms << " atoms, workers " << workers;
            }
        }
    }
}

}  // namespace
