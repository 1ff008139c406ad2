#include "fft.hpp"

#include <fftw3.h>

#include <mutex>
#include <string>

#include "fault.hpp"

namespace kavle {
namespace {

// FFTW's planner is not thread-safe; plan creation and destruction go through one lock.
std::mutex& fftw_planner_lock() {
    static std::mutex lock;
    return lock;
}

// The true product nx*ny*nz, or nullopt when it does not fit in 64 bits.
bool product_fits(const GridSizes& n, std::uint64_t& product) {
    unsigned __int128 p = static_cast<unsigned __int128>(n[0]) * n[1];
    if (p >> 64) return false;
    p *= n[2];
    if (p >> 64) return false;
    product = static_cast<std::uint64_t>(p);
    return true;
}

// The x pass runs row by row; the first row that does not fit in the grid stops it before it is
// touched. With whole-grid plans the check is made for every row before any transform runs.
void check_rows_fit(std::span<Complex> grid, const GridSizes& n) {
    std::uint64_t total = 0;
    if (product_fits(n, total) && total <= grid.size()) return;
    const std::uint64_t len = grid.size();
    const std::uint64_t end = n[0] * (len / n[0] + 1);
    raise_fault("range end index " + std::to_string(end) + " out of range for slice of length " +
                std::to_string(len));
}

}  // namespace

Plan3::Plan3(const GridSizes& n, bool forward, Complex* sample) {
    const auto nx = static_cast<std::ptrdiff_t>(n[0]);
    const auto ny = static_cast<std::ptrdiff_t>(n[1]);
    const auto nz = static_cast<std::ptrdiff_t>(n[2]);
    // Slowest dimension first: z, then y, then x with unit stride.
    const fftwf_iodim64 dims[3] = {{nz, nx * ny, nx * ny}, {ny, nx, nx}, {nx, 1, 1}};
    auto* data = reinterpret_cast<fftwf_complex*>(sample);
    // FFTW_ESTIMATE neither touches the grid while planning nor depends on timings, so the same
    // sizes give the same plan in every process.
    const std::lock_guard guard(fftw_planner_lock());
    plan_ = fftwf_plan_guru64_dft(3, dims, 0, nullptr, data, data, forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                  FFTW_ESTIMATE);
    if (plan_ == nullptr) raise_fault("FFTW could not plan a transform of these sizes");
}

Plan3::~Plan3() {
    const std::lock_guard guard(fftw_planner_lock());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void Plan3::execute(Complex* grid) const {
    auto* data = reinterpret_cast<fftwf_complex*>(grid);
    fftwf_execute_dft(static_cast<fftwf_plan>(plan_), data, data);
}

std::shared_ptr<const Plan3> Planner::plan(const GridSizes& n, bool forward, Complex* sample) {
    // A plan may only run on arrays of the alignment it was made for.
    const int alignment = fftwf_alignment_of(reinterpret_cast<float*>(sample));
    const auto key = std::make_tuple(n[0], n[1], n[2], forward, alignment);
    if (auto it = plans_.find(key); it != plans_.end()) return it->second;
    auto made = std::make_shared<const Plan3>(n, forward, sample);
    plans_.emplace(key, made);
    return made;
}

void fft3_inplace_unscaled(std::span<Complex> grid, const GridSizes& n, Planner& planner, bool forward) {
    check_rows_fit(grid, n);
    const auto plan = planner.plan(n, forward, grid.data());
    plan->execute(grid.data());
}

void fft3_inplace(std::span<Complex> grid, const GridSizes& n, Planner& planner, bool forward) {
    fft3_inplace_unscaled(grid, n, planner, forward);
    if (forward) return;
    const std::uint64_t total = n[0] * n[1] * n[2];
    const float s = 1.0f / static_cast<float>(total);
    for (Complex& v : grid) {
        v.re = v.re * s;
        v.im = v.im * s;
    }
}

}  // namespace kavle
