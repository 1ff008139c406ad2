#pragma once

#include <array>
#include <utility>

#include "binding/ref.hpp"
#include "vec3.hpp"

namespace kavle_py {

// The engine's pair term on converted arguments: dir as three values, the rest unchanged.
std::pair<kavle::Vec3, float> force_coulomb_short_range(const std::array<float, 3>& dir, float dist, float inv_dist,
                                                        float q_0, float q_1, float cutoff_dist, float alpha);

// The method-table entry of the module function force_coulomb_short_range.
const PyMethodDef& force_coulomb_short_range_method();

}  // namespace kavle_py
