#include "interpolation.hpp"

#include <cmath>

#include "atom_order.hpp"
#include "cpu.hpp"
#include "interpolation_avx2.hpp"
#include "pool.hpp"
#include "stencil.hpp"

namespace kavle {
namespace {

// Pieces of the atom range; fixed, so the pieces do not depend on the workers.
constexpr std::uint64_t atom_grain = 256;
// From these sizes on, the interpolation takes the atoms plane by plane: the three field grids
// then hold at least 1.5 MiB of values, more than the caches nearest a core.
constexpr std::size_t ordered_atoms = 4096;
constexpr std::size_t ordered_points = std::size_t{1} << 16;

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
                    // wz * (wy * wx) in single precision, widened exactly; then one rounding per
                    // fused multiply-add.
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

KAVLE_TARGET_FMA void interpolate_fma(const InterpolationPass& f, std::uint64_t begin, std::uint64_t end,
                                            Vec3* out) {
    interpolate(f, begin, end, out);
}

void interpolate_generic(const InterpolationPass& f, std::uint64_t begin, std::uint64_t end, Vec3* out) {
    interpolate(f, begin, end, out);
}

}  // namespace

std::vector<Vec3> forces_part_c(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
                                std::span<const Complex> ex, std::span<const Complex> ey,
                                std::span<const Complex> ez) {
    const InterpolationPass pass{pme, posits, q, ex, ey, ez};
    const auto run = cpu::level() >= cpu::Level::fma ? interpolate_fma : interpolate_generic;
    std::vector<Vec3> forces(posits.size());
    bool vector = false;
    if constexpr (cpu::x86_64) vector = can_interpolate_avx2(pme);
    if (!vector) {
        pool::parallel_for(posits.size(), atom_grain,
                           [&](std::uint64_t begin, std::uint64_t end) { run(pass, begin, end, forces.data()); });
        return forces;
    }
    // Many atoms on a grid beyond the caches are taken plane by plane.
    const bool ordered = posits.size() >= ordered_atoms && ex.size() >= ordered_points && posits.size() <= UINT32_MAX;
    const std::vector<std::uint32_t> order = ordered ? order_by_plane(pme, posits) : std::vector<std::uint32_t>{};
    const std::uint32_t* atoms = ordered ? order.data() : nullptr;
    pool::parallel_for(posits.size(), atom_grain, [&](std::uint64_t begin, std::uint64_t end) {
        if constexpr (cpu::x86_64)
            begin = interpolate_avx2(pme, posits, q, ex.data(), ey.data(), ez.data(), atoms, begin, end, forces.data());
        for (; begin < end; ++begin) {
            const std::uint64_t i = atoms != nullptr ? atoms[begin] : begin;
            run(pass, i, i + 1, forces.data());
        }
    });
    return forces;
}

}  // namespace kavle
