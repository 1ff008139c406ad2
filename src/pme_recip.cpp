#include "pme_recip.hpp"

#include <cmath>
#include <string>

#include "fault.hpp"
#include "interpolation.hpp"
#include "pool.hpp"
#include "reciprocal_pass.hpp"
#include "spreading.hpp"

namespace kavle {
namespace {

// 2^61 floats would exceed the largest allocation of 2^63 - 4 bytes.
constexpr std::uint64_t max_axis = std::uint64_t{1} << 61;
// 2^60 complex values would need 2^63 bytes.
constexpr std::uint64_t max_grid = std::uint64_t{1} << 60;

std::vector<float> wave_vectors(std::uint64_t n, float length) {
    if (n >= max_axis) raise_fault("capacity overflow");
    std::vector<float> k(n);
    // 2*pi rounded to single precision, divided by the length once. Each entry is then one product
    // of the converted index and v; (s * 2*pi) / L or any other grouping gives other bits.
    const float v = 6.2831855f / length;
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::int64_t s = j > n / 2 ? static_cast<std::int64_t>(j) - static_cast<std::int64_t>(n)
                                         : static_cast<std::int64_t>(j);
        k[j] = static_cast<float>(s) * v;
    }
    return k;
}

std::vector<float> bspline_moduli(std::uint64_t n) {
    std::vector<float> b(n);
    const float nf = static_cast<float>(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t m = std::min(j, n - j);
        if (m == 0) {
            b[j] = 1.0f;
            continue;
        }
        // pi rounded to single precision; the product is rounded before the quotient.
        const float mpi = static_cast<float>(m) * 3.1415927f;
        const float theta = mpi / nf;
        const float s = std::sin(theta) / theta;
        // s^8 as three roundings of squares, not a call of pow.
        const float s2 = s * s;
        const float s4 = s2 * s2;
        b[j] = s4 * s4;
    }
    return b;
}

std::string length_mismatch(std::size_t left, std::size_t right) {
    return "assertion `left == right` failed\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right);
}

// The sizes checked first, then the six tables in this order, then the volume.
Tables build_tables(const GridSizes& n, const std::array<float, 3>& l, float alpha) {
    if (!(n[0] >= 4 && n[1] >= 4 && n[2] >= 4)) raise_fault("assertion failed: n.0 >= 4 && n.1 >= 4 && n.2 >= 4");
    Tables t{n[0], n[1], n[2], l[0], l[1], l[2], 0.0f, alpha, {}, {}, {}, {}, {}, {}};
    t.kx = wave_vectors(t.nx, t.lx);
    t.ky = wave_vectors(t.ny, t.ly);
    t.kz = wave_vectors(t.nz, t.lz);
    t.bmod_x = bspline_moduli(t.nx);
    t.bmod_y = bspline_moduli(t.ny);
    t.bmod_z = bspline_moduli(t.nz);
    // (ly * lx) * lz: the first product is rounded before the second; other groupings of the
    // three lengths give other bits of the volume, and so of every potential.
    const float lylx = t.ly * t.lx;
    t.volume = lylx * t.lz;
    return t;
}

}  // namespace

PmeRecip::PmeRecip(const GridSizes& n, const std::array<float, 3>& l, float alpha)
    : tables(build_tables(n, l, alpha)) {}

ForceResult PmeRecip::forces(std::span<const Vec3> posits, std::span<const float> q) {
    if (posits.size() != q.size()) raise_fault(length_mismatch(posits.size(), q.size()));

    // Wraps when the true product needs more than 64 bits.
    const std::uint64_t n_points = tables.nx * tables.ny * tables.nz;
    if (n_points >= max_grid) raise_fault("capacity overflow");
    Grid rho(n_points);
    spread_charges(tables, posits, q, rho.values());
    fft3_inplace(rho.values(), tables.sizes(), planner, true);

    Grid ex(n_points);
    Grid ey(n_points);
    // The z field takes the charge grid's place: the pass reads each rho[k] before it writes
    // ez[k], and no other index reads it, so one grid serves both and a call holds three.
    Grid& ez = rho;
    // The process's first request for workers starts the pool. The stages above take the workers
    // only once they run, so a call that ends before here, or runs short of memory for its grids,
    // leaves no pool behind.
    pool::worker_count();
    const double energy = forces_part_b(tables, rho.values(), ex.values(), ey.values(), ez.values());

    // Unscaled inverse transforms: with the unnormalised forward transform of the charges, the
    // forces are then the negative gradient of the energy returned above, up to the error of the
    // interpolation; a 1/(nx*ny*nz) factor here would make them that many times too small.
    fft3_inplace_unscaled(ex.values(), tables.sizes(), planner, false);
    fft3_inplace_unscaled(ey.values(), tables.sizes(), planner, false);
    fft3_inplace_unscaled(ez.values(), tables.sizes(), planner, false);

    ForceResult result;
    result.forces = forces_part_c(tables, posits, q, ex.values(), ey.values(), ez.values());
    result.energy = static_cast<float>(energy);
    return result;
}

}  // namespace kavle
