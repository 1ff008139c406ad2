#pragma once

#include <cstdint>
#include <span>

#include "tables.hpp"
#include "vec3.hpp"

namespace kavle {

// Whether interpolate_avx2 can run on this processor for this grid: the grid's indices must fit
// the 32-bit lanes of the gathers.
bool can_interpolate_avx2(const Tables& pme);

// The forces of the atoms at positions begin, begin + 1, ... of `order` (or of the atoms
// themselves when order is null), eight at a time, each atom in its own lane of the vectors with
// its sums in the same order as one atom alone. Writes out[i] for every atom i it takes and
// returns the first position it left, fewer than eight before `end`.
std::uint64_t interpolate_avx2(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
                               const Complex* ex, const Complex* ey, const Complex* ez, const std::uint32_t* order,
                               std::uint64_t begin, std::uint64_t end, Vec3* out);

}  // namespace kavle
