#include "reciprocal_pass_avx2.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cpu.hpp"
#include "grid.hpp"
#include "pme_recip.hpp"
#include "reciprocal_pass.hpp"
#include "reference.hpp"

namespace {

using kavle::Complex;

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

struct Engine {
    const char* name;
    kavle::GridSizes n;
    std::array<float, 3> l;
    float alpha;
};

void PrintTo(const Engine& engine, std::ostream* os) { *os << engine.name; }

// Rows of every length modulo 8, rows long enough for their second half to take the exponentials
// of the first, and boxes and alphas that give zero wave vectors, exponents below the underflow,
// near-underflow terms and plain ones, infinite potentials, and tables or constants with NaN,
// infinities and subnormals.
const Engine engines[] = {
    {"rows_of_4", {4, 5, 6}, {1.0f, 1.0f, 1.0f}, 2.0f},
    {"rows_of_5", {5, 7, 4}, {1.3f, 0.9f, 1.1f}, 3.0f},
    {"rows_of_7", {7, 4, 9}, {1.7f, 2.1f, 1.3f}, 0.5f},
    {"rows_of_9", {9, 6, 5}, {0.8f, 1.2f, 1.0f}, 2.5f},
    {"rows_of_13", {13, 11, 7}, {2.0f, 2.0f, 2.0f}, 4.0f},
    {"rows_of_16", {16, 12, 10}, {1.7f, 2.1f, 1.3f}, 1.25f},
    {"rows_of_33", {33, 17, 29}, {1.7f, 2.1f, 1.3f}, 0.9f},
    {"near_underflow", {40, 36, 30}, {1.7f, 2.1f, 1.3f}, 1.0f},
    {"fine_grid", {64, 20, 18}, {4.0f, 4.0f, 4.0f}, 3.0f},
    {"no_screening", {11, 8, 7}, {1.0f, 1.0f, 1.0f}, 0.0f},
    {"infinite_alpha", {14, 8, 7}, {1.0f, 1.0f, 1.0f}, inf},
    {"nan_alpha", {9, 8, 7}, {1.0f, 1.0f, 1.0f}, nan},
    {"infinite_box", {9, 8, 7}, {inf, 1.0f, 1.0f}, 1.0f},
    {"zero_box", {9, 8, 7}, {0.0f, 1.0f, 1.0f}, 1.0f},
    {"negative_box", {10, 9, 8}, {-1.5f, 2.0f, 2.0f}, 2.0f},
    {"subnormal_wave_vectors", {12, 5, 4}, {1e20f, 1e-10f, 1e-10f}, 1e-19f},
    {"tiny_box", {16, 9, 8}, {1e-12f, 1e-12f, 1e-12f}, 1e13f},
    {"huge_influence", {64, 6, 5}, {1e19f, 1e-19f, 1e-19f}, 9.9e-19f},
};

float from_bits(std::uint32_t u) { return std::bit_cast<float>(u); }

// Charges of one kind: plain values, values mixed with every kind of special float, values near
// the bottom or the top of the float range, values of every magnitude side by side, and signed
// zeros.
enum class Fill { random, specials, tiny, large, magnitudes, zeros };

kavle::Grid charges(std::uint64_t len, Fill fill, unsigned seed) {
    const float specials[] = {0.0f,
                              -0.0f,
                              inf,
                              -inf,
                              nan,
                              -nan,
                              from_bits(0x7fc12345u),
                              from_bits(0xffd54321u),
                              from_bits(0x7f800001u),  // signaling
                              from_bits(0xff812345u),  // signaling
                              std::numeric_limits<float>::min(),
                              -std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::denorm_min(),
                              0x1p-140f,
                              -0x1.8p-130f,
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              1e-30f};
    kavle::Grid g(len);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(specials)) - 1);
    std::uniform_int_distribution<int> one_in_eight(0, 7);
    const float scales[] = {1e-44f, 1e-40f, 1e-38f, 1e-30f, 1e-10f, 1.0f, 1e10f, 1e30f, 1e38f};
    std::uniform_int_distribution<int> pick_scale(0, static_cast<int>(std::size(scales)) - 1);
    const auto value = [&]() {
        switch (fill) {
            case Fill::random:
                return d(gen);
            case Fill::specials:
                return one_in_eight(gen) < 3 ? specials[pick(gen)] : d(gen);
            case Fill::tiny:
                return d(gen) * 1e-38f;
            case Fill::large:
                return d(gen) * 1e30f;
            case Fill::magnitudes:
                return d(gen) * scales[pick_scale(gen)];
            case Fill::zeros:
                return one_in_eight(gen) < 4 ? 0.0f : -0.0f;
        }
        return 0.0f;
    };
    for (Complex& v : g.values()) {
        v.re = value();
        v.im = value();
    }
    return g;
}

// A grid whose elements no pass writes, so that an element written outside the range shows.
kavle::Grid untouched(std::uint64_t len) {
    kavle::Grid g(len);
    for (Complex& v : g.values()) v = {from_bits(0x7fa0a0a1u), from_bits(0xffb0b0b1u)};
    return g;
}

void expect_same_bits(const kavle::Grid& expected, const kavle::Grid& got, const char* what) {
    for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(ref::bits(got.values()[k].re), ref::bits(expected.values()[k].re)) << what << " re at " << k;
        ASSERT_EQ(ref::bits(got.values()[k].im), ref::bits(expected.values()[k].im)) << what << " im at " << k;
    }
}

// The field grids and the sum of one fold over [begin, end).
struct FoldResult {
    kavle::Grid ex, ey, ez;
    double sum;
};

template <typename Fold>
FoldResult run(const kavle::PmeRecip& pme, const kavle::Grid& rho, bool z_in_rho, bool skip_underflow,
               std::uint64_t begin, std::uint64_t end, Fold fold) {
    const std::uint64_t len = rho.size();
    FoldResult r{untouched(len), untouched(len), untouched(len), 0.0};
    // With z_in_rho the z field takes the charge grid's place, as in a force evaluation.
    if (z_in_rho) std::copy(rho.values().begin(), rho.values().end(), r.ez.values().begin());
    const kavle::Grid& charges = z_in_rho ? r.ez : rho;
    kavle::FieldPass f = kavle::field_pass(pme.tables, charges.values(), r.ex.values(), r.ey.values(), r.ez.values());
    f.skip_underflow = f.skip_underflow && skip_underflow;
    r.sum = fold(f, begin, end);
    return r;
}

class FieldTermsAvx2 : public ::testing::TestWithParam<Engine> {};

// Every field element and the sum, bit for bit, against the plain loop.
TEST_P(FieldTermsAvx2, SameBitsAsThePlainLoop) {
    if (kavle::cpu::level() != kavle::cpu::Level::avx2) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    const Engine& engine = GetParam();
    const kavle::PmeRecip pme(engine.n, engine.l, engine.alpha);
    const std::uint64_t nx = pme.tables.nx;
    const std::uint64_t len = nx * pme.tables.ny * pme.tables.nz;
    // The whole grid, and ranges that begin and end inside rows, inside one row, or are empty.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
        {0, len}, {1, len - 1}, {nx - 3, std::min(len, 2 * nx + 5)}, {nx + 2, nx + 5},
        {len / 3, 2 * len / 3 + 1}, {len / 2, len / 2}, {len - 9, len}};
    const Fill fills[] = {Fill::random, Fill::specials, Fill::tiny, Fill::large, Fill::magnitudes, Fill::zeros};
    const auto plain = [](const kavle::FieldPass& f, std::uint64_t b, std::uint64_t e) {
        return kavle::fold_terms_scalar(f, b, e, -0.0);
    };
    const auto avx2 = [](const kavle::FieldPass& f, std::uint64_t b, std::uint64_t e) {
        return kavle::fold_terms_avx2(f, b, e);
    };
    for (const Fill fill : fills) {
        const kavle::Grid rho = charges(len, fill, static_cast<unsigned>(fill) + 7);
        for (const auto& [begin, end] : ranges) {
            for (const bool z_in_rho : {false, true}) {
                for (const bool skip_underflow : {true, false}) {
                    SCOPED_TRACE("fill " + std::to_string(static_cast<int>(fill)) + " range [" +
                                 std::to_string(begin) + ", " + std::to_string(end) + ") z in rho " +
                                 std::to_string(z_in_rho) + " skip " + std::to_string(skip_underflow));
                    const FoldResult want = run(pme, rho, z_in_rho, skip_underflow, begin, end, plain);
                    const FoldResult got = run(pme, rho, z_in_rho, skip_underflow, begin, end, avx2);
                    expect_same_bits(want.ex, got.ex, "ex");
                    expect_same_bits(want.ey, got.ey, "ey");
                    expect_same_bits(want.ez, got.ez, "ez");
                    ASSERT_EQ(ref::bits(got.sum), ref::bits(want.sum)) << got.sum << " vs " << want.sum;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, FieldTermsAvx2, ::testing::ValuesIn(engines),
                         [](const auto& info) { return std::string(info.param.name); });

// The table above reaches every path of the per-index work: a zero wave vector, an exponent
// below the underflow, a near-underflow term and a plain one, each on some engine.
TEST(FieldTermsAvx2Cases, CoverEveryPath) {
    std::uint64_t zero = 0, skipped = 0, small = 0, plain = 0;
    for (const Engine& engine : engines) {
        const kavle::PmeRecip pme(engine.n, engine.l, engine.alpha);
        const float c = 12.566371f / pme.tables.volume;
        const float a4 = -4.0f * pme.tables.alpha;
        const float d = a4 * pme.tables.alpha;
        for (std::uint64_t iz = 0; iz < pme.tables.nz; ++iz) {
            for (std::uint64_t iy = 0; iy < pme.tables.ny; ++iy) {
                for (std::uint64_t ix = 0; ix < pme.tables.nx; ++ix) {
                    const float gz2 = pme.tables.kz[iz] * pme.tables.kz[iz];
                    const float g2 = std::fmaf(pme.tables.kx[ix], pme.tables.kx[ix], std::fmaf(pme.tables.ky[iy], pme.tables.ky[iy], gz2));
                    const float exponent = g2 / d;
                    if (g2 == 0.0f) {
                        ++zero;
                    } else if (exponent < kavle::underflow_exponent) {
                        ++skipped;
                    } else if (exponent < kavle::small_exponent && std::exp(exponent) != 0.0f && std::isnormal(c)) {
                        ++small;
                    } else {
                        ++plain;
                    }
                }
            }
        }
    }
    EXPECT_GT(zero, 0u);
    EXPECT_GT(skipped, 0u);
    EXPECT_GT(small, 0u);
    EXPECT_GT(plain, 0u);
}

}  // namespace
