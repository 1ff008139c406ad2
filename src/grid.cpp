#include "grid.hpp"

#include <cstring>

namespace kavle {

Grid::Grid(std::size_t len) : len_(len) {
    if (len == 0) return;
    auto* p = static_cast<Complex*>(::operator new[](len * sizeof(Complex), std::align_val_t{alignment}));
    std::memset(static_cast<void*>(p), 0, len * sizeof(Complex));
    data_.reset(p);
}

}  // namespace kavle
