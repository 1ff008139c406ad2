#pragma once

#include <cstdint>
#include <span>

#include "grid.hpp"
#include "tables.hpp"
#include "vec3.hpp"

namespace kavle {

// Whether spread_avx2 can run on this processor for this grid: the grid's indices must fit the
// 32-bit lanes of the stencils.
bool can_spread_avx2(const Tables& pme);

// Adds the charges of `atoms`, one after the other in that order, onto the points of their
// neighbourhoods whose z coordinate lies in [z_begin, z_end): the same additions, in the same order
// for every point, as spread_atom. The stencils are formed eight atoms at a time.
void spread_avx2(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
                 std::span<const std::uint32_t> atoms, std::uint64_t z_begin, std::uint64_t z_end,
                 std::span<Complex> rho);

}  // namespace kavle
