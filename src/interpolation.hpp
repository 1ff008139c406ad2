#pragma once

#include <span>
#include <vector>

#include "grid.hpp"
#include "tables.hpp"
#include "vec3.hpp"

namespace kavle {

// The interpolation pass: the force on every atom from the real-space field grids, in input order.
std::vector<Vec3> forces_part_c(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
                                std::span<const Complex> ex, std::span<const Complex> ey,
                                std::span<const Complex> ez);

}  // namespace kavle
