#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "grid.hpp"

namespace kavle {

// The shape of one plan: a block of fft_lines::lines_per_block contiguous lines of one length,
// transformed from one buffer into another (fft_lines.hpp).
struct PlanShape {
    std::int64_t length = 0;
    bool forward = true;

    friend auto operator<=>(const PlanShape&, const PlanShape&) = default;
};

// One FFTW plan; executed on any pair of block buffers of its shape, from any thread.
class Plan {
public:
    explicit Plan(const PlanShape& shape);
    ~Plan();
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    // Transforms the block at `in` into `out`, unnormalised; `in` is overwritten.
    void execute(Complex* in, Complex* out) const;

private:
    void* plan_;  // fftwf_plan
};

// Makes plans on first request and keeps them; later requests for the same shape get the same
// plan back, so equal inputs give equal bits.
class Planner {
public:
    std::shared_ptr<const Plan> plan(const PlanShape& shape);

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
