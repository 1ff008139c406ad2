#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "fault.hpp"
#include "grid.hpp"
#include "stencil.hpp"
#include "tables.hpp"
#include "vec3.hpp"

// The charge of one atom added onto its 4x4x4 neighbourhood of the grid.
namespace kavle {

// The stencil of one atom on all three axes, with its wrapped grid coordinates.
struct AtomStencil {
    AxisStencil x, y, z;
    std::array<std::uint64_t, 4> px, py, pz;
};

inline AtomStencil atom_stencil(const Tables& pme, const Vec3& p) {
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
inline void spread_atom(const Tables& pme, const AtomStencil& s, float c, std::span<Complex> rho, Keep keep) {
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

inline bool distinct(const std::array<std::uint64_t, 4>& p) {
    return p[0] != p[1] && p[0] != p[2] && p[0] != p[3] && p[1] != p[2] && p[1] != p[3] && p[2] != p[3];
}

// The same additions as spread_atom for an atom whose four coordinates are distinct on every axis
// in a grid whose size does not wrap. Each point then receives exactly one addition from the atom,
// so the points may be visited in any order: x innermost, where the points lie side by side.
template <typename Keep>
inline void spread_atom_distinct(const Tables& pme, const AtomStencil& s, float c, Complex* rho, Keep keep) {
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
inline void spread_atom_in_grid(const Tables& pme, const AtomStencil& s, float c, std::span<Complex> rho, Keep keep) {
    if (distinct(s.px) && distinct(s.py) && distinct(s.pz)) {
        spread_atom_distinct(pme, s, c, rho.data(), keep);
    } else {
        spread_atom(pme, s, c, rho, keep);
    }
}

}  // namespace kavle
