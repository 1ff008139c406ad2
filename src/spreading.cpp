#include "spreading.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pool.hpp"
#include "spread_atom.hpp"
#include "spreading_avx2.hpp"
#include "stencil.hpp"

namespace kavle {
namespace {

// Below this many atoms the spreading is not worth handing to the workers.
constexpr std::size_t parallel_spread_atoms = 4096;
// Atoms handed to the kernel at a time.
constexpr std::size_t chunk = 256;

// Adds every charge onto its 4x4x4 neighbourhood, atom by atom in input order.
void spread_sequential(const PmeRecip& pme, std::span<const Vec3> posits, std::span<const float> q,
                       std::span<Complex> rho, bool wraps) {
    const auto all = [](std::uint64_t) { return true; };
    for (std::size_t i = 0; i < posits.size(); ++i) {
        const AtomStencil s = atom_stencil(pme, posits[i]);
        if (wraps) {
            spread_atom(pme, s, q[i], rho, all);
        } else {
            spread_atom_in_grid(pme, s, q[i], rho, all);
        }
    }
}

// Spreads the atoms that `take` accepts, in input order, onto the planes [z_begin, z_end).
template <typename Take>
void spread_planes(const PmeRecip& pme, std::span<const Vec3> posits, std::span<const float> q,
                   std::span<Complex> rho, std::uint64_t z_begin, std::uint64_t z_end, Take take) {
    if (can_spread_avx2(pme)) {
        std::uint32_t atoms[chunk];
        std::size_t n = 0;
        for (std::size_t i = 0; i < posits.size(); ++i) {
            if (!take(i)) continue;
            atoms[n++] = static_cast<std::uint32_t>(i);
            if (n == chunk) {
                spread_avx2(pme, posits, q, std::span(atoms, n), z_begin, z_end, rho);
                n = 0;
            }
        }
        spread_avx2(pme, posits, q, std::span(atoms, n), z_begin, z_end, rho);
        return;
    }
    const auto keep = [&](std::uint64_t z) { return z >= z_begin && z < z_end; };
    for (std::size_t i = 0; i < posits.size(); ++i)
        if (take(i)) spread_atom_in_grid(pme, atom_stencil(pme, posits[i]), q[i], rho, keep);
}

// The base plane of each atom's z stencil when it lies from -1 to nz, where the four planes need at
// most one wrap; INT32_MIN otherwise, and the planes are then formed in full when needed.

std::vector<std::int32_t> base_planes(const PmeRecip& pme, std::span<const Vec3> posits) {
    std::vector<std::int32_t> planes(posits.size());
    const float nf = static_cast<float>(pme.nz);
    pool::parallel_for(posits.size(), 4096, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            const float frac = posits[i].z / pme.lz;
            const float f = std::floor(frac * nf);
            planes[i] = f >= -1.0f && f <= nf ? static_cast<std::int32_t>(f) : INT32_MIN;
        }
    });
    return planes;
}

// The same sums, by slabs of z planes on the workers: each slab takes the atoms that reach it in
// input order, so every grid point receives its additions in the order of the sequential loop.
void spread_by_slabs(const PmeRecip& pme, std::span<const Vec3> posits, std::span<const float> q,
                     std::span<Complex> rho) {
    const std::uint64_t thickness = std::max<std::uint64_t>(4, (pme.nz + 63) / 64);
    const std::uint64_t slabs = (pme.nz + thickness - 1) / thickness;
    const std::vector<std::int32_t> planes = base_planes(pme, posits);
    const auto nz = static_cast<std::int64_t>(pme.nz);

    pool::parallel_for(slabs, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t slab = begin; slab < end; ++slab) {
            const std::uint64_t z_begin = slab * thickness;
            const std::uint64_t z_end = std::min(pme.nz, z_begin + thickness);
            const auto in_slab = [&](std::uint64_t z) { return z >= z_begin && z < z_end; };
            const auto reaches = [&](std::size_t i) {
                if (planes[i] == INT32_MIN) {
                    const auto pz = stencil_points(axis_stencil(posits[i].z, pme.lz, pme.nz).base, pme.nz);
                    return std::any_of(pz.begin(), pz.end(), in_slab);
                }
                for (std::int64_t d = -1; d <= 2; ++d) {
                    std::int64_t z = planes[i] + d;
                    z += z < 0 ? nz : 0;
                    z -= z >= nz ? nz : 0;
                    if (in_slab(static_cast<std::uint64_t>(z))) return true;
                }
                return false;
            };
            spread_planes(pme, posits, q, rho, z_begin, z_end, reaches);
        }
    });
}

}  // namespace

void spread_charges(const PmeRecip& pme, std::span<const Vec3> posits, std::span<const float> q,
                    std::span<Complex> rho) {
    // Only a grid whose true size wraps can have a point outside it; the fault must then name the
    // first such point in atom order, which the sequential loop finds.
    const unsigned __int128 points = static_cast<unsigned __int128>(pme.nx) * pme.ny * pme.nz;
    const bool wraps = (static_cast<unsigned __int128>(pme.nx) * pme.ny) >> 64 || points >> 64;
    if (wraps) {
        spread_sequential(pme, posits, q, rho, true);
    } else if (posits.size() < parallel_spread_atoms || posits.size() > UINT32_MAX || pool::worker_count() == 1 ||
               points > INT32_MAX) {
        if (posits.size() <= UINT32_MAX) {
            spread_planes(pme, posits, q, rho, 0, pme.nz, [](std::size_t) { return true; });
        } else {
            spread_sequential(pme, posits, q, rho, false);
        }
    } else {
        spread_by_slabs(pme, posits, q, rho);
    }
}

}  // namespace kavle
