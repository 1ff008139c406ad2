#pragma once

#include <span>
#include <vector>

#include "grid.hpp"
#include "tables.hpp"
#include "vec3.hpp"

namespace kavle {

// phi = (G * rho.re, G * rho.im).
inline Complex potential(float influence, Complex rho) {
    return {influence * rho.re, influence * rho.im};
}

// The complex product (0 - i g) phi, with the zero real part taking part.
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

// The reciprocal-space pass: writes every element of ex, ey, ez from the transformed charge grid
// and returns the energy sum. Each index reads rho[k] before it writes the field elements of k,
// so ez may be rho itself.
double forces_part_b(const Tables& pme, std::span<const Complex> rho, std::span<Complex> ex,
                     std::span<Complex> ey, std::span<Complex> ez);

// The interpolation pass: the force on every atom from the real-space field grids, in input order.
std::vector<Vec3> forces_part_c(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
                                std::span<const Complex> ex, std::span<const Complex> ey,
                                std::span<const Complex> ez);

}  // namespace kavle
