#pragma once

#include <cstdint>
#include <vector>

#include "grid.hpp"

namespace kavle {

// The box, the grid sizes and the tables every stage of a force evaluation reads: everything
// about one box and one grid that does not depend on the atoms. The engine value owns them and
// hands them to the stages, which see nothing else of it.
struct Tables {
    std::uint64_t nx, ny, nz;
    float lx, ly, lz;
    float volume;
    float alpha;
    std::vector<float> kx, ky, kz;
    std::vector<float> bmod_x, bmod_y, bmod_z;

    GridSizes sizes() const { return {nx, ny, nz}; }
};

}  // namespace kavle
