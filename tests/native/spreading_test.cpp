#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "pme_recip.hpp"
#include "reference.hpp"
#include "spreading.hpp"

namespace {

using kavle::Vec3;

struct SpreadCase {
    kavle::GridSizes n;
    std::size_t atoms;
    float lo, hi;  // positions drawn in [lo, hi) times the box
};

// The charge grid bit for bit against the sequential loop of the reference, whether the atoms go
// one by one, eight at a time or by slabs of planes on the workers; with atoms outside the box,
// on its faces and far away among them.
TEST(Spreading, EveryPointTakesItsAdditionsInAtomOrder) {
    const float inf = std::numeric_limits<float>::infinity();
    const SpreadCase cases[] = {
        {{4, 4, 4}, 9, 0.0f, 1.0f},        {{9, 8, 7}, 1000, -0.2f, 1.2f},   {{5, 6, 7}, 4095, -3.0f, 4.0f},
        {{16, 12, 10}, 6000, -0.3f, 1.3f}, {{12, 10, 301}, 9000, 0.0f, 1.0f}, {{33, 40, 300}, 5001, -1.5f, 2.5f},
        {{8, 8, 8}, 5000, 0.49f, 0.51f},   {{128, 96, 90}, 500, -0.1f, 1.1f},
    };
    for (const SpreadCase& c : cases) {
        const ref::Box box{c.n[0], c.n[1], c.n[2], 1.9f, 1.6f, 1.4f, 2.0f};
        kavle::PmeRecip pme(c.n, {box.lx, box.ly, box.lz}, box.alpha);
        std::mt19937 gen(static_cast<unsigned>(c.atoms));
        std::uniform_real_distribution<float> u(c.lo, c.hi);
        std::uniform_real_distribution<float> charge(-1.0f, 1.0f);
        std::vector<Vec3> posits;
        std::vector<float> q;
        for (std::size_t i = 0; i < c.atoms; ++i) {
            posits.push_back({u(gen) * box.lx, u(gen) * box.ly, u(gen) * box.lz});
            q.push_back(charge(gen));
        }
        const Vec3 odd[] = {{1e30f, 0.5f, 0.5f}, {0.5f, -1e30f, 0.5f}, {0.5f, 0.5f, 3e9f}, {box.lx, box.ly, box.lz},
                            {-0.0f, 0.5f, -1e-30f}, {0.5f, 0.5f, -inf}};
        for (std::size_t j = 0; j < std::size(odd) && 11 * j + 3 < posits.size(); ++j) posits[11 * j + 3] = odd[j];

        kavle::Grid got(box.cells()), expected(box.cells());
        kavle::spread_charges(pme.tables, posits, q, got.values());
        ref::spread(box, posits, q, expected.values().data());
        for (std::size_t k = 0; k < box.cells(); ++k) {
            ASSERT_EQ(ref::bits(got.values()[k].re), ref::bits(expected.values()[k].re)) << c.atoms << " atoms, point " << k;
            ASSERT_EQ(ref::bits(got.values()[k].im), ref::bits(expected.values()[k].im)) << c.atoms << " atoms, point " << k;
        }
    }
}

}  // namespace
