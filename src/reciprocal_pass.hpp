#pragma once

#include <cstdint>
#include <span>

#include "grid.hpp"
#include "subnormal.hpp"
#include "tables.hpp"

// The reciprocal-space pass, and the per-index work and per-piece sum that its plain loop and its
// vector kernel share.
namespace kavle {

// The reciprocal-space pass: writes every element of ex, ey, ez from the transformed charge grid
// and returns the energy sum. Each index reads rho[k] before it writes the field elements of k,
// so ez may be rho itself.
double forces_part_b(const Tables& pme, std::span<const Complex> rho, std::span<Complex> ex,
                     std::span<Complex> ey, std::span<Complex> ez);

// phi = (G * rho.re, G * rho.im).
inline Complex potential(float influence, Complex rho) {
    return {influence * rho.re, influence * rho.im};
}

// The complex product (0 - i g) phi, with the zero real part taking part: 0 * phi.re is a signed
// zero, or NaN where phi.re is infinite or NaN. An infinite or NaN part of phi so makes both parts
// NaN, and the sign of a zero part follows from the addition; the zero products must stay.
inline Complex field_element(float g, Complex phi) {
    const float a = 0.0f * phi.re;
    const float b = g * phi.im;
    const float c = 0.0f * phi.im;
    const float d = g * phi.re;
    return {a + b, c - d};
}

// ((double)phi.re * rho.re + (double)phi.im * rho.im) * 0.5.
inline double energy_term(Complex phi, Complex rho) {
    const double rr = static_cast<double>(phi.re) * static_cast<double>(rho.re);
    const double ii = static_cast<double>(phi.im) * static_cast<double>(rho.im);
    return (rr + ii) * 0.5;
}

// Below this exponent the single-precision exponential is +0: its true value lies far under half
// the smallest subnormal. Returning +0 without the call skips the library's slow underflow path,
// which a large part of a fine grid takes. The shortcut is used only if the platform's expf
// agrees at the threshold (it is monotonic, so it then agrees everywhere below).
inline constexpr float underflow_exponent = -105.0f;

// Exponents from here down to the underflow give influence values, potentials and field elements
// near or below the smallest normal float; such indices take the subnormal-safe arithmetic.
inline constexpr float small_exponent = -80.0f;

struct FieldPass {
    const Tables& pme;
    std::span<const Complex> rho;
    std::span<Complex> ex, ey, ez;
    float c;  // 4 pi / volume
    float d;  // -4 alpha^2
    bool skip_underflow;
    // No NaN among the six tables, c and d. Which of two NaNs an operation passes on depends on
    // the order of its operands in the machine code, so only then may another kernel take over.
    bool nan_free;
};

// The pass over the engine's tables and the given grids.
FieldPass field_pass(const Tables& pme, std::span<const Complex> rho, std::span<Complex> ex,
                     std::span<Complex> ey, std::span<Complex> ez);

// The energy terms of indices [begin, end) added to s in index order, writing the three field
// elements of every index on the way: the plain loop, one index at a time.
double fold_terms_scalar(const FieldPass& f, std::uint64_t begin, std::uint64_t end, double s);

// One index of the pass with every float operation from the exponential on done through
// kavle::subnormal: the same bits as the plain float operations, for finite inputs.
struct SmallTerm {
    Complex ex, ey, ez;
    double energy;
};

inline SmallTerm small_term(float e, float c, float b, float g2, float gx, float gy, float gz, Complex rho) {
    using namespace subnormal;
    const double ec = mul(widen(e), widen(c));
    const double bg2 = mul(widen(b), widen(g2));
    const double influence = div(ec, bg2);
    const double rho_re = widen(rho.re);
    const double rho_im = widen(rho.im);
    const double phi_re = mul(influence, rho_re);
    const double phi_im = mul(influence, rho_im);
    // (0 - i g) phi: the zero products are signed zeros, so each sum is exact.
    const auto element = [&](float g) {
        const double gd = widen(g);
        const double re = 0.0 * phi_re + mul(gd, phi_im);
        const double im = 0.0 * phi_im - mul(gd, phi_re);
        return Complex{narrow(re), narrow(im)};
    };
    const double rr = phi_re * rho_re;
    const double ii = phi_im * rho_im;
    return SmallTerm{element(gx), element(gy), element(gz), (rr + ii) * 0.5};
}

}  // namespace kavle
