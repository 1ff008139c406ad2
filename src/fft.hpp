#pragma once

#include <map>
#include <memory>
#include <span>
#include <tuple>

#include "grid.hpp"

namespace kavle {

// One FFTW plan for a grid shape and direction; executed on any grid of that shape.
class Plan3 {
public:
    Plan3(const GridSizes& n, bool forward, Complex* sample);
    ~Plan3();
    Plan3(const Plan3&) = delete;
    Plan3& operator=(const Plan3&) = delete;

    // Transforms `grid` (exactly nx*ny*nz values) in place, unnormalised.
    void execute(Complex* grid) const;

private:
    void* plan_;  // fftwf_plan
};

// Makes plans on first request and keeps them; later requests for the same shape and direction
// get the same plan back, so equal inputs give equal bits.
class Planner {
public:
    std::shared_ptr<const Plan3> plan(const GridSizes& n, bool forward, Complex* sample);

private:
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, bool, int>, std::shared_ptr<const Plan3>> plans_;
};

// Three-dimensional DFT of `grid` in place; forward unnormalised with exp(-2 pi i jk/n), inverse
// with exp(+2 pi i jk/n) and then every re and im multiplied by 1/(float)(nx*ny*nz).
void fft3_inplace(std::span<Complex> grid, const GridSizes& n, Planner& planner, bool forward);

// The same transform with no scaling in either direction.
void fft3_inplace_unscaled(std::span<Complex> grid, const GridSizes& n, Planner& planner, bool forward);

}  // namespace kavle
