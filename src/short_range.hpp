#pragma once

#include <utility>

#include "vec3.hpp"

namespace kavle {

// The erfc-screened Coulomb force (along dir, unnormalised) and energy of one pair, cut off beyond
// cutoff_dist. No units are applied.
std::pair<Vec3, float> force_coulomb_short_range(const Vec3& dir, float dist, float inv_dist, float q_0,
                                                 float q_1, float cutoff_dist, float alpha);

}  // namespace kavle
