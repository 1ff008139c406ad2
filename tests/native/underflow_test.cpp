// Inputs whose whole reciprocal-space field, or whose whole charge grid, lies near the bottom of the
// float range, against the same algorithm carried out in double precision.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "dft_double.hpp"
#include "pme_recip.hpp"
#include "vec3.hpp"

namespace {

using kavle::Vec3;
using cplx = std::complex<double>;

struct Model {
    double energy = 0.0;
    std::vector<std::array<double, 3>> forces;
};

// One axis of an atom's stencil: the four grid coordinates and their B-spline weights.
struct Axis {
    std::array<std::uint64_t, 4> point;
    std::array<double, 4> w;
};

Axis axis(double p, double l, std::uint64_t n) {
    const double u = p / l * static_cast<double>(n);
    const double f = std::floor(u);
    const double t = u - f;
    const double a = 1.0 - t;
    Axis s{{}, {a * a * a / 6.0, (3.0 * t * t * t - 6.0 * t * t + 4.0) / 6.0,
                (3.0 * t + 3.0 * t * t - 3.0 * t * t * t + 1.0) / 6.0, t * t * t / 6.0}};
    const auto sn = static_cast<std::int64_t>(n);
    for (int d = 0; d < 4; ++d) {
        const std::int64_t i = (static_cast<std::int64_t>(f) - 1 + d) % sn;
        s.point[d] = static_cast<std::uint64_t>(i < 0 ? i + sn : i);
    }
    return s;
}

// The engine's algorithm in double: spreading, forward transform, influence function with the
// B-spline moduli, the three fields (0 - i g) phi transformed back without 1/N, interpolation.
Model pme_double(const kavle::GridSizes& n, const std::array<float, 3>& l, double alpha,
                 const std::vector<Vec3>& posits, const std::vector<float>& q) {
    const std::uint64_t points = n[0] * n[1] * n[2];
    std::vector<std::array<Axis, 3>> stencils;
    std::vector<cplx> rho(points);
    for (std::size_t i = 0; i < posits.size(); ++i) {
        const std::array<Axis, 3> s = {axis(posits[i].x, l[0], n[0]), axis(posits[i].y, l[1], n[1]),
                                       axis(posits[i].z, l[2], n[2])};
        stencils.push_back(s);
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int d = 0; d < 4; ++d)
                    rho[s[0].point[a] + n[0] * (s[1].point[b] + n[1] * s[2].point[d])] +=
                        double(q[i]) * s[0].w[a] * s[1].w[b] * s[2].w[d];
    }
    ref::dft3(rho, n, -1);

    std::array<std::vector<double>, 3> g, bmod;
    for (int dim = 0; dim < 3; ++dim) {
        for (std::uint64_t j = 0; j < n[dim]; ++j) {
            const double s = j > n[dim] / 2 ? double(j) - double(n[dim]) : double(j);
            g[dim].push_back(2.0 * M_PI * s / l[dim]);
            const double m = double(std::min(j, n[dim] - j));
            const double theta = M_PI * m / double(n[dim]);
            bmod[dim].push_back(m == 0 ? 1.0 : std::pow(std::sin(theta) / theta, 8));
        }
    }
    const double volume = double(l[0]) * l[1] * l[2];
    Model out;
    std::array<std::vector<cplx>, 3> field;
    for (auto& f : field) f.assign(points, 0.0);
    for (std::uint64_t k = 0; k < points; ++k) {
        const std::uint64_t ix = k % n[0], iy = (k / n[0]) % n[1], iz = k / (n[0] * n[1]);
        const double gk[3] = {g[0][ix], g[1][iy], g[2][iz]};
        const double g2 = gk[0] * gk[0] + gk[1] * gk[1] + gk[2] * gk[2];
        if (g2 == 0.0) continue;
        const double b = bmod[0][ix] * bmod[1][iy] * bmod[2][iz];
        const double influence = 4.0 * M_PI / volume * std::exp(-g2 / (4.0 * alpha * alpha)) / (b * g2);
        const cplx phi = influence * rho[k];
        out.energy += 0.5 * (phi.real() * rho[k].real() + phi.imag() * rho[k].imag());
        for (int dim = 0; dim < 3; ++dim) field[dim][k] = cplx(0.0, -gk[dim]) * phi;
    }
    for (auto& f : field) ref::dft3(f, n, +1);
    for (std::size_t i = 0; i < posits.size(); ++i) {
        const auto& s = stencils[i];
        std::array<double, 3> f{};
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int d = 0; d < 4; ++d) {
                    const std::uint64_t k = s[0].point[a] + n[0] * (s[1].point[b] + n[1] * s[2].point[d]);
                    const double w = s[0].w[a] * s[1].w[b] * s[2].w[d];
                    for (int dim = 0; dim < 3; ++dim) f[dim] += w * field[dim][k].real();
                }
        for (int dim = 0; dim < 3; ++dim) f[dim] *= q[i];
        out.forces.push_back(f);
    }
    return out;
}

struct TinyCase {
    std::string name;
    kavle::GridSizes n;
    std::array<float, 3> l;
    float alpha;
    std::vector<Vec3> posits;
    std::vector<float> q;
};

std::ostream& operator<<(std::ostream& os, const TinyCase& c) { return os << c.name; }

float component(const Vec3& v, int d) { return d == 0 ? v.x : d == 1 ? v.y : v.z; }

class NearUnderflow : public ::testing::TestWithParam<TinyCase> {};

// Forces within 1e-3 of the largest force and the energy within 1e-4 of the double model's, and
// for two atoms forces that are equal and opposite to the same accuracy.
TEST_P(NearUnderflow, AgreesWithTheDoubleModel) {
    const TinyCase& c = GetParam();
    kavle::PmeRecip pme(c.n, c.l, c.alpha);
    const kavle::ForceResult r = pme.forces(c.posits, c.q);
    const Model m = pme_double(c.n, c.l, c.alpha, c.posits, c.q);

    double largest = 0.0;
    for (const auto& f : m.forces) {
        for (const double v : f) largest = std::max(largest, std::abs(v));
    }
    ASSERT_GT(largest, 0.0);
    ASSERT_GT(m.energy, 0.0);
    EXPECT_NEAR(r.energy, m.energy, 1e-4 * m.energy);
    for (std::size_t i = 0; i < c.posits.size(); ++i) {
        for (int d = 0; d < 3; ++d) {
            EXPECT_NEAR(component(r.forces[i], d), m.forces[i][d], 1e-3 * largest)
                << "atom " << i << " axis " << d << "; largest force " << largest;
        }
    }
    if (c.posits.size() == 2) {
        for (int d = 0; d < 3; ++d) {
            EXPECT_NEAR(double(component(r.forces[0], d)), -double(component(r.forces[1], d)), 1e-3 * largest)
                << "axis " << d;
        }
    }
}

// A box of side 1 whose first shell's Gaussian factor exp(-(2 pi)^2 / (4 alpha^2)) is about e^-87,
// so that every field element lies near or below the smallest normal float; and charges near
// 1e-36 and 1e-38 in a box so thin along z that its volume is 1e-37, which lifts the potentials of
// a charge grid near the underflow back into the normal range.
const std::vector<Vec3> two_atoms = {{0.1f, 0.2f, 0.3f}, {0.6f, 0.45f, 0.8f}};
const std::vector<Vec3> two_flat_atoms = {{0.1f, 0.2f, 0.0f}, {0.6f, 0.45f, 0.0f}};
const std::array<float, 3> unit_box = {1.0f, 1.0f, 1.0f};
const std::array<float, 3> thin_box = {1.0f, 1.0f, 1e-37f};

INSTANTIATE_TEST_SUITE_P(
    Cases, NearUnderflow,
    ::testing::Values(TinyCase{"field_4_alpha_0334", {4, 4, 4}, unit_box, 0.334f, two_atoms, {1.0f, -0.5f}},
                      TinyCase{"field_4_alpha_0337", {4, 4, 4}, unit_box, 0.337f, two_atoms, {1.0f, -0.5f}},
                      TinyCase{"field_16_alpha_0334", {16, 16, 16}, unit_box, 0.334f, two_atoms, {1.0f, -0.5f}},
                      TinyCase{"field_16_alpha_0337", {16, 16, 16}, unit_box, 0.337f, two_atoms, {1.0f, -0.5f}},
                      TinyCase{"charges_1e36", {8, 8, 4}, thin_box, 3.0f, two_flat_atoms, {1e-36f, -0.5e-36f}},
                      TinyCase{"charges_1e38", {8, 8, 4}, thin_box, 3.0f, two_flat_atoms, {1e-38f, -0.5e-38f}},
                      TinyCase{"charges_1e38_16", {16, 16, 4}, thin_box, 3.0f, two_flat_atoms,
                               {1e-38f, -0.5e-38f}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
