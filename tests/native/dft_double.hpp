#pragma once

// The three-dimensional DFT in double precision from its definition, for checking the engine's
// transforms and for the double-precision models of the tests. The sum over all cells factors into
// one sum per axis, so it is taken axis by axis: X[k] = sum over j of x[j] exp(sign 2 pi i j k / n)
// along x, then y, then z; unnormalised in both directions (sign -1 forward, +1 inverse).

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "grid.hpp"

namespace ref {

inline void dft3(std::vector<std::complex<double>>& g, const kavle::GridSizes& n, int sign) {
    std::uint64_t stride = 1;
    for (int axis = 0; axis < 3; ++axis) {
        const std::uint64_t len = n[axis];
        std::vector<std::complex<double>> twiddle(len), line(len);
        for (std::uint64_t m = 0; m < len; ++m) twiddle[m] = std::polar(1.0, sign * 2.0 * M_PI * double(m) / double(len));
        for (std::size_t start = 0; start < g.size(); ++start) {
            if ((start / stride) % len != 0) continue;  // the first cell of each line along the axis
            for (std::uint64_t k = 0; k < len; ++k) {
                std::complex<double> sum = 0.0;
                for (std::uint64_t j = 0; j < len; ++j) sum += g[start + j * stride] * twiddle[(j * k) % len];
                line[k] = sum;
            }
            for (std::uint64_t k = 0; k < len; ++k) g[start + k * stride] = line[k];
        }
        stride *= len;
    }
}

}  // namespace ref
