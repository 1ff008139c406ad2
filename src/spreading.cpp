#include "spreading.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "atom_order.hpp"
#include "cpu.hpp"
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
void spread_sequential(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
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

// Spreads the listed atoms, in list order, onto the planes [z_begin, z_end).
void spread_list(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
                 std::span<Complex> rho, std::span<const std::uint32_t> atoms, std::uint64_t z_begin,
                 std::uint64_t z_end) {
    if constexpr (cpu::x86_64) {
        if (can_spread_avx2(pme)) {
            spread_avx2(pme, posits, q, atoms, z_begin, z_end, rho);
            return;
        }
    }
    const auto keep = [&](std::uint64_t z) { return z >= z_begin && z < z_end; };
    for (const std::uint32_t i : atoms) spread_atom_in_grid(pme, atom_stencil(pme, posits[i]), q[i], rho, keep);
}

// Spreads every atom in input order, a chunk at a time.
void spread_all(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
                std::span<Complex> rho) {
    std::uint32_t atoms[chunk];
    for (std::size_t first = 0; first < posits.size(); first += chunk) {
        const std::size_t n = std::min(chunk, posits.size() - first);
        for (std::size_t j = 0; j < n; ++j) atoms[j] = static_cast<std::uint32_t>(first + j);
        spread_list(pme, posits, q, rho, std::span(atoms, n), 0, pme.nz);
    }
}

// Planes per slab. An atom reaches four planes, so thin slabs make many atoms reach two of them
// and have their stencils formed twice; eight planes halve that where there are still a slab per
// worker. The bits do not depend on it.
std::uint64_t slab_thickness(std::uint64_t nz, std::size_t workers) {
    const std::uint64_t planes = nz >= 8 * static_cast<std::uint64_t>(workers) ? 8 : 4;
    return std::max<std::uint64_t>(planes, (nz + 63) / 64);
}

// The same sums, by slabs of z planes on the workers: each slab takes the atoms that reach it in
// input order, so every grid point receives its additions in the order of the sequential loop.
void spread_by_slabs(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
                     std::span<Complex> rho, std::size_t workers) {
    const std::uint64_t thickness = slab_thickness(pme.nz, workers);
    const std::uint64_t slabs = (pme.nz + thickness - 1) / thickness;  // at most 64: a byte each
    // The slab of every plane, looked up rather than divided out four times per atom.
    std::vector<std::uint8_t> slab_of(pme.nz);
    for (std::uint64_t z = 0; z < pme.nz; ++z) slab_of[z] = static_cast<std::uint8_t>(z / thickness);

    // The slabs of each atom's four planes, a byte each, found once for both passes of the sort.
    std::vector<std::uint32_t> reach(posits.size());
    pool::parallel_for(posits.size(), list_chunk, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            const auto pz = stencil_points(axis_base(posits[i].z, pme.lz, pme.nz), pme.nz);
            reach[i] = std::uint32_t{slab_of[pz[0]]} | std::uint32_t{slab_of[pz[1]]} << 8 |
                       std::uint32_t{slab_of[pz[2]]} << 16 | std::uint32_t{slab_of[pz[3]]} << 24;
        }
    });

    // The slabs an atom reaches: at most three, each listed once.
    const AtomLists lists = sort_into_lists(posits.size(), slabs, [&](std::uint64_t i, auto&& visit) {
        std::uint32_t seen[4];
        int n = 0;
        for (int d = 0; d < 4; ++d) {
            const std::uint32_t slab = reach[i] >> (8 * d) & 0xff;
            bool known = false;
            for (int j = 0; j < n; ++j) known = known || seen[j] == slab;
            if (!known) {
                seen[n++] = slab;
                visit(slab);
            }
        }
    });

    pool::parallel_for(slabs, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t slab = begin; slab < end; ++slab) {
            const std::uint64_t z_begin = slab * thickness;
            const std::uint64_t z_end = std::min(pme.nz, z_begin + thickness);
            const std::span<const std::uint32_t> list(lists.atoms.data() + lists.start[slab],
                                                      lists.start[slab + 1] - lists.start[slab]);
            spread_list(pme, posits, q, rho, list, z_begin, z_end);
        }
    });
}

// A fresh grid's pages are zeroed by the kernel at their first touch. For a large grid that the
// calling thread would otherwise touch alone, the workers take the first touches between them, a
// 2 MiB stretch each; the grid is zero already, so the stores change no value.
constexpr std::size_t shared_touch_bytes = std::size_t{8} << 20;

void touch_pages(std::span<Complex> rho) {
    constexpr std::size_t stretch = (std::size_t{2} << 20) / sizeof(Complex);
    constexpr std::size_t page = 4096 / sizeof(Complex);
    pool::parallel_for((rho.size() + stretch - 1) / stretch, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t k = begin * stretch; k < std::min<std::uint64_t>(rho.size(), end * stretch); k += page)
            rho[k].re = 0.0f;
    });
}

}  // namespace

void spread_charges(const Tables& pme, std::span<const Vec3> posits, std::span<const float> q,
                    std::span<Complex> rho) {
    // Only a grid whose true size wraps can have a point outside it; the fault must then name the
    // first such point in atom order, which the sequential loop finds.
    const unsigned __int128 points = static_cast<unsigned __int128>(pme.nx) * pme.ny * pme.nz;
    const bool wraps = (static_cast<unsigned __int128>(pme.nx) * pme.ny) >> 64 || points >> 64;
    // The workers only if an earlier call has started them; the bits are the same either way.
    const std::size_t workers = pool::workers_if_started();
    if (wraps) {
        spread_sequential(pme, posits, q, rho, true);
    } else if (posits.size() < parallel_spread_atoms || posits.size() > UINT32_MAX || workers == 1 ||
               points > INT32_MAX) {
        if (posits.size() <= UINT32_MAX) {
            if (rho.size() * sizeof(Complex) >= shared_touch_bytes && workers > 1) touch_pages(rho);
            spread_all(pme, posits, q, rho);
        } else {
            spread_sequential(pme, posits, q, rho, false);
        }
    } else {
        spread_by_slabs(pme, posits, q, rho, workers);
    }
}

}  // namespace kavle
