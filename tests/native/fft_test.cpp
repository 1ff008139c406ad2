#include "fft.hpp"

#include <gtest/gtest.h>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <dlfcn.h>
#include <fftw3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <array>
#include <string>
#include <vector>

#include "dft_double.hpp"
#include "fault.hpp"
#include "grid.hpp"
#include "pool.hpp"
#include "reference.hpp"
#include "subprocess.hpp"

namespace {

using kavle::Complex;
using kavle::GridSizes;

std::uint64_t cells(const GridSizes& n) { return n[0] * n[1] * n[2]; }

std::string name(const GridSizes& n) {
    return std::to_string(n[0]) + "x" + std::to_string(n[1]) + "x" + std::to_string(n[2]);
}

void fill_random(std::span<Complex> g, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (Complex& v : g) v = {d(gen), d(gen)};
}

// The direct DFT of a grid of the engine's values.
std::vector<std::complex<double>> direct_dft(std::span<const Complex> f, const GridSizes& n, int sign) {
    std::vector<std::complex<double>> out(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) out[i] = {f[i].re, f[i].im};
    ref::dft3(out, n, sign);
    return out;
}

class FftSizes : public ::testing::TestWithParam<GridSizes> {};

TEST_P(FftSizes, ForwardThenInverseGivesTheGridBack) {
    const GridSizes n = GetParam();
    kavle::Grid g(cells(n));
    fill_random(g.values(), 1);
    const std::vector<Complex> original(g.values().begin(), g.values().end());
    kavle::Planner planner;
    kavle::fft3_inplace(g.values(), n, planner, true);
    kavle::fft3_inplace(g.values(), n, planner, false);
    for (std::size_t i = 0; i < original.size(); ++i) {
        ASSERT_NEAR(g.values()[i].re, original[i].re, 2e-6) << name(n) << " at " << i;
        ASSERT_NEAR(g.values()[i].im, original[i].im, 2e-6) << name(n) << " at " << i;
    }
}

class DirectSizes : public ::testing::TestWithParam<GridSizes> {};

// Forward: exp(-2 pi i jk/n), unnormalised; inverse: exp(+2 pi i jk/n), unnormalised here.
TEST_P(DirectSizes, MatchesTheDirectTransform) {
    const GridSizes n = GetParam();
    kavle::Planner planner;
    for (bool forward : {true, false}) {
        kavle::Grid g(cells(n));
        fill_random(g.values(), 2);
        const std::vector<std::complex<double>> expected = direct_dft(g.values(), n, forward ? -1 : 1);
        kavle::fft3_inplace_unscaled(g.values(), n, planner, forward);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_NEAR(g.values()[i].re, expected[i].real(), 1e-4) << name(n) << " forward=" << forward << " at " << i;
            ASSERT_NEAR(g.values()[i].im, expected[i].imag(), 1e-4) << name(n) << " forward=" << forward << " at " << i;
        }
    }
    // A buffer of another alignment than the engine's grids transforms the same way.
    std::vector<Complex> storage(cells(n) + 1);
    std::span<Complex> shifted(storage.data() + 1, cells(n));
    fill_random(shifted, 3);
    const std::vector<std::complex<double>> expected = direct_dft(shifted, n, -1);
    kavle::fft3_inplace(shifted, n, planner, true);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(shifted[i].re, expected[i].real(), 1e-4) << name(n) << " shifted at " << i;
        ASSERT_NEAR(shifted[i].im, expected[i].imag(), 1e-4) << name(n) << " shifted at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DirectSizes,
                         ::testing::Values(GridSizes{4, 4, 4}, GridSizes{5, 5, 5}, GridSizes{6, 6, 6},
                                           GridSizes{7, 7, 7}, GridSizes{5, 6, 7}, GridSizes{7, 4, 6},
                                           GridSizes{4, 5, 6}, GridSizes{11, 4, 9}, GridSizes{12, 10, 14},
                                           GridSizes{13, 11, 17}, GridSizes{16, 32, 5}, GridSizes{17, 16, 4}, GridSizes{20, 18, 17},
                                           GridSizes{40, 9, 6}),
                         [](const auto& info) { return name(info.param); });

// The inverse factor is 1/(float)N, formed once and applied as one product per part.
TEST_P(FftSizes, InverseScalesByTheRoundedReciprocal) {
    const GridSizes n = GetParam();
    kavle::Planner planner;
    kavle::Grid scaled(cells(n)), unscaled(cells(n));
    fill_random(scaled.values(), 4);
    fill_random(unscaled.values(), 4);
    kavle::fft3_inplace(scaled.values(), n, planner, false);
    kavle::fft3_inplace_unscaled(unscaled.values(), n, planner, false);
    const float s = 1.0f / static_cast<float>(cells(n));
    for (std::size_t i = 0; i < cells(n); ++i) {
        const float re = unscaled.values()[i].re * s;
        const float im = unscaled.values()[i].im * s;
        ASSERT_EQ(ref::bits(scaled.values()[i].re), ref::bits(re)) << name(n) << " at " << i;
        ASSERT_EQ(ref::bits(scaled.values()[i].im), ref::bits(im)) << name(n) << " at " << i;
    }
}

TEST_P(FftSizes, RepeatedCallsGiveIdenticalBits) {
    const GridSizes n = GetParam();
    kavle::Planner planner;
    for (bool forward : {true, false}) {
        kavle::Grid a(cells(n)), b(cells(n));
        fill_random(a.values(), 5);
        fill_random(b.values(), 5);
        kavle::fft3_inplace(a.values(), n, planner, forward);
        kavle::fft3_inplace(b.values(), n, planner, forward);
        for (std::size_t i = 0; i < cells(n); ++i) {
            ASSERT_EQ(ref::bits(a.values()[i].re), ref::bits(b.values()[i].re));
            ASSERT_EQ(ref::bits(a.values()[i].im), ref::bits(b.values()[i].im));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftSizes,
                         ::testing::Values(GridSizes{4, 4, 4}, GridSizes{5, 5, 5}, GridSizes{6, 6, 6},
                                           GridSizes{7, 7, 7}, GridSizes{5, 6, 7}, GridSizes{7, 4, 6},
                                           GridSizes{4, 5, 6}, GridSizes{16, 9, 11}, GridSizes{32, 32, 32},
                                           GridSizes{60, 60, 60}, GridSizes{96, 80, 72}, GridSizes{17, 19, 23},
                                           GridSizes{64, 48, 40}, GridSizes{257, 5, 4}),
                         [](const auto& info) { return name(info.param); });

TEST(Fft, DeltaTransformsToOnesUnnormalised) {
    const GridSizes n{5, 6, 7};
    kavle::Grid g(cells(n));
    g.values()[0] = {1.0f, 0.0f};
    kavle::Planner planner;
    kavle::fft3_inplace(g.values(), n, planner, true);
    for (const Complex& v : g.values()) {
        ASSERT_NEAR(v.re, 1.0f, 1e-6);
        ASSERT_NEAR(v.im, 0.0f, 1e-6);
    }
}

// In a grid that also holds ordinary values, subnormal values change no output: the transforms
// take them as zero where SSE2 controls the flush, on the calling thread and on the workers alike,
// and count them elsewhere, below the outputs' rounding. The caller's own arithmetic keeps its
// subnormals afterwards.
TEST(Fft, SubnormalInputsCountAsZeroInAnOrdinaryGrid) {
    kavle::pool::worker_count();  // the large grid's transforms take the workers only once they run
    const float tiny = 1e-40f;
    ASSERT_TRUE(std::fpclassify(tiny) == FP_SUBNORMAL);
    for (const GridSizes& n : {GridSizes{5, 6, 7}, GridSizes{64, 32, 40}}) {
        kavle::Grid with(cells(n)), without(cells(n));
        std::mt19937 gen(3);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (std::size_t k = 0; k < cells(n); ++k) {
            const Complex v{tiny * d(gen), tiny * d(gen)};
            with.values()[k] = v;
            without.values()[k] = {std::copysign(0.0f, v.re), std::copysign(0.0f, v.im)};
        }
        // One ordinary value, at the end, where the scan for one reaches last.
        with.values()[cells(n) - 1] = without.values()[cells(n) - 1] = {1e-3f, -2e-3f};
        kavle::Planner planner;
        kavle::fft3_inplace_unscaled(with.values(), n, planner, false);
        kavle::fft3_inplace_unscaled(without.values(), n, planner, false);
        std::size_t differing = 0;
        for (std::size_t k = 0; k < cells(n); ++k) {
            const bool same = ref::bits(with.values()[k].re) == ref::bits(without.values()[k].re) &&
                              ref::bits(with.values()[k].im) == ref::bits(without.values()[k].im);
            if (!same) ++differing;
        }
        EXPECT_EQ(differing, 0u) << n[0] << "x" << n[1] << "x" << n[2];
    }
    volatile float x = 1e-38f;
    EXPECT_EQ(std::fpclassify(x * 1e-3f), FP_SUBNORMAL);
}

// A grid whose every value lies near or below the smallest normal float is transformed with IEEE
// arithmetic, whatever flush mode the caller runs with, and the caller's mode is left as it was.
TEST(Fft, GridNearTheUnderflowKeepsItsSubnormals) {
    kavle::pool::worker_count();
#if defined(__SSE2__)
    const unsigned caller_modes[] = {_mm_getcsr(), _mm_getcsr() | 0x8040u};
#else
    const unsigned caller_modes[] = {0};
#endif
    for (const unsigned mode : caller_modes) {
        for (const GridSizes& n : {GridSizes{5, 6, 7}, GridSizes{64, 32, 40}}) {
            kavle::Grid g(cells(n));
            std::mt19937 gen(5);
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            for (Complex& v : g.values()) v = {1e-39f * d(gen), 1e-39f * d(gen)};
            // The same grid scaled by 2^64 into the normal range, where the transform is exact
            // up to its ordinary rounding, scaled back.
            kavle::Grid scaled(cells(n));
            for (std::size_t k = 0; k < cells(n); ++k)
                scaled.values()[k] = {std::ldexp(g.values()[k].re, 64), std::ldexp(g.values()[k].im, 64)};
            kavle::Planner planner;
#if defined(__SSE2__)
            const unsigned before = _mm_getcsr();
            _mm_setcsr(mode);
#endif
            kavle::fft3_inplace_unscaled(g.values(), n, planner, true);
#if defined(__SSE2__)
            // The control bits; the exception flags below them record what the arithmetic met.
            EXPECT_EQ(_mm_getcsr() & ~0x3fu, mode & ~0x3fu);
            _mm_setcsr(before);
#endif
            kavle::fft3_inplace_unscaled(scaled.values(), n, planner, true);
            double largest = 0.0;
            for (const Complex& v : scaled.values()) {
                largest = std::max(largest, std::ldexp(double(std::abs(v.re)), -64));
                largest = std::max(largest, std::ldexp(double(std::abs(v.im)), -64));
            }
            for (std::size_t k = 0; k < cells(n); ++k) {
                const double re = std::ldexp(double(scaled.values()[k].re), -64);
                const double im = std::ldexp(double(scaled.values()[k].im), -64);
                ASSERT_NEAR(g.values()[k].re, re, 1e-4 * largest) << name(n) << " at " << k;
                ASSERT_NEAR(g.values()[k].im, im, 1e-4 * largest) << name(n) << " at " << k;
            }
        }
    }
}

// On 4x4x4 points the transform flushes subnormals only when some value exceeds 64 * 2^-65 =
// 2^-59. The grid holds m at (0, 0, 0), -m at (0, 2, 0) and 2^-140 at (0, 1, 0): the butterflies
// of the y lines add the first two exactly to zero, so output 0 is 2^-140 with IEEE arithmetic and
// 0 flushed. At or below the bound the subnormal is kept; above it, where SSE2 controls the flush,
// it is dropped.
TEST(Fft, FlushOnlyAboveTheBound) {
    const struct {
        float m;
        bool flushed;
    } cases[] = {
        {0x1p-62f, false},
        {0x1p-59f, false},
        {std::nextafter(0x1p-59f, 1.0f), true},
        {0x1p-58f, true},
    };
#if defined(__SSE2__)
    constexpr bool sse2 = true;
#else
    constexpr bool sse2 = false;
#endif
    const GridSizes n{4, 4, 4};
    for (const auto& c : cases) {
        kavle::Grid g(cells(n));
        g.values()[0] = {c.m, 0.0f};
        g.values()[8] = {-c.m, 0.0f};
        g.values()[4] = {0x1p-140f, 0.0f};
        kavle::Planner planner;
        kavle::fft3_inplace(g.values(), n, planner, true);
        const float expected = c.flushed && sse2 ? 0.0f : 0x1p-140f;
        EXPECT_EQ(ref::bits(g.values()[0].re), ref::bits(expected)) << "m = " << c.m;
    }
}

TEST(Fft, ConstantTransformsToTheZeroFrequency) {
    const GridSizes n{6, 5, 4};
    const Complex c{0.75f, -0.25f};
    kavle::Grid g(cells(n));
    for (Complex& v : g.values()) v = c;
    kavle::Planner planner;
    kavle::fft3_inplace(g.values(), n, planner, true);
    EXPECT_NEAR(g.values()[0].re, 0.75 * 120, 1e-4);
    EXPECT_NEAR(g.values()[0].im, -0.25 * 120, 1e-4);
    for (std::size_t i = 1; i < cells(n); ++i) {
        ASSERT_NEAR(g.values()[i].re, 0.0f, 1e-5) << i;
        ASSERT_NEAR(g.values()[i].im, 0.0f, 1e-5) << i;
    }
}

TEST(Fft, SignConvention) {
    const GridSizes n{4, 4, 4};
    kavle::Grid g(cells(n));
    g.values()[1] = {1.0f, 0.0f};  // cell (1, 0, 0)
    kavle::Planner planner;
    kavle::fft3_inplace(g.values(), n, planner, true);
    // exp(-2 pi i kx / 4) for kx = 0..3 at every (ky, kz).
    const Complex expected[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
    for (std::uint64_t k = 0; k < cells(n); ++k) {
        ASSERT_NEAR(g.values()[k].re, expected[k % 4].re, 1e-6) << k;
        ASSERT_NEAR(g.values()[k].im, expected[k % 4].im, 1e-6) << k;
    }
}

// 5 * fl(1/96) is one unit in the last place above fl(5/96): the factor must be a product.
TEST(Fft, InverseFactorOf4x4x6) {
    const GridSizes n{4, 4, 6};
    const float s = 1.0f / 96.0f;
    const float expected = 5.0f * s;
    ASSERT_EQ(ref::bits(expected), ref::bits(5.0f / 96.0f) + 1);
    kavle::Grid g(cells(n));
    g.values()[0] = {5.0f, 0.0f};
    kavle::Planner planner;
    kavle::fft3_inplace(g.values(), n, planner, false);
    for (const Complex& v : g.values()) {
        ASSERT_EQ(ref::bits(v.re), ref::bits(expected)) << v.re;
        ASSERT_EQ(v.im, 0.0f);
    }
}

TEST(Fft, InverseFactorOf4x4x4IsExact) {
    const GridSizes n{4, 4, 4};
    kavle::Grid g(cells(n));
    g.values()[0] = {3.0f, -1.0f};
    kavle::Planner planner;
    kavle::fft3_inplace(g.values(), n, planner, false);
    for (const Complex& v : g.values()) {
        ASSERT_EQ(v.re, 3.0f / 64.0f);
        ASSERT_EQ(v.im, -1.0f / 64.0f);
    }
}

// N = 257^3 is odd and above 2^24: it becomes N - 1 as a float, and 1/(N - 1) lies one unit in
// the last place above the float nearest to 1/N.
TEST(Fft, InverseFactorOf257Cubed) {
    const GridSizes n{257, 257, 257};
    const std::uint64_t total = cells(n);
    ASSERT_EQ(total, 16974593u);
    ASSERT_EQ(static_cast<float>(total), 16974592.0f);
    const float expected = 1.0f / 16974592.0f;
    ASSERT_EQ(ref::bits(expected), ref::bits(static_cast<float>(1.0 / 16974593.0)) + 1);
    kavle::Grid g(total);
    g.values()[0] = {1.0f, 0.0f};
    kavle::Planner planner;
    kavle::fft3_inplace(g.values(), n, planner, false);
    for (std::size_t i = 0; i < total; ++i) {
        ASSERT_EQ(ref::bits(g.values()[i].re), ref::bits(expected)) << i;
        ASSERT_EQ(g.values()[i].im, 0.0f) << i;
    }
}

// A grid shorter than nx*ny*nz stops at the first row along x that does not fit.
TEST(Fft, ShortGridFault) {
    struct Case {
        GridSizes n;
        std::size_t len;
        std::uint64_t end;
    };
    const Case cases[] = {{{4, 4, 4}, 0, 4}, {{4, 4, 4}, 10, 12}, {{4, 4, 4}, 63, 64},
                          {{5, 6, 7}, 29, 30}, {{5, 6, 7}, 205, 210}, {{7, 5, 4}, 1, 7}};
    for (const Case& c : cases) {
        for (bool scaled : {true, false}) {
            for (bool forward : {true, false}) {
                kavle::Grid g(c.len);
                kavle::Planner planner;
                try {
                    if (scaled) {
                        kavle::fft3_inplace(g.values(), c.n, planner, forward);
                    } else {
                        kavle::fft3_inplace_unscaled(g.values(), c.n, planner, forward);
                    }
                    ADD_FAILURE() << "no fault for " << name(c.n) << " and length " << c.len;
                } catch (const kavle::Fault& f) {
                    EXPECT_EQ(f.message(), "range end index " + std::to_string(c.end) +
                                               " out of range for slice of length " + std::to_string(c.len));
                }
            }
        }
    }
}

// FFTW keeps its wisdom process-wide; whatever else in the process forgets it, or plans other
// shapes and so adds its own, the engine's plans and bits stay the same.
TEST(Fft, PlansDoNotDependOnWhatElseThisProcessTaughtFftw) {
    const GridSizes n{60, 48, 50};
    kavle::Grid input(cells(n));
    fill_random(input.values(), 6);
    auto transformed = [&] {
        kavle::Grid g(cells(n));
        std::copy(input.values().begin(), input.values().end(), g.values().begin());
        kavle::Planner planner;
        kavle::fft3_inplace(g.values(), n, planner, true);
        return std::vector<Complex>(g.values().begin(), g.values().end());
    };
    const std::vector<Complex> first = transformed();
    fftwf_forget_wisdom();
    const std::vector<Complex> after_forgetting = transformed();
    {
        std::vector<Complex> other(60 * 16);
        auto* p = reinterpret_cast<fftwf_complex*>(other.data());
        fftwf_plan plan = fftwf_plan_many_dft(1, std::array<int, 1>{60}.data(), 16, p, nullptr, 1, 60, p,
                                              nullptr, 1, 60, FFTW_FORWARD, FFTW_MEASURE);
        ASSERT_NE(plan, nullptr);
        fftwf_destroy_plan(plan);
    }
    const std::vector<Complex> after_measuring = transformed();
    for (std::size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(ref::bits(after_forgetting[i].re), ref::bits(first[i].re)) << i;
        ASSERT_EQ(ref::bits(after_forgetting[i].im), ref::bits(first[i].im)) << i;
        ASSERT_EQ(ref::bits(after_measuring[i].re), ref::bits(first[i].re)) << i;
        ASSERT_EQ(ref::bits(after_measuring[i].im), ref::bits(first[i].im)) << i;
    }
}

constexpr const char* digest_request = "KAVLE_FFT_TEST_DIGEST";

// A forward and an inverse transform of a fixed 96x96x96 grid, as the hex of every bit of both.
std::string digest_of_fixed_grid() {
    const GridSizes n{96, 96, 96};
    kavle::Grid g(cells(n));
    fill_random(g.values(), 7);
    kavle::Planner planner;
    std::uint64_t h = 1469598103934665603u;  // FNV-1a over the bits
    auto mix = [&](const kavle::Grid& grid) {
        for (const Complex& v : grid.values()) {
            for (std::uint32_t b : {ref::bits(v.re), ref::bits(v.im)}) {
                h = (h ^ b) * 1099511628211u;
            }
        }
    };
    kavle::fft3_inplace(g.values(), n, planner, true);
    mix(g);
    kavle::fft3_inplace(g.values(), n, planner, false);
    mix(g);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

constexpr const char* threads_request = "KAVLE_FFT_TEST_FFTW_THREADS";

// Run by the test below in processes of their own; prints the digest when asked to. Asked for
// FFTW's threads as well, it starts them first, as another library in the process might: that
// registers more solvers with FFTW's planner.
TEST(FftProcess, PrintDigest) {
    if (std::getenv(digest_request) == nullptr) GTEST_SKIP() << "only run from Fft.SameBitsInEveryProcess";
    if (std::getenv(threads_request) != nullptr) {
        void* threads = ::dlopen("libfftw3f_threads.so.3", RTLD_NOW | RTLD_GLOBAL);
        auto* init = threads != nullptr ? reinterpret_cast<int (*)()>(::dlsym(threads, "fftwf_init_threads")) : nullptr;
        if (init == nullptr || init() == 0) {
            std::printf("digest=no-fftw-threads\n");
            return;
        }
    }
    kavle::pool::worker_count();  // so that the transforms take the workers
    std::printf("digest=%s\n", digest_of_fixed_grid().c_str());
}

std::string digest_in_new_process(const std::string& workers, bool fftw_threads = false) {
    std::map<std::string, std::string> env{{digest_request, "1"}, {"KAVLE_NUM_THREADS", workers}};
    if (fftw_threads) env[threads_request] = "1";
    return probe::field(probe::run_self({"--gtest_filter=FftProcess.PrintDigest"}, env).out, "digest");
}

// The plans depend on the sizes alone and each line's work on nothing but its line, so every
// process, whatever its number of workers, gives the same bits.
TEST(Fft, SameBitsInEveryProcess) {
    const std::string here = digest_of_fixed_grid();
    for (const char* workers : {"1", "3", "8"}) {
        EXPECT_EQ(digest_in_new_process(workers), here) << workers << " workers";
    }
    const std::string with_threads = digest_in_new_process("2", true);
    if (with_threads == "no-fftw-threads") GTEST_SKIP() << "FFTW's threads library is not installed";
    EXPECT_EQ(with_threads, here) << "with FFTW's threads started";
}

}  // namespace
