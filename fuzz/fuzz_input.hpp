#pragma once

// Shared by the engine's fuzz targets: turning fuzzer bytes into engine arguments, and stopping
// with a readable message when an oracle fails.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "fault.hpp"

namespace fuzz {

// Standard error as it was at start-up. libFuzzer's -close_fd_mask=2 sends fd 2 (and with it the
// engine's fault reports) to /dev/null; oracle failures must still be seen.
inline int& report_fd() {
    static int fd = 2;
    return fd;
}

inline void keep_stderr() {
    const int fd = ::dup(2);
    if (fd >= 0) report_fd() = fd;
}

[[noreturn]] inline void fail(const std::string& what) {
    const std::string text = "\n*** oracle failed: " + what + "\n";
    const ssize_t ignored = ::write(report_fd(), text.data(), text.size());
    (void)ignored;
    std::abort();
}

inline void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// A float with its bits, so that a failure names the exact value.
inline std::string show(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g (0x%08x)", static_cast<double>(v), std::bit_cast<std::uint32_t>(v));
    return buf;
}

inline std::string show(std::uint64_t v) { return std::to_string(v); }

inline bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Equal bits, or both NaN (a NaN's payload is not part of any result).
inline bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || same_bits(a, b); }

// Values that sit on the edges the engine must handle: signed zeros, infinities, NaNs of
// several payloads, the extremes of the format and the edges of the base-index saturation.
inline float special_float(std::uint8_t which) {
    static const float table[] = {
        0.0f,
        -0.0f,
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(),
        std::bit_cast<float>(std::uint32_t{0x7f800001}),  // signalling NaN
        std::bit_cast<float>(std::uint32_t{0xffc12345}),  // negative NaN with a payload
        FLT_MIN,
        FLT_TRUE_MIN,
        -FLT_TRUE_MIN,
        FLT_MAX,
        -FLT_MAX,
        1.0f,
        -1.0f,
        0.5f,
        9223372036854775808.0f,   // 2^63
        -9223372036854775808.0f,  // -2^63
        9223371487098961920.0f,   // the largest float below 2^63
        -9223373136366403584.0f,  // the float below -2^63
        2305843009213693952.0f,   // 2^61
        1e19f,
        16777216.0f,  // 2^24
        8388608.0f,   // 2^23
        -3.2e-10f,
        6.2831855f,
        3.1415927f,
    };
    return table[which % (sizeof table / sizeof table[0])];
}

// Any float: mostly moderate values, often an edge value, a power of two or raw bits.
inline float any_float(FuzzedDataProvider& in) {
    const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
    if (kind < 40) return special_float(in.ConsumeIntegral<std::uint8_t>());
    if (kind < 70) {
        const int e = in.ConsumeIntegralInRange<int>(-149, 127);
        const float p = std::ldexp(1.0f, e);
        return in.ConsumeBool() ? -p : p;
    }
    if (kind < 200) return static_cast<float>(in.ConsumeIntegral<std::int16_t>()) / 256.0f;
    return std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
}

// Mostly a value of [lo, hi] in 65536 steps, otherwise any float.
inline float mostly_in(FuzzedDataProvider& in, float lo, float hi) {
    if (in.ConsumeIntegral<std::uint8_t>() >= 200) return any_float(in);
    const float step = in.ConsumeIntegral<std::uint16_t>() / 65535.0f;
    return lo + (hi - lo) * step;
}

// A grid size of 4..40 (odd and prime sizes included), or now and then 41..62, so that a grid can
// reach the 65536 values from which the transforms run on the pool.
inline std::uint64_t transform_size(FuzzedDataProvider& in) {
    const std::uint8_t b = in.ConsumeIntegral<std::uint8_t>();
    if (b < 240) return 4 + b % 37;
    return 41 + (b - 240) * 21 / 15;
}

// A grid size as above, or sometimes one that the constructor refuses: below 4, or too large
// for a table.
inline std::uint64_t grid_size(FuzzedDataProvider& in) {
    if (in.ConsumeIntegral<std::uint8_t>() < 248) return transform_size(in);
    static const std::uint64_t refused[] = {0, 1, 2, 3, std::uint64_t{1} << 61, std::uint64_t{1} << 63, UINT64_MAX};
    return refused[in.ConsumeIntegralInRange<std::size_t>(0, std::size(refused) - 1)];
}

// Values for inputs larger than the fuzzer's bytes, from a generator seeded by them.
struct Xorshift {
    std::uint64_t state;

    explicit Xorshift(std::uint64_t seed) : state(seed | 1) {}

    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }

    // One of 65536 evenly spaced values of [lo, hi].
    float in(float lo, float hi) { return lo + (hi - lo) * (static_cast<float>(next() >> 48) / 65535.0f); }
};

// Runs f and returns the message of the fault it raised; "" when it raised none.
template <typename F>
std::string fault_of(F&& f) {
    try {
        f();
    } catch (const kavle::Fault& fault) {
        check(!fault.message().empty(), "a fault without a message");
        return fault.message();
    }
    return "";
}

}  // namespace fuzz
