#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "fft.hpp"
#include "grid.hpp"
#include "vec3.hpp"

namespace kavle {

struct ForceResult {
    std::vector<Vec3> forces;  // one per atom, in input order
    float energy = 0.0f;
};

// Everything about one box and one grid that does not depend on the atoms.
struct PmeRecip {
    std::uint64_t nx, ny, nz;
    float lx, ly, lz;
    float volume;
    float alpha;
    std::vector<float> kx, ky, kz;
    std::vector<float> bmod_x, bmod_y, bmod_z;
    Planner planner;

    // Builds the tables of grid sizes n (each at least 4), box lengths l and splitting parameter alpha.
    PmeRecip(const GridSizes& n, const std::array<float, 3>& l, float alpha);

    GridSizes sizes() const { return {nx, ny, nz}; }

    // Reciprocal-space forces on the atoms and the reciprocal-space energy.
    ForceResult forces(std::span<const Vec3> posits, std::span<const float> q);
};

}  // namespace kavle
