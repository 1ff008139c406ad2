#pragma once

#include <span>

#include "grid.hpp"
#include "tables.hpp"
#include "vec3.hpp"

namespace kavle {

// Adds every charge onto its 4x4x4 neighbourhood of the zeroed grid rho: every point receives its
// additions in atom order. A point outside the grid is a fault naming the first such point.
void spread_charges(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
                    std::span<Complex> rho);

}  // namespace kavle
