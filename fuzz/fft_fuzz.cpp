// fft3_inplace on fuzzed sizes 4..40 (a few up to 62) per axis, at two alignments, with moderate values (checked
// to come back from a forward and an inverse transform), with arbitrary floats (NaN must reach
// every wave vector), and with grids shorter than the sizes (the row fault and its message).

#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "fft.hpp"
#include "fuzz_input.hpp"
#include "grid.hpp"

namespace {

using kavle::Complex;
using kavle::GridSizes;
using fuzz::fail;

std::string describe(const GridSizes& n, std::size_t len, std::size_t offset) {
    return "n=(" + std::to_string(n[0]) + ", " + std::to_string(n[1]) + ", " + std::to_string(n[2]) +
           ") len=" + std::to_string(len) + " offset=" + std::to_string(offset);
}

// Values past the end of the input come from a generator seeded by it, so that large grids are
// not mostly zero.
struct Filler {
    FuzzedDataProvider& in;
    bool wild;
    fuzz::Xorshift rest;

    float next() {
        if (in.remaining_bytes() > 0) {
            return wild ? fuzz::any_float(in) : static_cast<float>(in.ConsumeIntegral<std::int16_t>()) / 256.0f;
        }
        return static_cast<float>(static_cast<std::int16_t>(rest.next() >> 48)) / 256.0f;
    }
};

bool has_nan(const Complex& v) { return std::isnan(v.re) || std::isnan(v.im); }

void run(FuzzedDataProvider& in) {
    const GridSizes n{fuzz::transform_size(in), fuzz::transform_size(in), fuzz::transform_size(in)};
    const std::size_t cells = n[0] * n[1] * n[2];
    // An exhausted input reads zeros: a full grid of moderate values.
    const bool short_grid = in.ConsumeIntegral<std::uint8_t>() >= 236;
    const std::size_t len = short_grid ? in.ConsumeIntegralInRange<std::size_t>(0, cells - 1) : cells;
    const std::size_t offset = in.ConsumeBool() ? 1 : 0;  // a grid that starts 8 bytes further on
    const bool wild = in.ConsumeIntegral<std::uint8_t>() >= 192;
    Filler filler{in, wild, fuzz::Xorshift(in.ConsumeIntegral<std::uint64_t>())};
    const std::string where = describe(n, len, offset) + (wild ? " arbitrary values" : " moderate values");

    std::vector<Complex> storage(len + offset);
    const std::span<Complex> grid(storage.data() + offset, len);
    for (Complex& v : grid) v = {filler.next(), filler.next()};
    const std::vector<Complex> input(grid.begin(), grid.end());

    kavle::Planner planner;
    if (short_grid) {
        // The first row that does not fit ends the transform before it is touched.
        const std::string expected = "range end index " + std::to_string(n[0] * (len / n[0] + 1)) +
                                     " out of range for slice of length " + std::to_string(len);
        for (const bool forward : {true, false}) {
            const std::string got = fuzz::fault_of([&] { kavle::fft3_inplace(grid, n, planner, forward); });
            if (got != expected) fail("short grid fault \"" + got + "\", expected \"" + expected + "\": " + where);
        }
        return;
    }

    kavle::fft3_inplace(grid, n, planner, true);
    bool nan_in = false;
    for (const Complex& v : input) nan_in = nan_in || has_nan(v);
    if (nan_in) {
        // Every output is a sum over every input with a non-zero factor.
        for (std::size_t k = 0; k < grid.size(); ++k)
            if (!has_nan(grid[k])) fail("NaN input, no NaN at index " + std::to_string(k) + ": " + where);
    }
    kavle::fft3_inplace(grid, n, planner, false);

    if (!wild) {
        // Back to the input up to single-precision rounding: the error of each value is far
        // below 1e-4 of the input's norm for these sizes.
        double norm2 = 0.0;
        for (const Complex& v : input) norm2 += double{v.re} * v.re + double{v.im} * v.im;
        const double tolerance = 1e-4 * std::sqrt(norm2);
        for (std::size_t k = 0; k < grid.size(); ++k) {
            const double dre = std::fabs(double{grid[k].re} - input[k].re);
            const double dim = std::fabs(double{grid[k].im} - input[k].im);
            if (!(dre <= tolerance && dim <= tolerance)) {
                fail("round trip off at index " + std::to_string(k) + " by (" + std::to_string(dre) + ", " +
                     std::to_string(dim) + "), tolerance " + std::to_string(tolerance) + ": " + where);
            }
        }
    }

    // The same input through the plans now cached gives the same bits.
    const std::vector<Complex> first(grid.begin(), grid.end());
    std::copy(input.begin(), input.end(), grid.begin());
    kavle::fft3_inplace(grid, n, planner, true);
    kavle::fft3_inplace(grid, n, planner, false);
    for (std::size_t k = 0; k < grid.size(); ++k) {
        if (!fuzz::same_value(first[k].re, grid[k].re) || !fuzz::same_value(first[k].im, grid[k].im)) fail("a second round trip differs at index " + std::to_string(k) + ": " + where);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::keep_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    try {
        run(in);
    } catch (const kavle::Fault& f) {
        fail("unexpected fault \"" + f.message() + "\"");
    } catch (const std::exception& e) {
        fail(std::string("unexpected exception: ") + e.what());
    }
    return 0;
}
