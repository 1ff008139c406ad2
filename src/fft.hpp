#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "grid.hpp"

namespace kavle {

// The shape of one FFTW transform: a batch of `count` transforms over `dims`, the batch members
// `batch_stride` values apart; in place.
struct PlanShape {
    std::vector<std::array<std::int64_t, 2>> dims;  // (length, stride), slowest first
    std::int64_t count = 1;
    std::int64_t batch_stride = 0;
    bool forward = true;
    int alignment = 0;  // FFTW's alignment class of the arrays the plan runs on

    friend auto operator<=>(const PlanShape&, const PlanShape&) = default;
};

// One FFTW plan; executed on any array of its shape and alignment, from any thread.
class Plan {
public:
    Plan(const PlanShape& shape, Complex* sample);
    ~Plan();
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    // Transforms the values at `data` in place, unnormalised.
    void execute(Complex* data) const;

private:
    void* plan_;  // fftwf_plan
};

// Makes plans on first request and keeps them; later requests for the same shape get the same
// plan back, so equal inputs give equal bits.
class Planner {
public:
    std::shared_ptr<const Plan> plan(const PlanShape& shape, Complex* sample);

private:
    std::map<PlanShape, std::shared_ptr<const Plan>> plans_;
};

// Three-dimensional DFT of `grid` in place; forward unnormalised with exp(-2 pi i jk/n), inverse
// with exp(+2 pi i jk/n) and then every re and im multiplied by 1/(float)(nx*ny*nz). Subnormal
// values are taken as zero only in a grid whose largest value is so far above them that no output
// moves beyond the transform's own rounding; the caller's floating-point mode is left as it was.
void fft3_inplace(std::span<Complex> grid, const GridSizes& n, Planner& planner, bool forward);

// The same transform with no scaling in either direction.
void fft3_inplace_unscaled(std::span<Complex> grid, const GridSizes& n, Planner& planner, bool forward);

}  // namespace kavle
