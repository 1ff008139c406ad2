// The engine's force evaluation timed without Python, and the FFT floor it is measured against:
// the four three-dimensional transforms of one evaluation with the best plan FFTW finds.
//
//   kavle_bench [--fftw_patient] [Google Benchmark flags]
//
// The worker count of the engine's pool comes from KAVLE_NUM_THREADS, as for the Python module;
// the floor uses the same number of FFTW threads, so one run compares like with like.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fft.hpp"
#include "grid.hpp"
#include "pme_recip.hpp"
#include "settings.hpp"
#include "vec3.hpp"

namespace {

constexpr float box_length = 4.0f;
constexpr float alpha = 3.0f;

// Grid sizes (nx, ny, nz): the powers of two, the sizes whose prime factors are 2, 3, 5 and 7 that
// grid pickers give, and one grid of three different sizes.
const std::vector<std::array<std::int64_t, 3>> grid_sizes = {
    {32, 32, 32}, {40, 40, 40}, {48, 48, 48}, {60, 60, 60}, {64, 64, 64}, {72, 72, 72}, {80, 80, 80},
    {96, 96, 96}, {100, 100, 100}, {120, 120, 120}, {128, 128, 128}, {96, 80, 72}};
const std::vector<std::int64_t> atom_counts = {1000, 10000, 100000};

// Registers benchmark(nx, ny, nz[, atoms]) for every grid (and atom count).
void grid_args(benchmark::internal::Benchmark* b, bool with_atoms) {
    if (with_atoms) {
        b->ArgNames({"nx", "ny", "nz", "atoms"});
        for (const auto& g : grid_sizes)
            for (std::int64_t a : atom_counts) b->Args({g[0], g[1], g[2], a});
    } else {
        b->ArgNames({"nx", "ny", "nz"});
        for (const auto& g : grid_sizes) b->Args({g[0], g[1], g[2]});
    }
}

bool fftw_patient = false;

std::size_t env_workers() {
    const char* v = std::getenv(kavle::settings::num_threads);
    const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    if (n > 0) return static_cast<std::size_t>(n);
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

// Random positions in the cubic box, charges +1 and -1 alternating.
struct Atoms {
    std::vector<kavle::Vec3> posits;
    std::vector<float> q;
};

Atoms make_atoms(std::size_t count) {
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<float> coord(0.0f, box_length);
    Atoms atoms;
    atoms.posits.reserve(count);
    atoms.q.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float x = coord(rng);
        const float y = coord(rng);
        const float z = coord(rng);
        atoms.posits.push_back({x, y, z});
        atoms.q.push_back(i % 2 == 0 ? 1.0f : -1.0f);
    }
    return atoms;
}

// Resident-set figures of this process in bytes, from /proc/self/status.
std::int64_t status_bytes(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size())) * 1024;
    }
    return -1;
}

// Lowers the resident high-water mark to the present size, so that the next reading is the peak
// of what runs in between.
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

kavle::GridSizes sizes_of(const benchmark::State& state) {
    return {static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)),
            static_cast<std::uint64_t>(state.range(2))};
}

void BM_engine_forces(benchmark::State& state) {
    const kavle::GridSizes n = sizes_of(state);
    const auto count = static_cast<std::size_t>(state.range(3));
    const Atoms atoms = make_atoms(count);
    kavle::PmeRecip pme(n, {box_length, box_length, box_length}, alpha);
    // The first call builds the plans and starts the pool; neither is part of a steady call.
    benchmark::DoNotOptimize(pme.forces(atoms.posits, atoms.q));

    for (auto _ : state) {
        auto result = pme.forces(atoms.posits, atoms.q);
        benchmark::DoNotOptimize(result.forces.data());
        benchmark::DoNotOptimize(result.energy);
    }

    // One more call to see how far it raises the resident size above what was held before it.
    std::int64_t peak = -1;
    if (reset_peak_rss()) {
        const std::int64_t before = status_bytes("VmRSS:");
        {
            auto result = pme.forces(atoms.posits, atoms.q);
            benchmark::DoNotOptimize(result.forces.data());
        }
        peak = status_bytes("VmHWM:") - before;
    }
    const double points = static_cast<double>(n[0] * n[1] * n[2]);
    state.counters["peak_rss_bytes"] = static_cast<double>(peak);
    state.counters["budget_bytes"] = 32.0 * points + 12.0 * static_cast<double>(count);
    state.counters["workers"] = static_cast<double>(env_workers());
}

// One grid of FFTW's own allocation, so that every grid has FFTW's preferred alignment.
struct FftwGrid {
    fftwf_complex* data;
    std::size_t len;
    explicit FftwGrid(std::size_t n) : data(fftwf_alloc_complex(n)), len(n) {}
    ~FftwGrid() { fftwf_free(data); }
    FftwGrid(const FftwGrid&) = delete;
    FftwGrid& operator=(const FftwGrid&) = delete;
};

// The grids and plans of one floor size, made once: Google Benchmark calls a benchmark function
// once per repetition, and planning with MEASURE or PATIENT takes far longer than the transforms.
struct FloorSetup {
    std::vector<std::unique_ptr<FftwGrid>> grids;
    std::vector<float> pristine;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    FloorSetup(const kavle::GridSizes& n, int threads) {
        const std::size_t len = n[0] * n[1] * n[2];
        const int nx = static_cast<int>(n[0]), ny = static_cast<int>(n[1]), nz = static_cast<int>(n[2]);
        for (int i = 0; i < 4; ++i) grids.push_back(std::make_unique<FftwGrid>(len));
        // Planning with MEASURE or PATIENT overwrites the arrays, so the data is filled in afterwards.
        const unsigned flags = fftw_patient ? FFTW_PATIENT : FFTW_MEASURE;
        fftwf_plan_with_nthreads(threads);
        // FFTW's dimensions run slowest first: z, y, x.
        forward = fftwf_plan_dft_3d(nz, ny, nx, grids[0]->data, grids[0]->data, FFTW_FORWARD, flags);
        inverse = fftwf_plan_dft_3d(nz, ny, nx, grids[1]->data, grids[1]->data, FFTW_BACKWARD, flags);
        // The engine plans with FFTW_ESTIMATE, which would pick up this wisdom and these threads;
        // the plans made here stay valid without them.
        fftwf_forget_wisdom();
        fftwf_plan_with_nthreads(1);
        pristine.resize(2 * len);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (float& v : pristine) v = value(rng);
    }
};

FloorSetup& floor_setup(const kavle::GridSizes& n, int threads) {
    static std::map<std::pair<kavle::GridSizes, int>, std::unique_ptr<FloorSetup>> made;
    auto& slot = made[{n, threads}];
    if (!slot) slot = std::make_unique<FloorSetup>(n, threads);
    return *slot;
}

void BM_fft_floor(benchmark::State& state) {
    const kavle::GridSizes n = sizes_of(state);
    const int threads = static_cast<int>(env_workers());
    FloorSetup& f = floor_setup(n, threads);
    const std::size_t bytes = f.pristine.size() * sizeof(float);

    // Unnormalised transforms grow the data by n^3 each time; every iteration starts again from
    // the same values so that the timings never run on infinities.
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& g : f.grids) std::memcpy(g->data, f.pristine.data(), bytes);
        state.ResumeTiming();
        fftwf_execute_dft(f.forward, f.grids[0]->data, f.grids[0]->data);
        for (int i = 1; i < 4; ++i) fftwf_execute_dft(f.inverse, f.grids[i]->data, f.grids[i]->data);
        benchmark::ClobberMemory();
    }
    state.counters["workers"] = threads;
    state.counters["patient"] = fftw_patient ? 1 : 0;
}

// The engine's own four transforms of one evaluation, to set beside the floor.
void BM_engine_fft(benchmark::State& state) {
    const kavle::GridSizes n = sizes_of(state);
    const std::size_t len = n[0] * n[1] * n[2];
    std::vector<kavle::Grid> grids;
    for (int i = 0; i < 4; ++i) grids.emplace_back(len);
    std::vector<kavle::Complex> pristine(len);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (kavle::Complex& v : pristine) v = {value(rng), value(rng)};
    kavle::Planner planner;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& g : grids) std::copy(pristine.begin(), pristine.end(), g.values().begin());
        state.ResumeTiming();
        // What a force evaluation runs: the charges forward, the three fields back without the
        // 1/N sweep, like the floor's FFTW plans.
        kavle::fft3_inplace(grids[0].values(), n, planner, true);
        for (int i = 1; i < 4; ++i) kavle::fft3_inplace_unscaled(grids[i].values(), n, planner, false);
        benchmark::ClobberMemory();
    }
    state.counters["workers"] = static_cast<double>(env_workers());
}

BENCHMARK(BM_engine_forces)->Apply([](auto* b) { grid_args(b, true); })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_engine_fft)->Apply([](auto* b) { grid_args(b, false); })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fft_floor)->Apply([](auto* b) { grid_args(b, false); })->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Our own flag is taken out before Google Benchmark sees the rest.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--fftw_patient") {
            fftw_patient = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    fftwf_init_threads();
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fftwf_cleanup_threads();
    return 0;
}
