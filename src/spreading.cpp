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

// Spreads the listed atoms, in list order, onto the planes [z_begin, z_end).
void spread_list(const PmeRecip& pme, std::span<const Vec3> posits, std::span<const float> q,
                 std::span<Complex> rho, std::span<const std::uint32_t> atoms, std::uint64_t z_begin,
                 std::uint64_t z_end) {
    if (can_spread_avx2(pme)) {
        spread_avx2(pme, posits, q, atoms, z_begin, z_end, rho);
        return;
    }
    const auto keep = [&](std::uint64_t z) { return z >= z_begin && z < z_end; };
    for (const std::uint32_t i : atoms) spread_atom_in_grid(pme, atom_stencil(pme, posits[i]), q[i], rho, keep);
}

// Spreads every atom in input order, a chunk at a time.
void spread_all(const PmeRecip& pme, std::span<const Vec3> posits, std::span<const float> q,
                std::span<Complex> rho) {
    std::uint32_t atoms[chunk];
    for (std::size_t first = 0; first < posits.size(); first += chunk) {
        const std::size_t n = std::min(chunk, posits.size() - first);
        for (std::size_t j = 0; j < n; ++j) atoms[j] = static_cast<std::uint32_t>(first + j);
        spread_list(pme, posits, q, rho, std::span(atoms, n), 0, pme.nz);
    }
}

// Atoms sorted into the slabs' lists at a time.
constexpr std::uint64_t list_chunk = 8192;

// The same sums, by slabs of z planes on the workers: each slab takes the atoms that reach it in
// input order, so every grid point receives its additions in the order of the sequential loop.
// The lists of the slabs are made by chunks of atoms on the workers too: counted, placed by the
// counts of the chunks before, then filled.
void spread_by_slabs(const PmeRecip& pme, std::span<const Vec3> posits, std::span<const float> q,
                     std::span<Complex> rho) {
    const std::uint64_t thickness = std::max<std::uint64_t>(4, (pme.nz + 63) / 64);
    const std::uint64_t slabs = (pme.nz + thickness - 1) / thickness;
    const std::uint64_t chunks = (posits.size() + list_chunk - 1) / list_chunk;
    const float nf = static_cast<float>(pme.nz);
    const auto thickness32 = static_cast<std::uint32_t>(thickness);

    // The slabs an atom reaches: at most three, each listed once.
    const auto slabs_of = [&](std::size_t i, auto&& visit) {
        const float frac = posits[i].z / pme.lz;
        const auto pz = stencil_points(saturating_base(std::floor(frac * nf)), pme.nz);
        std::uint32_t seen[4];
        int n = 0;
        for (const std::uint64_t z : pz) {
            // The grid has fewer than 2^31 points here: the short division is much the faster.
            const std::uint32_t slab = static_cast<std::uint32_t>(z) / thickness32;
            bool known = false;
            for (int j = 0; j < n; ++j) known = known || seen[j] == slab;
            if (!known) {
                seen[n++] = slab;
                visit(slab);
            }
        }
    };
    const auto chunk_range = [&](std::uint64_t c) {
        return std::pair{c * list_chunk, std::min<std::uint64_t>(posits.size(), (c + 1) * list_chunk)};
    };

    std::vector<std::uint32_t> place(chunks * slabs, 0);  // [chunk][slab]: first the counts, then the places
    pool::parallel_for(chunks, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t c = begin; c < end; ++c) {
            // Counted apart from the shared table, whose lines the chunks share.
            std::vector<std::uint32_t> count(slabs, 0);
            const auto [first, last] = chunk_range(c);
            for (std::uint64_t i = first; i < last; ++i) slabs_of(i, [&](std::uint64_t slab) { ++count[slab]; });
            std::copy(count.begin(), count.end(), place.begin() + static_cast<std::ptrdiff_t>(c * slabs));
        }
    });
    std::vector<std::uint32_t> start(slabs + 1, 0);
    std::uint32_t total = 0;
    for (std::uint64_t slab = 0; slab < slabs; ++slab) {
        start[slab] = total;
        for (std::uint64_t c = 0; c < chunks; ++c) {
            const std::uint32_t n = place[c * slabs + slab];
            place[c * slabs + slab] = total;
            total += n;
        }
    }
    start[slabs] = total;
    std::vector<std::uint32_t> atoms(total);
    pool::parallel_for(chunks, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t c = begin; c < end; ++c) {
            const auto from = place.begin() + static_cast<std::ptrdiff_t>(c * slabs);
            std::vector<std::uint32_t> next(from, from + static_cast<std::ptrdiff_t>(slabs));
            const auto [first, last] = chunk_range(c);
            for (std::uint64_t i = first; i < last; ++i)
                slabs_of(i, [&](std::uint64_t slab) { atoms[next[slab]++] = static_cast<std::uint32_t>(i); });
        }
    });

    pool::parallel_for(slabs, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t slab = begin; slab < end; ++slab) {
            const std::uint64_t z_begin = slab * thickness;
            const std::uint64_t z_end = std::min(pme.nz, z_begin + thickness);
            const std::span<const std::uint32_t> list(atoms.data() + start[slab], start[slab + 1] - start[slab]);
            spread_list(pme, posits, q, rho, list, z_begin, z_end);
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
            spread_all(pme, posits, q, rho);
        } else {
            spread_sequential(pme, posits, q, rho, false);
        }
    } else {
        spread_by_slabs(pme, posits, q, rho);
    }
}

}  // namespace kavle
