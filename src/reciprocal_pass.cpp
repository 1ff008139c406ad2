#include "interpolation.hpp"

#include <cmath>

#include "atom_order.hpp"
#include "interpolation_avx2.hpp"
#include "pool.hpp"
#include "reciprocal_pass.hpp"
#include "reciprocal_pass_avx2.hpp"
#include "stencil.hpp"
#include "subnormal.hpp"

namespace kavle {
namespace {

// Pieces of the energy sum and of the atom range; fixed, so results do not depend on the workers.
constexpr std::uint64_t grid_grain = 16384;
constexpr std::uint64_t atom_grain = 256;
// From these sizes on, the interpolation takes the atoms plane by plane: the three field grids
// then hold at least 1.5 MiB of values, more than the caches nearest a core.
constexpr std::size_t ordered_atoms = 4096;
constexpr std::size_t ordered_points = std::size_t{1} << 16;

// Whether the processor has fused multiply-add instructions. The kernels below are compiled
// twice, with and without them; a fused multiply-add rounds once either way, so both give the same
// bits, and the library call that the generic build makes is only slower.
bool has_fma() {
    static const bool yes = __builtin_cpu_supports("fma");
    return yes;
}

// Whether the platform's expf is +0 at underflow_exponent, so that the pass may skip the call below it.
bool exp_underflows_below_threshold() {
    static const bool yes = [] {
        volatile float x = underflow_exponent;
        const float e = std::exp(x);
        return e == 0.0f && !std::signbit(e);
    }();
    return yes;
}

// The energy terms of indices [begin, end) added to s in index order, writing the three field
// elements of every index on the way.
[[gnu::always_inline]] inline double fold_terms(const FieldPass& f, std::uint64_t begin, std::uint64_t end,
                                                double s) {
    const Tables& pme = f.pme;
    const std::uint64_t nx = pme.nx;
    const std::uint64_t ny = pme.ny;
    // The coordinates of k are stepped along with k rather than divided out at every index.
    std::uint64_t ix = begin % nx;
    std::uint64_t iy = (begin / nx) % ny;
    std::uint64_t iz = begin / (nx * ny);
    for (std::uint64_t k = begin; k < end; ++k) {
        const float gx = pme.kx[ix];
        const float gy = pme.ky[iy];
        const float gz = pme.kz[iz];
        const float gz2 = gz * gz;
        const float g2 = std::fmaf(gx, gx, std::fmaf(gy, gy, gz2));
        double term = 0.0;
        if (g2 == 0.0f) {
            f.ex[k] = Complex{0.0f, 0.0f};
            f.ey[k] = Complex{0.0f, 0.0f};
            f.ez[k] = Complex{0.0f, 0.0f};
        } else {
            const float bxy = pme.bmod_x[ix] * pme.bmod_y[iy];
            const float b = bxy * pme.bmod_z[iz];
            const float exponent = g2 / f.d;
            const float e = f.skip_underflow && exponent < underflow_exponent ? 0.0f : std::exp(exponent);
            const Complex rho = f.rho[k];
            // Only finite, normal operands take the other road; a NaN or infinite input keeps
            // the plain operations, whose NaN results are then trivially the same.
            if (exponent < small_exponent && e != 0.0f && std::isnormal(f.c) && std::isnormal(b * g2) &&
                std::isfinite(rho.re) && std::isfinite(rho.im)) {
                const SmallTerm t = small_term(e, f.c, b, g2, gx, gy, gz, rho);
                f.ex[k] = t.ex;
                f.ey[k] = t.ey;
                f.ez[k] = t.ez;
                term = t.energy;
            } else {
                const float ec = e * f.c;
                const float bg2 = b * g2;
                const float influence = ec / bg2;
                const Complex phi = potential(influence, rho);
                f.ex[k] = field_element(gx, phi);
                f.ey[k] = field_element(gy, phi);
                f.ez[k] = field_element(gz, phi);
                term = energy_term(phi, rho);
            }
        }
        s = s + term;
        if (++ix == nx) {
            ix = 0;
            if (++iy == ny) {
                iy = 0;
                ++iz;
            }
        }
    }
    return s;
}

[[gnu::target("fma")]] double fold_terms_fma(const FieldPass& f, std::uint64_t begin, std::uint64_t end,
                                             double s) {
    return fold_terms(f, begin, end, s);
}

double fold_terms_generic(const FieldPass& f, std::uint64_t begin, std::uint64_t end, double s) {
    return fold_terms(f, begin, end, s);
}

struct InterpolationPass {
    const Tables& pme;
    std::span<const Vec3> posits;
    std::span<const float> q;
    std::span<const Complex> ex, ey, ez;
};

// The forces of atoms i .. i + lanes - 1, each written into its own slot. Every atom's sums run in
// their fixed order; taking several atoms side by side only lets their chains of fused
// multiply-adds overlap in the processor.
template <int lanes>
[[gnu::always_inline]] inline void interpolate_atoms(const InterpolationPass& f, std::uint64_t i, Vec3* out) {
    const Tables& pme = f.pme;
    AxisStencil sx[lanes], sy[lanes], sz[lanes];
    std::array<std::uint64_t, 4> px[lanes], py[lanes], pz[lanes];
    double fx[lanes], fy[lanes], fz[lanes];
    for (int l = 0; l < lanes; ++l) {
        const Vec3 p = f.posits[i + l];
        sx[l] = axis_stencil(p.x, pme.lx, pme.nx);
        sy[l] = axis_stencil(p.y, pme.ly, pme.ny);
        sz[l] = axis_stencil(p.z, pme.lz, pme.nz);
        px[l] = stencil_points(sx[l].base, pme.nx);
        py[l] = stencil_points(sy[l].base, pme.ny);
        pz[l] = stencil_points(sz[l].base, pme.nz);
        fx[l] = 0.0;
        fy[l] = 0.0;
        fz[l] = 0.0;
    }
    for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
            float wxy[lanes];
            std::uint64_t row[lanes];
            for (int l = 0; l < lanes; ++l) {
                wxy[l] = sy[l].w[b] * sx[l].w[a];
                row[l] = px[l][a] + pme.nx * py[l][b];
            }
            for (int c = 0; c < 4; ++c) {
                for (int l = 0; l < lanes; ++l) {
                    const std::uint64_t idx = row[l] + pme.nx * pme.ny * pz[l][c];
                    const double w = static_cast<double>(sz[l].w[c] * wxy[l]);
                    fx[l] = std::fma(w, static_cast<double>(f.ex[idx].re), fx[l]);
                    fy[l] = std::fma(w, static_cast<double>(f.ey[idx].re), fy[l]);
                    fz[l] = std::fma(w, static_cast<double>(f.ez[idx].re), fz[l]);
                }
            }
        }
    }
    for (int l = 0; l < lanes; ++l) {
        const double qi = static_cast<double>(f.q[i + l]);
        out[i + l] = Vec3{static_cast<float>(qi * fx[l]), static_cast<float>(qi * fy[l]),
                          static_cast<float>(qi * fz[l])};
    }
}

// The forces of atoms [begin, end).
[[gnu::always_inline]] inline void interpolate(const InterpolationPass& f, std::uint64_t begin, std::uint64_t end,
                                               Vec3* out) {
    constexpr int lanes = 4;
    std::uint64_t i = begin;
    for (; i + lanes <= end; i += lanes) interpolate_atoms<lanes>(f, i, out);
    for (; i < end; ++i) interpolate_atoms<1>(f, i, out);
}

[[gnu::target("fma")]] void interpolate_fma(const InterpolationPass& f, std::uint64_t begin, std::uint64_t end,
                                            Vec3* out) {
    interpolate(f, begin, end, out);
}

void interpolate_generic(const InterpolationPass& f, std::uint64_t begin, std::uint64_t end, Vec3* out) {
    interpolate(f, begin, end, out);
}

}  // namespace

FieldPass field_pass(const Tables& pme, std::span<const Complex> rho, std::span<Complex> ex,
                     std::span<Complex> ey, std::span<Complex> ez) {
    const float c = 12.566371f / pme.volume;
    const float neg4alpha = -4.0f * pme.alpha;
    const float d = neg4alpha * pme.alpha;
    bool nan_free = !std::isnan(c) && !std::isnan(d);
    for (const std::vector<float>* table : {&pme.kx, &pme.ky, &pme.kz, &pme.bmod_x, &pme.bmod_y, &pme.bmod_z}) {
        for (const float v : *table) nan_free = nan_free && !std::isnan(v);
    }
    return FieldPass{pme, rho, ex, ey, ez, c, d, exp_underflows_below_threshold(), nan_free};
}

double fold_terms_scalar(const FieldPass& f, std::uint64_t begin, std::uint64_t end, double s) {
    return has_fma() ? fold_terms_fma(f, begin, end, s) : fold_terms_generic(f, begin, end, s);
}

double forces_part_b(const Tables& pme, std::span<const Complex> rho, std::span<Complex> ex,
                     std::span<Complex> ey, std::span<Complex> ez) {
    const FieldPass pass = field_pass(pme, rho, ex, ey, ez);
    const bool vector = can_fold_terms_avx2();
    return pool::parallel_sum(rho.size(), grid_grain, [&](std::uint64_t begin, std::uint64_t end) {
        return vector ? fold_terms_avx2(pass, begin, end) : fold_terms_scalar(pass, begin, end, -0.0);
    });
}

std::vector<Vec3> forces_part_c(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
                                std::span<const Complex> ex, std::span<const Complex> ey,
                                std::span<const Complex> ez) {
    const InterpolationPass pass{pme, posits, q, ex, ey, ez};
    const auto run = has_fma() ? interpolate_fma : interpolate_generic;
    std::vector<Vec3> forces(posits.size());
    if (!can_interpolate_avx2(pme)) {
        pool::parallel_for(posits.size(), atom_grain,
                           [&](std::uint64_t begin, std::uint64_t end) { run(pass, begin, end, forces.data()); });
        return forces;
    }
    // Many atoms on a grid beyond the caches are taken plane by plane.
    const bool ordered = posits.size() >= ordered_atoms && ex.size() >= ordered_points && posits.size() <= UINT32_MAX;
    const std::vector<std::uint32_t> order = ordered ? order_by_plane(pme, posits) : std::vector<std::uint32_t>{};
    const std::uint32_t* atoms = ordered ? order.data() : nullptr;
    pool::parallel_for(posits.size(), atom_grain, [&](std::uint64_t begin, std::uint64_t end) {
        begin = interpolate_avx2(pme, posits, q, ex.data(), ey.data(), ez.data(), atoms, begin, end, forces.data());
        for (; begin < end; ++begin) {
            const std::uint64_t i = atoms != nullptr ? atoms[begin] : begin;
            run(pass, i, i + 1, forces.data());
        }
    });
    return forces;
}

}  // namespace kavle
