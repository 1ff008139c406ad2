#include "pme_recip.hpp"

#include <cmath>
#include <string>

#include "fault.hpp"
#include "passes.hpp"
#include "pool.hpp"
#include "stencil.hpp"

namespace kavle {
namespace {

// 2^61 floats would exceed the largest allocation of 2^63 - 4 bytes.
constexpr std::uint64_t max_axis = std::uint64_t{1} << 61;
// 2^60 complex values would need 2^63 bytes.
constexpr std::uint64_t max_grid = std::uint64_t{1} << 60;

std::vector<float> wave_vectors(std::uint64_t n, float length) {
    if (n >= max_axis) raise_fault("capacity overflow");
    std::vector<float> k(n);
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
        const float mpi = static_cast<float>(m) * 3.1415927f;
        const float theta = mpi / nf;
        const float s = std::sin(theta) / theta;
        const float s2 = s * s;
        const float s4 = s2 * s2;
        b[j] = s4 * s4;
    }
    return b;
}

std::string length_mismatch(std::size_t left, std::size_t right) {
    return "assertion `left == right` failed\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right);
}

// The stencil of one atom on all three axes, with its wrapped grid coordinates.
struct AtomStencil {
    AxisStencil x, y, z;
    std::array<std::uint64_t, 4> px, py, pz;
};

AtomStencil atom_stencil(const PmeRecip& pme, const Vec3& p) {
    AtomStencil s{axis_stencil(p.x, pme.lx, pme.nx), axis_stencil(p.y, pme.ly, pme.ny),
                  axis_stencil(p.z, pme.lz, pme.nz), {}, {}, {}};
    s.px = stencil_points(s.x.base, pme.nx);
    s.py = stencil_points(s.y.base, pme.ny);
    s.pz = stencil_points(s.z.base, pme.nz);
    return s;
}

// Adds one atom's charge onto the points of its 4x4x4 neighbourhood that `keep` accepts by their z
// coordinate, in the fixed order of the offsets. Each point's value is checked against the grid.
template <typename Keep>
void spread_atom(const PmeRecip& pme, const AtomStencil& s, float c, std::span<Complex> rho, Keep keep) {
    const std::uint64_t len = rho.size();
    for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
            const float wxy = s.x.w[a] * s.y.w[b];
            const float sc = wxy * c;
            for (int d = 0; d < 4; ++d) {
                if (!keep(s.pz[d])) continue;
                const std::uint64_t k = grid_index(s.px[a], s.py[b], s.pz[d], pme.nx, pme.ny);
                if (k >= len) {
                    raise_fault("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                                std::to_string(k));
                }
                const float add = s.z.w[d] * sc;
                rho[k].re = rho[k].re + add;
            }
        }
    }
}

bool distinct(const std::array<std::uint64_t, 4>& p) {
    return p[0] != p[1] && p[0] != p[2] && p[0] != p[3] && p[1] != p[2] && p[1] != p[3] && p[2] != p[3];
}

// The same additions as spread_atom for an atom whose four coordinates are distinct on every axis
// in a grid whose size does not wrap. Each point then receives exactly one addition from the atom,
// so the points may be visited in any order: x innermost, where the points lie side by side.
template <typename Keep>
void spread_atom_distinct(const PmeRecip& pme, const AtomStencil& s, float c, Complex* rho, Keep keep) {
    float sc[4][4];  // [b][a]: (wx[a] * wy[b]) * c
    for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
            const float wxy = s.x.w[a] * s.y.w[b];
            sc[b][a] = wxy * c;
        }
    }
    const bool run = s.px[1] == s.px[0] + 1 && s.px[2] == s.px[0] + 2 && s.px[3] == s.px[0] + 3;
    for (int d = 0; d < 4; ++d) {
        if (!keep(s.pz[d])) continue;
        const float wz = s.z.w[d];
        for (int b = 0; b < 4; ++b) {
            Complex* line = rho + pme.nx * (s.py[b] + pme.ny * s.pz[d]);
            if (run) {
                Complex* r = line + s.px[0];
                for (int a = 0; a < 4; ++a) r[a].re = r[a].re + wz * sc[b][a];
            } else {
                for (int a = 0; a < 4; ++a) line[s.px[a]].re = line[s.px[a]].re + wz * sc[b][a];
            }
        }
    }
}

// For a grid whose size does not wrap, every point of every atom lies inside it.
template <typename Keep>
void spread_atom_in_grid(const PmeRecip& pme, const AtomStencil& s, float c, std::span<Complex> rho, Keep keep) {
    if (distinct(s.px) && distinct(s.py) && distinct(s.pz)) {
        spread_atom_distinct(pme, s, c, rho.data(), keep);
    } else {
        spread_atom(pme, s, c, rho, keep);
    }
}

// Below this many atoms the spreading is not worth handing to the workers.
constexpr std::size_t parallel_spread_atoms = 4096;

// Adds every charge onto its 4x4x4 neighbourhood, atom by atom in input order.
void spread_sequential(const PmeRecip& pme, std::span<const Vec3> posits, std::span<const float> q,
                       std::span<Complex> rho, bool wraps) {
    const auto all = [](std::uint64_t) { return true; };
    for (std::size_t i = 0; i < posits.size(); ++i) {
        const AtomStencil s = atom_stencil(pme, posits[i]);
        if (wraps) {
            spread_atom(pme, s, q[i], rho, all);
        } else {
            spread_atom_in_grid(pme, s, q[i], rho, all);
        }
    }
}

// The same sums, by slabs of z planes on the workers: each slab takes the atoms that reach it in
// input order, so every grid point receives its additions in the order of the sequential loop.
void spread_by_slabs(const PmeRecip& pme, std::span<const Vec3> posits, std::span<const float> q,
                     std::span<Complex> rho) {
    const std::uint64_t thickness = std::max<std::uint64_t>(4, (pme.nz + 63) / 64);
    const std::uint64_t slabs = (pme.nz + thickness - 1) / thickness;

    // The slabs an atom reaches: at most four, listed once each.
    const auto slabs_of = [&](const Vec3& p, auto&& visit) {
        const auto pz = stencil_points(axis_stencil(p.z, pme.lz, pme.nz).base, pme.nz);
        std::uint64_t seen[4];
        int n = 0;
        for (const std::uint64_t z : pz) {
            const std::uint64_t slab = z / thickness;
            bool known = false;
            for (int j = 0; j < n; ++j) known = known || seen[j] == slab;
            if (!known) {
                seen[n++] = slab;
                visit(slab);
            }
        }
    };
    std::vector<std::uint32_t> start(slabs + 1, 0);
    for (const Vec3& p : posits) slabs_of(p, [&](std::uint64_t slab) { ++start[slab + 1]; });
    for (std::uint64_t s = 0; s < slabs; ++s) start[s + 1] += start[s];
    std::vector<std::uint32_t> atoms(start[slabs]);
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < posits.size(); ++i)
        slabs_of(posits[i], [&](std::uint64_t slab) { atoms[fill[slab]++] = static_cast<std::uint32_t>(i); });

    pool::parallel_for(slabs, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t slab = begin; slab < end; ++slab) {
            const auto in_slab = [&](std::uint64_t z) { return z / thickness == slab; };
            for (std::uint32_t j = start[slab]; j < start[slab + 1]; ++j) {
                const std::uint32_t i = atoms[j];
                spread_atom_in_grid(pme, atom_stencil(pme, posits[i]), q[i], rho, in_slab);
            }
        }
    });
}

void spread_charges(const PmeRecip& pme, std::span<const Vec3> posits, std::span<const float> q,
                    std::span<Complex> rho) {
    // Only a grid whose true size wraps can have a point outside it; the fault must then name the
    // first such point in atom order, which the sequential loop finds.
    const unsigned __int128 points = static_cast<unsigned __int128>(pme.nx) * pme.ny * pme.nz;
    const bool wraps = (static_cast<unsigned __int128>(pme.nx) * pme.ny) >> 64 || points >> 64;
    if (wraps || posits.size() < parallel_spread_atoms || posits.size() > UINT32_MAX || pool::worker_count() == 1) {
        spread_sequential(pme, posits, q, rho, wraps);
    } else {
        spread_by_slabs(pme, posits, q, rho);
    }
}

}  // namespace

PmeRecip::PmeRecip(const GridSizes& n, const std::array<float, 3>& l, float alpha_)
    : nx(n[0]), ny(n[1]), nz(n[2]), lx(l[0]), ly(l[1]), lz(l[2]), volume(0.0f), alpha(alpha_) {
    if (!(n[0] >= 4 && n[1] >= 4 && n[2] >= 4)) raise_fault("assertion failed: n.0 >= 4 && n.1 >= 4 && n.2 >= 4");
    kx = wave_vectors(nx, lx);
    ky = wave_vectors(ny, ly);
    kz = wave_vectors(nz, lz);
    bmod_x = bspline_moduli(nx);
    bmod_y = bspline_moduli(ny);
    bmod_z = bspline_moduli(nz);
    const float lylx = ly * lx;
    volume = lylx * lz;
}

ForceResult PmeRecip::forces(std::span<const Vec3> posits, std::span<const float> q) {
    if (posits.size() != q.size()) raise_fault(length_mismatch(posits.size(), q.size()));

    const std::uint64_t n_points = nx * ny * nz;  // wraps when the true product needs more than 64 bits
    if (n_points >= max_grid) raise_fault("capacity overflow");
    Grid rho(n_points);
    spread_charges(*this, posits, q, rho.values());
    fft3_inplace(rho.values(), sizes(), planner, true);

    Grid ex(n_points);
    Grid ey(n_points);
    // The z field takes the charge grid's place: the pass reads each rho[k] before it writes
    // ez[k], and no other index reads it, so one grid serves both and a call holds three.
    Grid& ez = rho;
    pool::worker_count();
    const double energy = forces_part_b(*this, rho.values(), ex.values(), ey.values(), ez.values());

    // Unscaled inverse transforms: with the unnormalised forward transform of the charges, the
    // forces are then the negative gradient of the energy returned above, up to the error of the
    // interpolation; a 1/(nx*ny*nz) factor here would make them that many times too small.
    fft3_inplace_unscaled(ex.values(), sizes(), planner, false);
    fft3_inplace_unscaled(ey.values(), sizes(), planner, false);
    fft3_inplace_unscaled(ez.values(), sizes(), planner, false);

    ForceResult result;
    result.forces = forces_part_c(*this, posits, q, ex.values(), ey.values(), ez.values());
    result.energy = static_cast<float>(energy);
    return result;
}

}  // namespace kavle
