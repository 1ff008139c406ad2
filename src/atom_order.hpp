#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pme_recip.hpp"
#include "vec3.hpp"

namespace kavle {

// The atoms ordered by the z plane of their stencils, atoms of one plane in input order. Passes
// that treat atoms independently run in this order so that consecutive atoms touch the same few
// planes of a grid too large for the caches. The result has one entry per atom.
std::vector<std::uint32_t> order_by_plane(const PmeRecip& pme, std::span<const Vec3> posits);

}  // namespace kavle
