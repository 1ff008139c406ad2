#include "fft.hpp"

#include <fftw3.h>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "fault.hpp"
#include "pool.hpp"

namespace kavle {
namespace {

// FFTW's planner is not thread-safe; plan creation and destruction go through one lock.
std::mutex& fftw_planner_lock() {
    static std::mutex lock;
    return lock;
}

// Lines along z are transformed in batches of this many neighbouring columns. The batches are
// fixed by the grid sizes alone, so every line's bits are the same whoever runs its batch.
constexpr std::uint64_t column_batch = 16;

// Below this many values a transform costs less than waking the workers.
constexpr std::uint64_t parallel_threshold = 1 << 16;

// Subnormal values, which the field grids hold in their far shells, cost the processor a slow
// assist in every multiplication they enter; the transforms run with them taken as zero. That
// changes results only below the smallest normal float, and the same way on every thread, so the
// bits still depend only on the input.
class FlushSubnormals {
public:
#if defined(__SSE2__)
    FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | flush_to_zero | denormals_are_zero); }
    ~FlushSubnormals() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned flush_to_zero = 0x8000;
    static constexpr unsigned denormals_are_zero = 0x0040;
    unsigned saved_;
#else
    // Without SSE2 (aarch64 among others) the transforms keep IEEE arithmetic throughout.
    FlushSubnormals() {}
#endif
public:
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;
};

// Runs piece(i) for i in [0, count), on the pool or inline. Each piece is the same work either way.
void for_each_piece(bool parallel, std::uint64_t count, const std::function<void(std::uint64_t)>& piece) {
    if (!parallel) {
        const FlushSubnormals flush;
        for (std::uint64_t i = 0; i < count; ++i) piece(i);
        return;
    }
    pool::parallel_for(count, 1, [&](std::uint64_t begin, std::uint64_t end) {
        const FlushSubnormals flush;
        for (std::uint64_t i = begin; i < end; ++i) piece(i);
    });
}

bool product_fits(const GridSizes& n, std::uint64_t& product) {
    unsigned __int128 p = static_cast<unsigned __int128>(n[0]) * n[1];
    if (p >> 64) return false;
    p *= n[2];
    if (p >> 64) return false;
    product = static_cast<std::uint64_t>(p);
    return true;
}

// The rows along x are transformed in memory order; the first row that does not fit in the grid
// stops the transform before it is touched. The check covers every row before any transform runs.
void check_rows_fit(std::span<Complex> grid, const GridSizes& n) {
    std::uint64_t total = 0;
    if (product_fits(n, total) && total <= grid.size()) return;
    const std::uint64_t len = grid.size();
    const std::uint64_t end = n[0] * (len / n[0] + 1);
    raise_fault("range end index " + std::to_string(end) + " out of range for slice of length " +
                std::to_string(len));
}

// FFTW ends the process when one of its own allocations fails, while planning and while running
// some plans (buffered, Rader and generic ones allocate per run). Before handing it a transform,
// make sure that much memory, and more, could be had, so that exhaustion shows up here as
// std::bad_alloc instead.
void ensure_headroom(std::uint64_t piece_values, std::size_t runners) {
    constexpr std::size_t base = std::size_t{4} << 20;  // plans, twiddles and the planner's tables
    const std::size_t piece_bytes = static_cast<std::size_t>(piece_values) * sizeof(Complex);
    const std::size_t bytes = base + 4 * piece_bytes * (runners + 1);
    void* probe = std::malloc(bytes);
    if (probe == nullptr) throw std::bad_alloc();
    std::free(probe);
}

int alignment_of(Complex* p) { return fftwf_alignment_of(reinterpret_cast<float*>(p)); }

// The plans of one pass, one per alignment class that its pieces start at.
class PassPlans {
public:
    PassPlans(Planner& planner, PlanShape shape) : planner_(planner), shape_(std::move(shape)) {}

    // Called on the planning thread for every piece start before the pass runs.
    void prepare(Complex* start) {
        const int a = alignment_of(start);
        if (plans_.count(a) != 0) return;
        PlanShape shape = shape_;
        shape.alignment = a;
        plans_.emplace(a, planner_.plan(shape, start));
    }

    const Plan& for_start(Complex* start) const { return *plans_.at(alignment_of(start)); }

private:
    Planner& planner_;
    PlanShape shape_;
    std::map<int, std::shared_ptr<const Plan>> plans_;
};

}  // namespace

Plan::Plan(const PlanShape& shape, Complex* sample) {
    std::vector<fftwf_iodim64> dims;
    for (const auto& [length, stride] : shape.dims) dims.push_back({length, stride, stride});
    const fftwf_iodim64 batch{shape.count, shape.batch_stride, shape.batch_stride};
    auto* data = reinterpret_cast<fftwf_complex*>(sample);
    // FFTW_ESTIMATE neither touches the array while planning nor depends on timings, so the same
    // shape gives the same plan in every process.
    const std::lock_guard guard(fftw_planner_lock());
    plan_ = fftwf_plan_guru64_dft(static_cast<int>(dims.size()), dims.data(), 1, &batch, data, data,
                                  shape.forward ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    if (plan_ == nullptr) raise_fault("FFTW could not plan a transform of these sizes");
}

Plan::~Plan() {
    const std::lock_guard guard(fftw_planner_lock());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void Plan::execute(Complex* data) const {
    auto* p = reinterpret_cast<fftwf_complex*>(data);
    fftwf_execute_dft(static_cast<fftwf_plan>(plan_), p, p);
}

std::shared_ptr<const Plan> Planner::plan(const PlanShape& shape, Complex* sample) {
    if (auto it = plans_.find(shape); it != plans_.end()) return it->second;
    auto made = std::make_shared<const Plan>(shape, sample);
    plans_.emplace(shape, made);
    return made;
}

void fft3_inplace_unscaled(std::span<Complex> grid, const GridSizes& n, Planner& planner, bool forward) {
    check_rows_fit(grid, n);
    const auto nx = static_cast<std::int64_t>(n[0]);
    const auto ny = static_cast<std::int64_t>(n[1]);
    const auto nz = static_cast<std::int64_t>(n[2]);
    const std::int64_t plane = nx * ny;
    Complex* const data = grid.data();
    const bool parallel = grid.size() >= parallel_threshold;
    ensure_headroom(std::max<std::uint64_t>(plane, n[2] * column_batch), parallel ? pool::worker_count() : 0);

    // x and y: one two-dimensional transform per plane of fixed z.
    PassPlans planes(planner, PlanShape{{{ny, nx}, {nx, 1}}, 1, 0, forward, 0});
    for (std::int64_t iz = 0; iz < nz; ++iz) planes.prepare(data + iz * plane);
    for_each_piece(parallel, n[2], [&](std::uint64_t iz) {
        Complex* p = data + iz * plane;
        planes.for_start(p).execute(p);
    });

    // z: batches of neighbouring columns; the last batch may be shorter.
    const auto batch = static_cast<std::int64_t>(std::min<std::uint64_t>(column_batch, plane));
    const std::int64_t batches = (plane + batch - 1) / batch;
    const std::int64_t last = plane - (batches - 1) * batch;
    PassPlans full(planner, PlanShape{{{nz, plane}}, batch, 1, forward, 0});
    PassPlans tail(planner, PlanShape{{{nz, plane}}, last, 1, forward, 0});
    for (std::int64_t b = 0; b + 1 < batches; ++b) full.prepare(data + b * batch);
    tail.prepare(data + (batches - 1) * batch);
    for_each_piece(parallel, static_cast<std::uint64_t>(batches), [&](std::uint64_t b) {
        Complex* p = data + b * batch;
        const bool is_last = static_cast<std::int64_t>(b) + 1 == batches;
        (is_last ? tail : full).for_start(p).execute(p);
    });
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
