#include "fft.hpp"

#include <fftw3.h>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "fault.hpp"
#include "fft_lines.hpp"
#include "fft_wisdom.hpp"
#include "pool.hpp"

namespace kavle {
namespace {

// FFTW's planner is not thread-safe; plan creation and destruction go through one lock.
std::mutex& fftw_planner_lock() {
    static std::mutex lock;
    return lock;
}

// Lines along z are gathered this many blocks at a time, so that every value read from the grid
// comes with its neighbours of the same cache line.
constexpr std::int64_t column_blocks = 4;

// Below this many values a transform costs less than waking the workers.
constexpr std::uint64_t parallel_threshold = 1 << 15;

// Subnormal values, which the field grids hold in their far shells, cost the processor a slow
// assist in every multiplication they enter; the transform of an ordinary grid runs with them
// taken as zero (see flush_keeps_results), any other with IEEE arithmetic. Every thread of a
// transform runs in the same mode, and each gets its own mode back afterwards.
class FlushSubnormals {
public:
#if defined(__SSE2__)
    explicit FlushSubnormals(bool flush) : saved_(_mm_getcsr()) {
        _mm_setcsr(flush ? saved_ | flush_to_zero | denormals_are_zero : saved_ & ~(flush_to_zero | denormals_are_zero));
    }
    ~FlushSubnormals() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned flush_to_zero = 0x8000;
    static constexpr unsigned denormals_are_zero = 0x0040;
    unsigned saved_;
#else
    // Without SSE2 (aarch64 among others) the transforms keep IEEE arithmetic throughout.
    explicit FlushSubnormals(bool) {}
#endif
public:
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;
};

// Whether the transform of `grid` may flush subnormals: only if that moves every output by far
// less than the transform's own rounding may.
// A flush drops a value below 2^-126, at most one per operation. FFTW spends fewer than 2^12
// operations on a point, and a dropped value reaches an output through twiddle factors of
// magnitude one, so on N points the flushes move an output by less than N * 2^12 * 2^-126 =
// N * 2^-114. With M the grid's largest magnitude, the transform's worst-case rounding error is of
// the order of 2^-24 M. The flush is allowed when M > N * 2^-65, so that every output moves by
// less than N * 2^-114 < 2^-49 M, far inside that error. The bound is 2^-59 for 4x4x4 points,
// 2^-44 for 128^3, below 2^-5 for every grid an engine can allocate (N < 2^60).
// This bounds how far an output moves, not its relative change: an output below N * 2^-114 can
// change entirely, even one that IEEE arithmetic gives exactly. On 4x4x4 points holding m and -m
// that a butterfly adds exactly to zero, and a subnormal s beside them, the output made of s alone
// is s with IEEE arithmetic and 0 flushed.
// M exceeds the bound exactly when some value does, so the scan stops at the first one, which an
// ordinary grid holds in its first plane; only a grid without one is read to its end. The answer
// depends on the values alone. A NaN counts as large: every output is NaN either way.
bool flush_keeps_results(std::span<const Complex> grid, bool parallel) {
    const float bound = static_cast<float>(std::ldexp(static_cast<double>(grid.size()), -65));
    const std::uint32_t bound_bits = std::bit_cast<std::uint32_t>(bound);
    const auto large = [bound_bits](float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7fffffffu) > bound_bits; };
    // Each block without a branch, so that its loop is vectorised.
    const auto any_large = [&](std::uint64_t begin, std::uint64_t end) {
        constexpr std::uint64_t block = 256;
        for (std::uint64_t b = begin; b < end; b += block) {
            bool found = false;
            for (std::uint64_t k = b; k < std::min(end, b + block); ++k) {
                found |= large(grid[k].re) | large(grid[k].im);
            }
            if (found) return true;
        }
        return false;
    };
    const std::uint64_t head = std::min<std::uint64_t>(grid.size(), parallel_threshold);
    if (any_large(0, head)) return true;
    if (head == grid.size()) return false;
    if (!parallel) return any_large(head, grid.size());
    // The workers read the rest of a large grid between them.
    constexpr std::uint64_t stretch = 1 << 16;
    std::atomic<bool> found{false};
    const std::uint64_t stretches = (grid.size() - head + stretch - 1) / stretch;
    pool::parallel_for(stretches, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t s = begin; s < end && !found.load(std::memory_order_relaxed); ++s) {
            const std::uint64_t from = head + s * stretch;
            if (any_large(from, std::min<std::uint64_t>(grid.size(), from + stretch))) {
                found.store(true, std::memory_order_relaxed);
            }
        }
    });
    return found.load();
}

// Block buffers of one runner: lines gathered from the grid go to `in`, the transform writes `out`.
class BlockBuffers {
public:
    explicit BlockBuffers(std::size_t values)
        : in_(allocate(values)), out_(allocate(values)) {}

    Complex* in() const { return in_.get(); }
    Complex* out() const { return out_.get(); }

private:
    struct Free {
        void operator()(Complex* p) const { ::operator delete[](p, std::align_val_t{fft_lines::buffer_alignment}); }
    };
    using Owned = std::unique_ptr<Complex[], Free>;
    static Owned allocate(std::size_t values) {
        return Owned(static_cast<Complex*>(
            ::operator new[](values * sizeof(Complex), std::align_val_t{fft_lines::buffer_alignment})));
    }
    Owned in_;
    Owned out_;
};

// Runs piece(i, buffers) for i in [0, count), on `workers` workers of the running pool or inline
// (workers 1). The pieces are split into contiguous runs, one per runner with buffers of its own;
// a piece is the same work whoever runs it.
template <class Piece>
void for_each_piece(std::size_t workers, bool flush, std::uint64_t count, std::size_t buffer_values,
                    const Piece& piece) {
    const std::uint64_t runners = std::min<std::uint64_t>(workers, count);
    std::vector<BlockBuffers> buffers;
    buffers.reserve(runners);
    for (std::uint64_t r = 0; r < runners; ++r) buffers.emplace_back(buffer_values);
    auto run = [&](std::uint64_t r) {
        const FlushSubnormals mode(flush);
        for (std::uint64_t i = r * count / runners; i < (r + 1) * count / runners; ++i) piece(i, buffers[r]);
    };
    if (runners < 2) {
        if (count > 0) run(0);
        return;
    }
    pool::parallel_for(runners, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) run(r);
    });
}

// Zeroes the lines from `count` to the end of their block.
void zero_padding(std::int64_t length, std::int64_t count, Complex* in) {
    const std::int64_t d = fft_lines::line_distance(length);
    const std::int64_t end = (count + fft_lines::lines_per_block - 1) / fft_lines::lines_per_block *
                             fft_lines::lines_per_block;
    for (std::int64_t l = count; l < end; ++l) std::fill(in + l * d, in + l * d + length, Complex{});
}

// Two values from each of two rows, (a0, a1) and (b0, b1), become (a0, b0) and (a1, b1): the
// 2x2 transposition that gather and scatter are made of. Moves only, so the bits are the same
// with or without vector instructions.
inline void transpose_2x2(const Complex* a, const Complex* b, Complex* first, Complex* second) {
#if defined(__SSE2__)
    const __m128 va = _mm_loadu_ps(&a->re);
    const __m128 vb = _mm_loadu_ps(&b->re);
    _mm_storeu_ps(&first->re, _mm_movelh_ps(va, vb));
    _mm_storeu_ps(&second->re, _mm_movehl_ps(vb, va));
#else
    const Complex a0 = a[0], a1 = a[1], b0 = b[0], b1 = b[1];
    first[0] = a0;
    first[1] = b0;
    second[0] = a1;
    second[1] = b1;
#endif
}

// Copies `count` lines into the blocks at `in`, line l to in + l * line_distance(length): line l
// starts at src + l and its values lie `stride` apart. The lines after them up to the end of their
// block are zeroed, so every transformed line starts from defined values.
void gather(const Complex* src, std::int64_t stride, std::int64_t length, std::int64_t count, Complex* in) {
    const std::int64_t d = fft_lines::line_distance(length);
    std::int64_t j = 0;
    for (; j + 1 < length; j += 2) {
        const Complex* r0 = src + j * stride;
        const Complex* r1 = r0 + stride;
        std::int64_t l = 0;
        for (; l + 1 < count; l += 2) transpose_2x2(r0 + l, r1 + l, in + l * d + j, in + (l + 1) * d + j);
        if (l < count) {
            in[l * d + j] = r0[l];
            in[l * d + j + 1] = r1[l];
        }
    }
    if (j < length) {
        for (std::int64_t l = 0; l < count; ++l) in[l * d + j] = src[j * stride + l];
    }
    zero_padding(length, count, in);
}

// The inverse of gather for the first `count` lines of `out`.
void scatter(const Complex* out, std::int64_t stride, std::int64_t length, std::int64_t count, Complex* dst) {
    const std::int64_t d = fft_lines::line_distance(length);
    std::int64_t j = 0;
    for (; j + 1 < length; j += 2) {
        Complex* r0 = dst + j * stride;
        Complex* r1 = r0 + stride;
        std::int64_t l = 0;
        for (; l + 1 < count; l += 2) transpose_2x2(out + l * d + j, out + (l + 1) * d + j, r0 + l, r1 + l);
        if (l < count) {
            r0[l] = out[l * d + j];
            r1[l] = out[l * d + j + 1];
        }
    }
    if (j < length) {
        for (std::int64_t l = 0; l < count; ++l) dst[j * stride + l] = out[l * d + j];
    }
}

// Transforms the blocks of `count` lines gathered at `in` into `out`, one plan execution a block.
void transform_blocks(const Plan& plan, std::int64_t length, std::int64_t count, const BlockBuffers& b) {
    const std::int64_t block = fft_lines::block_values(length);
    for (std::int64_t first = 0; first < count; first += fft_lines::lines_per_block) {
        const std::int64_t at = first / fft_lines::lines_per_block * block;
        plan.execute(b.in() + at, b.out() + at);
    }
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

// FFTW stamps wisdom with a digest of the solvers it has registered, which changes with the
// processor's instruction sets and with fftwf_init_threads anywhere in the process, and refuses
// wisdom of another stamp. Each entry still names its solver and is refused if that solver is
// missing, so the wisdom is restamped with this process's digest; the same version is required.
std::string in_this_configuration(const char* wisdom) {
    const std::string given(wisdom);
    char* exported = fftwf_export_wisdom_to_string();
    if (exported == nullptr) return given;
    const std::string current(exported);
    std::free(exported);
    const std::size_t given_end = given.find('\n');
    const std::size_t current_end = current.find('\n');
    const std::size_t given_version = given.find(" #x");
    const std::size_t current_version = current.find(" #x");
    if (given_end == std::string::npos || current_end == std::string::npos || given_version == std::string::npos ||
        given.compare(0, given_version, current, 0, current_version) != 0) {
        return given;
    }
    return current.substr(0, current_end) + given.substr(given_end);
}

}  // namespace

Plan::Plan(const PlanShape& shape) {
    const auto values = static_cast<std::size_t>(fft_lines::block_values(shape.length));
    const BlockBuffers sample(values);
    auto* in = reinterpret_cast<fftwf_complex*>(sample.in());
    auto* out = reinterpret_cast<fftwf_complex*>(sample.out());
    const std::lock_guard guard(fftw_planner_lock());
    // The wisdom goes in again before every plan: FFTW keeps it process-wide, and whatever else
    // in the process forgets or replaces it must not change this plan. Wisdom that this FFTW
    // cannot use (another version, a codelet this processor lacks) is refused whole, and the plan
    // is FFTW_ESTIMATE's. Neither depends on timings or touches the arrays, so the same length
    // gives the same plan in every process.
    if (const char* wisdom = fft_wisdom::for_length(static_cast<std::uint64_t>(shape.length))) {
        fftwf_import_wisdom_from_string(in_this_configuration(wisdom).c_str());
    }
    plan_ = fft_lines::plan_block(shape.length, shape.forward, in, out, FFTW_ESTIMATE);
    if (plan_ == nullptr) raise_fault("FFTW could not plan a transform of these sizes");
}

Plan::~Plan() {
    const std::lock_guard guard(fftw_planner_lock());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void Plan::execute(Complex* in, Complex* out) const {
    fftwf_execute_dft(static_cast<fftwf_plan>(plan_), reinterpret_cast<fftwf_complex*>(in),
                      reinterpret_cast<fftwf_complex*>(out));
}

std::shared_ptr<const Plan> Planner::plan(const PlanShape& shape) {
    if (auto it = plans_.find(shape); it != plans_.end()) return it->second;
    auto made = std::make_shared<const Plan>(shape);
    plans_.emplace(shape, made);
    return made;
}

void fft3_inplace_unscaled(std::span<Complex> grid, const GridSizes& n, Planner& planner, bool forward) {
    check_rows_fit(grid, n);
    const auto nx = static_cast<std::int64_t>(n[0]);
    const auto ny = static_cast<std::int64_t>(n[1]);
    const auto nz = static_cast<std::int64_t>(n[2]);
    const std::int64_t plane = nx * ny;
    constexpr std::int64_t lines = fft_lines::lines_per_block;
    constexpr std::int64_t columns = lines * column_blocks;
    Complex* const data = grid.data();
    // The workers only if an earlier call has started them; the bits are the same either way.
    const std::size_t workers = grid.size() >= parallel_threshold ? pool::workers_if_started() : 1;
    const bool parallel = workers > 1;
    const bool flush = flush_keeps_results(grid.first(n[0] * n[1] * n[2]), parallel);
    const auto plane_values =
        static_cast<std::size_t>(std::max(fft_lines::block_values(nx), fft_lines::block_values(ny)));
    const auto column_values = static_cast<std::size_t>(column_blocks * fft_lines::block_values(nz));
    ensure_headroom(2 * std::max(plane_values, column_values), parallel ? workers : 0);

    const std::shared_ptr<const Plan> plan_x = planner.plan({nx, forward});
    const std::shared_ptr<const Plan> plan_y = planner.plan({ny, forward});
    const std::shared_ptr<const Plan> plan_z = planner.plan({nz, forward});

    // x and y, plane by plane of fixed z, so that the y lines find the plane still in cache.
    for_each_piece(workers, flush, n[2], plane_values, [&](std::uint64_t iz, const BlockBuffers& b) {
        Complex* const p = data + static_cast<std::int64_t>(iz) * plane;
        for (std::int64_t first = 0; first < ny; first += lines) {
            const std::int64_t count = std::min(lines, ny - first);
            Complex* const rows = p + first * nx;
            const std::int64_t d = fft_lines::line_distance(nx);
            for (std::int64_t l = 0; l < count; ++l) std::copy(rows + l * nx, rows + (l + 1) * nx, b.in() + l * d);
            zero_padding(nx, count, b.in());
            plan_x->execute(b.in(), b.out());
            for (std::int64_t l = 0; l < count; ++l) std::copy(b.out() + l * d, b.out() + l * d + nx, rows + l * nx);
        }
        for (std::int64_t first = 0; first < nx; first += lines) {
            const std::int64_t count = std::min(lines, nx - first);
            gather(p + first, nx, ny, count, b.in());
            transform_blocks(*plan_y, ny, count, b);
            scatter(b.out(), nx, ny, count, p + first);
        }
    });

    // z: neighbouring columns, several blocks at a time; the last group may be shorter.
    const auto groups = static_cast<std::uint64_t>((plane + columns - 1) / columns);
    for_each_piece(workers, flush, groups, column_values, [&](std::uint64_t g, const BlockBuffers& b) {
        const std::int64_t first = static_cast<std::int64_t>(g) * columns;
        const std::int64_t count = std::min(columns, plane - first);
        gather(data + first, plane, nz, count, b.in());
        transform_blocks(*plan_z, nz, count, b);
        scatter(b.out(), plane, nz, count, data + first);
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
