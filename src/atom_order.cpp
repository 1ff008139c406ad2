#include "atom_order.hpp"

#include "stencil.hpp"

namespace kavle {
namespace {

// Few enough groups of planes that the counts stay small for any grid.
constexpr std::uint64_t max_groups = 4096;

}  // namespace

std::vector<std::uint32_t> order_by_plane(const PmeRecip& pme, std::span<const Vec3> posits) {
    const std::uint64_t thickness = (pme.nz + max_groups - 1) / max_groups;
    const std::uint64_t groups = (pme.nz + thickness - 1) / thickness;
    AtomLists lists = sort_into_lists(posits.size(), groups, [&](std::uint64_t i, auto&& visit) {
        visit(stencil_points(axis_base(posits[i].z, pme.lz, pme.nz), pme.nz)[1] / thickness);
    });
    return std::move(lists.atoms);
}

}  // namespace kavle
