#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "pool.hpp"
#include "tables.hpp"
#include "vec3.hpp"

namespace kavle {

// Lists of atoms: list b is atoms[start[b] .. start[b + 1]), in increasing atom order.
struct AtomLists {
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> atoms;
};

// Atoms sorted into their lists at a time.
constexpr std::uint64_t list_chunk = 8192;

// Sorts the atoms 0 .. count - 1 (fewer than 2^32) into `lists` lists, where lists_of(i, visit)
// calls visit(b) once for every list b that atom i belongs to. The work goes by chunks of atoms
// on the workers: counted, placed after the counts of the chunks before, then filled.
template <typename ListsOf>
AtomLists sort_into_lists(std::uint64_t count, std::uint64_t lists, ListsOf lists_of) {
    const std::uint64_t chunks = (count + list_chunk - 1) / list_chunk;
    const auto range = [&](std::uint64_t c) {
        return std::pair{c * list_chunk, std::min<std::uint64_t>(count, (c + 1) * list_chunk)};
    };
    // [list][chunk]: first the counts, then the places, so that the sums run along the memory.
    std::vector<std::uint32_t> place(lists * chunks, 0);
    pool::parallel_for(chunks, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t c = begin; c < end; ++c) {
            // Counted apart from the shared table, whose lines the chunks share.
            std::vector<std::uint32_t> n(lists, 0);
            const auto [first, last] = range(c);
            for (std::uint64_t i = first; i < last; ++i) lists_of(i, [&](std::uint64_t b) { ++n[b]; });
            for (std::uint64_t b = 0; b < lists; ++b) place[b * chunks + c] = n[b];
        }
    });
    AtomLists out;
    out.start.assign(lists + 1, 0);
    std::uint32_t total = 0;
    for (std::uint64_t b = 0; b < lists; ++b) {
        out.start[b] = total;
        for (std::uint64_t c = 0; c < chunks; ++c) {
            const std::uint32_t n = place[b * chunks + c];
            place[b * chunks + c] = total;
            total += n;
        }
    }
    out.start[lists] = total;
    out.atoms.resize(total);
    pool::parallel_for(chunks, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t c = begin; c < end; ++c) {
            std::vector<std::uint32_t> next(lists);
            for (std::uint64_t b = 0; b < lists; ++b) next[b] = place[b * chunks + c];
            const auto [first, last] = range(c);
            for (std::uint64_t i = first; i < last; ++i)
                lists_of(i, [&](std::uint64_t b) { out.atoms[next[b]++] = static_cast<std::uint32_t>(i); });
        }
    });
    return out;
}

// The atoms ordered by the z plane of their stencils, atoms of one plane in input order. Passes
// that treat atoms independently run in this order so that consecutive atoms touch the same few
// planes of a grid too large for the caches. The result has one entry per atom. For grids of
// fewer than 2^31 points and fewer than 2^32 atoms.
std::vector<std::uint32_t> order_by_plane(const Tables& pme, std::span<const Vec3> posits);

}  // namespace kavle
