#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "fft.hpp"
#include "grid.hpp"
#include "tables.hpp"
#include "vec3.hpp"

namespace kavle {

struct ForceResult {
    std::vector<Vec3> forces;  // one per atom, in input order
    float energy = 0.0f;
};

// The engine value: the tables of one box and one grid, which it hands to the stages, and the
// planner whose plans the transforms of its force evaluations share.
struct PmeRecip {
    Tables tables;
    Planner planner;

    // Builds the tables of grid sizes n (each at least 4), box lengths l and splitting parameter alpha.
    PmeRecip(const GridSizes& n, const std::array<float, 3>& l, float alpha);

    // Reciprocal-space forces on the atoms and the reciprocal-space energy.
    ForceResult forces(std::span<const Vec3> posits, std::span<const float> q);
};

}  // namespace kavle
