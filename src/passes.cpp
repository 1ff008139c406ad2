/*
 * Turns the transformed charge grid into field grids and an energy, then turns the real-space
 * fields back into per-atom forces. forces_part_b visits every grid point once, writing the three
 * field grids and adding up an energy term per point. forces_part_c reads only those grids' real
 * parts, after the caller's inverse transforms, over each atom's 4x4x4 stencil.
 */
#include "passes.hpp"

#include <cmath>

#include "pool.hpp"
#include "stencil.hpp"

namespace kavle {
namespace {

// Pieces of the energy sum and of the atom range; fixed, so results do not depend on the workers.
constexpr std::uint64_t grid_grain = 16384;
constexpr std::uint64_t atom_grain = 256;

}  // namespace

double forces_part_b(const PmeRecip& pme, std::span<const Complex> rho, std::span<Complex> ex,
                     std::span<Complex> ey, std::span<Complex> ez) {
    const std::uint64_t nx = pme.nx;
    const std::uint64_t ny = pme.ny;
    const std::uint64_t nxy = nx * ny;
    const float c = 12.566371f / pme.volume;
    const float neg4alpha = -4.0f * pme.alpha;
    // d is -4 alpha^2, so exponent = g2 / d; with alpha 0.5, d is -1 and g2 = 2 gives exp(-2).
    const float d = neg4alpha * pme.alpha;

    // x varies fastest: with nx = ny = 4, k = 21 gives ix = 1, iy = 1, iz = 1.
    const auto term = [&](std::uint64_t k) -> double {
        const std::uint64_t ix = k % nx;
        const std::uint64_t iy = (k / nx) % ny;
        const std::uint64_t iz = k / nxy;
        const float gx = pme.kx[ix];
        const float gy = pme.ky[iy];
        const float gz = pme.kz[iz];
        const float gz2 = gz * gz;
        // gz^2 is rounded first, then y and x each join in one fused multiply-add; another order
        // gives other bits.
        const float g2 = std::fmaf(gx, gx, std::fmaf(gy, gy, gz2));
        // Points where g2 is zero get zero fields and add nothing, which keeps the division in
        // influence away from zero.
        if (g2 == 0.0f) {
            ex[k] = Complex{0.0f, 0.0f};
            ey[k] = Complex{0.0f, 0.0f};
            ez[k] = Complex{0.0f, 0.0f};
            return 0.0;
        }
        const float bxy = pme.bmod_x[ix] * pme.bmod_y[iy];
        const float b = bxy * pme.bmod_z[iz];
        const float exponent = g2 / d;
        const float e = std::exp(exponent);
        const float ec = e * c;
        const float bg2 = b * g2;
        const float influence = ec / bg2;
        const Complex phi = potential(influence, rho[k]);
        ex[k] = field_element(gx, phi);
        ey[k] = field_element(gy, phi);
        ez[k] = field_element(gz, phi);
        return energy_term(phi, rho[k]);
    };

    return pool::parallel_sum(rho.size(), grid_grain, [&](std::uint64_t begin, std::uint64_t end) {
        // -0.0 is the exact identity of addition, so a piece's sum equals its terms' sum bit for
        // bit, even when every term is -0.0.
        double s = -0.0;
        for (std::uint64_t k = begin; k < end; ++k) s = s + term(k);
        return s;
    });
}

std::vector<Vec3> forces_part_c(const PmeRecip& pme, std::span<const Vec3> posits, std::span<const float> q,
                                std::span<const Complex> ex, std::span<const Complex> ey,
                                std::span<const Complex> ez) {
    const auto force_on = [&](std::size_t i) -> Vec3 {
        const Vec3 p = posits[i];
        const AxisStencil sx = axis_stencil(p.x, pme.lx, pme.nx);
        const AxisStencil sy = axis_stencil(p.y, pme.ly, pme.ny);
        const AxisStencil sz = axis_stencil(p.z, pme.lz, pme.nz);
        const auto px = stencil_points(sx.base, pme.nx);
        const auto py = stencil_points(sy.base, pme.ny);
        const auto pz = stencil_points(sz.base, pme.nz);
        double fx = 0.0;
        double fy = 0.0;
        double fz = 0.0;
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) {
                const float wxy = sy.w[b] * sx.w[a];
                for (int c = 0; c < 4; ++c) {
                    const std::uint64_t idx = grid_index(px[a], py[b], pz[c], pme.nx, pme.ny);
                    // The single-precision weight widens to double exactly, so each fused
                    // multiply-add rounds once.
                    const double w = static_cast<double>(sz.w[c] * wxy);
                    fx = std::fma(w, static_cast<double>(ex[idx].re), fx);
                    fy = std::fma(w, static_cast<double>(ey[idx].re), fy);
                    fz = std::fma(w, static_cast<double>(ez[idx].re), fz);
                }
            }
        }
        // The charge scales the finished sums once, in double, before the narrowing to float.
        const double qi = static_cast<double>(q[i]);
        return Vec3{static_cast<float>(qi * fx), static_cast<float>(qi * fy), static_cast<float>(qi * fz)};
    };

    std::vector<Vec3> forces(posits.size());
    pool::parallel_for(posits.size(), atom_grain, [&](std::uint64_t begin, std::uint64_t end) {
        // Each atom index falls in exactly one piece, so workers write disjoint slots.
        for (std::uint64_t i = begin; i < end; ++i) forces[i] = force_on(i);
    });
    return forces;
}

}  // namespace kavle
