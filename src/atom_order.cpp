#include "atom_order.hpp"

#include <algorithm>

#include "stencil.hpp"

namespace kavle {
namespace {

// Few enough groups of planes that the counts stay small for any grid.
constexpr std::uint64_t max_groups = 512;

}  // namespace

std::vector<std::uint32_t> order_by_plane(const Tables& pme, std::span<const Vec3> posits) {
    // Groups of z planes, each split into groups of y rows as far as the count of lists allows.
    const auto z_thickness = static_cast<std::uint32_t>((pme.nz + max_groups - 1) / max_groups);
    const auto z_groups = static_cast<std::uint32_t>((pme.nz + z_thickness - 1) / z_thickness);
    const auto y_groups =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(pme.ny, std::max<std::uint64_t>(1, max_groups / z_groups)));
    const auto y_thickness = static_cast<std::uint32_t>((pme.ny + y_groups - 1) / y_groups);
    // Each atom's list, found once for both passes of the sort.
    std::vector<std::uint32_t> list_of(posits.size());
    pool::parallel_for(posits.size(), list_chunk, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            // The grid has fewer than 2^31 points, so the short divisions serve.
            const auto z = static_cast<std::uint32_t>(wrap_index(axis_base(posits[i].z, pme.lz, pme.nz), pme.nz));
            const auto y = static_cast<std::uint32_t>(wrap_index(axis_base(posits[i].y, pme.ly, pme.ny), pme.ny));
            list_of[i] = (z / z_thickness) * y_groups + y / y_thickness;
        }
    });
    AtomLists lists = sort_into_lists(posits.size(), std::uint64_t{z_groups} * y_groups,
                                      [&](std::uint64_t i, auto&& visit) { visit(list_of[i]); });
    return std::move(lists.atoms);
}

}  // namespace kavle
