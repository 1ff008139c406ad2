#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

// Single-precision arithmetic carried out in double precision, for values near the bottom of the
// float range. A float operation whose operand or result is subnormal costs the processor a
// microcode assist; here every float value is held as the double of the same value, each
// operation is done exactly or correctly rounded in double, and the result is rounded to the
// float grid by hand, so no float subnormal is ever formed by the floating-point unit. The
// results are the float operations' bits.
namespace kavle::subnormal {

// The float `v` as a double, with no floating-point operation on a subnormal float.
inline double widen(float v) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(v);
    if ((u & 0x7f800000u) != 0) return static_cast<double>(v);
    const double magnitude = static_cast<double>(u & 0x007fffffu) * 0x1p-149;
    return (u >> 31) != 0 ? -magnitude : magnitude;
}

// The float nearest the double x (ties to even), as a double. Where the float is
// subnormal, adding C moves x into a binade whose spacing is 2^-149, the spacing of the
// subnormal floats, so the addition rounds x exactly as a float operation would; C is an even
// multiple of that spacing, so ties go to even. Subtracting C again is exact.
inline double round_to_float(double x) {
    const double magnitude = std::fabs(x);
    if (!(magnitude < 0x1p-126)) return static_cast<double>(static_cast<float>(x));  // NaN included
    constexpr double C = 0x1.8p-97;
    const double rounded = (magnitude + C) - C;
    return std::copysign(rounded, x);
}

// The float of a double that holds a float value exactly, built from its bits where it is
// subnormal.
inline float narrow(double v) {
    const double magnitude = std::fabs(v);
    if (!(magnitude < 0x1p-126) || magnitude == 0.0) return static_cast<float>(v);  // NaN included
    const auto mantissa = static_cast<std::uint32_t>(magnitude * 0x1p149);
    const std::uint32_t sign = std::signbit(v) ? 0x80000000u : 0u;
    return std::bit_cast<float>(sign | mantissa);
}

// Float products and quotients: the product of two floats is exact in double; the quotient,
// rounded to double and then to float, equals the quotient rounded to float once, since double
// carries more than twice the bits of a float significand.
inline double mul(double a, double b) { return round_to_float(a * b); }
inline double div(double a, double b) { return round_to_float(a / b); }

}  // namespace kavle::subnormal
