#include "short_range.hpp"

#include <cmath>

namespace kavle {

namespace {
// 1 / sqrt(pi) with pi, the root and the quotient each rounded to single precision; one unit in
// the last place below the nearest float to 1/sqrt(pi).
constexpr float K = 0.56418955f;
}  // namespace

std::pair<Vec3, float> force_coulomb_short_range(const Vec3& dir, float dist, float inv_dist, float q_0,
                                                 float q_1, float cutoff_dist, float alpha) {
    if (dist > cutoff_dist) return {Vec3{0.0f, 0.0f, 0.0f}, 0.0f};

    const float ar = dist * alpha;
    const float ec = static_cast<float>(std::erfc(static_cast<double>(ar)));
    const float qq = q_0 * q_1;
    // The exponent is (-ar) * ar, the same value as -(ar * ar) for every ar.
    const float neg_ar = -ar;
    const float ar2 = neg_ar * ar;
    const float eg = std::exp(ar2);

    // 2 * alpha exactly; then each factor of ta and tb rounded in the order written.
    const float two_alpha = alpha + alpha;
    const float ta1 = two_alpha * eg;
    const float ta2 = ta1 * K;
    const float ta = ta2 * inv_dist;
    const float tb1 = inv_dist * ec;
    const float tb = tb1 * inv_dist;
    const float m = ta + tb;
    const float s = qq * m;

    // Each component is dir times s, formed once; (dir * qq) * m would round differently.
    const Vec3 force{dir.x * s, dir.y * s, dir.z * s};
    const float e1 = qq * inv_dist;
    const float energy = e1 * ec;
    return {force, energy};
}

}  // namespace kavle
