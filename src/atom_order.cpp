#include "atom_order.hpp"

#include <algorithm>

#include "stencil.hpp"

namespace kavle {
namespace {

// Few enough groups of planes that the counts stay small for any grid.
constexpr std::uint64_t max_groups = 4096;

std::uint64_t base_plane(const PmeRecip& pme, float z) {
    const float nf = static_cast<float>(pme.nz);
    const float frac = z / pme.lz;
    const float u = frac * nf;
    return stencil_points(saturating_base(std::floor(u)), pme.nz)[1];
}

}  // namespace

std::vector<std::uint32_t> order_by_plane(const PmeRecip& pme, std::span<const Vec3> posits) {
    const std::uint64_t thickness = (pme.nz + max_groups - 1) / max_groups;
    const std::uint64_t groups = (pme.nz + thickness - 1) / thickness;
    std::vector<std::uint32_t> group(posits.size());
    std::vector<std::uint32_t> start(groups + 1, 0);
    for (std::size_t i = 0; i < posits.size(); ++i) {
        group[i] = static_cast<std::uint32_t>(base_plane(pme, posits[i].z) / thickness);
        ++start[group[i] + 1];
    }
    for (std::uint64_t g = 0; g < groups; ++g) start[g + 1] += start[g];
    std::vector<std::uint32_t> order(posits.size());
    for (std::size_t i = 0; i < posits.size(); ++i) order[start[group[i]]++] = static_cast<std::uint32_t>(i);
    return order;
}

}  // namespace kavle
