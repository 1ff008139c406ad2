// One engine scenario per process, for the tests that need a process of their own: the pool starts
// once per process and the backtrace note is printed once per process; and the results of every
// stage, compared between processes on different instruction sets. Results are printed as
// "key=value" lines; fault messages have their line breaks written as "\n".

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cpu.hpp"
#include "fault.hpp"
#include "fft.hpp"
#include "grid.hpp"
#include "interpolation.hpp"
#include "pme_recip.hpp"
#include "pool.hpp"
#include "reciprocal_pass.hpp"
#include "spreading.hpp"
#include "thread_count.hpp"

namespace {

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void put(const std::string& key, const std::string& value) {
    std::printf("%s=%s\n", key.c_str(), value.c_str());
    std::fflush(stdout);
}

void put(const std::string& key, long long value) { put(key, std::to_string(value)); }

void put_state(const std::string& stage) {
    put(stage + ".started", kavle::pool::started() ? 1 : 0);
    put(stage + ".threads", probe::thread_count());
}

template <class F>
void attempt(const std::string& stage, F&& f) {
    try {
        f();
        put(stage + ".fault", "none");
    } catch (const kavle::Fault& fault) {
        put(stage + ".fault", escaped(fault.message()));
    }
}

std::string hex(const void* data, std::size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < len; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// A fixed set of atoms, the same in every process.
void fixed_atoms(std::size_t count, float box, std::vector<kavle::Vec3>& posits, std::vector<float>& q) {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(state >> 40) / 16777216.0f;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const float x = next() * box, y = next() * box, z = next() * box;
        posits.push_back({x, y, z});
        q.push_back(next() * 2.0f - 1.0f);
    }
}

// Pool size, thread count and the workers' stack sizes, before and after the first request.
int cmd_pool() {
    put_state("before");
    attempt("first", [] { put("workers", static_cast<long long>(kavle::pool::worker_count())); });
    put_state("after");
    attempt("second", [] { kavle::pool::worker_count(); });
    attempt("pass", [] {
        const auto caller = std::this_thread::get_id();
        std::mutex lock;
        std::set<std::size_t> stacks;
        bool caller_worked = false;
        kavle::pool::parallel_for(256, 1, [&](std::uint64_t, std::uint64_t) {
            pthread_attr_t attr;
            std::size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
            }
            const std::lock_guard guard(lock);
            stacks.insert(size);
            if (std::this_thread::get_id() == caller) caller_worked = true;
        });
        std::string list;
        for (std::size_t s : stacks) {
            if (!list.empty()) list += ',';
            list += std::to_string(s);
        }
        put("stack_sizes", list);
        put("caller_worked", caller_worked ? 1 : 0);
    });
    return 0;
}

// Construction, a length fault, then two evaluations with `atoms` atoms.
int cmd_lifecycle(std::size_t atoms) {
    kavle::PmeRecip pme({8, 8, 8}, {2.0f, 2.0f, 2.0f}, 3.0f);
    put_state("constructed");
    attempt("mismatch", [&] {
        const std::vector<kavle::Vec3> posits(3);
        const std::vector<float> q(2);
        pme.forces(posits, q);
    });
    put_state("mismatch");
    std::vector<kavle::Vec3> posits;
    std::vector<float> q;
    fixed_atoms(atoms, 2.0f, posits, q);
    attempt("first", [&] { pme.forces(posits, q); });
    put_state("first");
    attempt("second", [&] { pme.forces(posits, q); });
    put_state("second");
    return 0;
}

// The stages before the reciprocal-space pass on an n^3 grid, alone, each followed by the pool's
// state; then a whole evaluation. The atoms lie in the upper half of the box along z, so that the
// first planes of the charge grid stay zero and the transform's scan for a large value reads on
// past them.
int cmd_early(std::uint64_t n, std::size_t atoms) {
    kavle::PmeRecip pme({n, n, n}, {3.0f, 3.0f, 3.0f}, 3.5f);
    std::vector<kavle::Vec3> posits;
    std::vector<float> q;
    fixed_atoms(atoms, 3.0f, posits, q);
    for (kavle::Vec3& p : posits) p.z = 1.5f + 0.5f * p.z;
    kavle::Grid rho(n * n * n);
    kavle::spread_charges(pme.tables, posits, q, rho.values());
    put_state("spread");
    kavle::fft3_inplace(rho.values(), pme.tables.sizes(), pme.planner, true);
    put_state("forward");
    attempt("forces", [&] { pme.forces(posits, q); });
    put_state("forces");
    return 0;
}

// The bytes of the forces of a fixed problem, twice in the process.
int cmd_forces(kavle::PmeRecip pme, std::size_t atoms, float box) {
    std::vector<kavle::Vec3> posits;
    std::vector<float> q;
    fixed_atoms(atoms, box, posits, q);
    for (const char* key : {"forces1", "forces2"}) {
        const kavle::ForceResult r = pme.forces(posits, q);
        put(key, hex(r.forces.data(), r.forces.size() * sizeof(kavle::Vec3)));
    }
    put("workers", static_cast<long long>(kavle::pool::worker_count()));
    return 0;
}

kavle::PmeRecip ordinary(std::uint64_t nz) { return kavle::PmeRecip({16, 12, nz}, {2.0f, 1.5f, 1.25f}, 3.5f); }

// A 64-bit digest of the bytes of a range (FNV-1a).
template <class T>
std::string digest(std::span<const T> values) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto* p = reinterpret_cast<const unsigned char*>(values.data());
    for (std::size_t i = 0; i < values.size_bytes(); ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return hex(&h, sizeof h);
}

// A grid of fixed values in [-1, 1), the same in every process.
kavle::Grid fixed_grid(std::size_t len, std::uint64_t seed) {
    kavle::Grid grid(len);
    std::uint64_t state = seed;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(state >> 40) / 8388608.0f - 1.0f;
    };
    for (kavle::Complex& v : grid.values()) v = {next(), next()};
    return grid;
}

// Each stage of a force evaluation on an n^3 grid, alone on fixed inputs, and the whole
// evaluation. The stages' digests depend only on the engine's own operations; the whole
// evaluation also on FFTW's choice of codelets for the processor.
int cmd_stages(std::uint64_t n, std::size_t atoms) {
    put("level", kavle::cpu::name(kavle::cpu::level()));
    // Started first, so that every stage takes the workers as it does in any call after the first.
    kavle::pool::worker_count();
    kavle::PmeRecip pme({n, n, n}, {3.0f, 3.0f, 3.0f}, 3.5f);
    std::vector<kavle::Vec3> posits;
    std::vector<float> q;
    fixed_atoms(atoms, 3.0f, posits, q);
    const std::size_t len = n * n * n;

    kavle::Grid rho(len);
    kavle::spread_charges(pme.tables, posits, q, rho.values());
    put("spread", digest(std::span<const kavle::Complex>(rho.values())));

    const kavle::Grid charges = fixed_grid(len, 1);
    kavle::Grid ex(len), ey(len), ez(len);
    const double energy = kavle::forces_part_b(pme.tables, charges.values(), ex.values(), ey.values(), ez.values());
    put("fields", digest(std::span<const kavle::Complex>(ex.values())) + digest(std::span<const kavle::Complex>(ey.values())) +
                      digest(std::span<const kavle::Complex>(ez.values())) + hex(&energy, sizeof energy));

    const kavle::Grid fx = fixed_grid(len, 2), fy = fixed_grid(len, 3), fz = fixed_grid(len, 4);
    const std::vector<kavle::Vec3> interpolated =
        kavle::forces_part_c(pme.tables, posits, q, fx.values(), fy.values(), fz.values());
    put("interpolation", digest(std::span<const kavle::Vec3>(interpolated)));

    const kavle::ForceResult r = pme.forces(posits, q);
    put("forces", hex(r.forces.data(), r.forces.size() * sizeof(kavle::Vec3)));
    put("energy", hex(&r.energy, sizeof r.energy));
    return 0;
}

// One atom on a grid of sizes n; the evaluation is expected to fault.
int cmd_grid(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    attempt("eval", [&] {
        kavle::PmeRecip pme({nx, ny, nz}, {1.0f, 1.0f, 1.0f}, 1.0f);
        const std::vector<kavle::Vec3> posits{{0.0f, 0.0f, 0.0f}};
        const std::vector<float> q{1.0f};
        pme.forces(posits, q);
    });
    put_state("eval");
    return 0;
}

// Two construction faults, then a fault inside a pass of the pool; the reports go to fd 2.
int cmd_reports() {
    for (const char* stage : {"first", "second"}) {
        attempt(stage, [] { kavle::PmeRecip pme({3, 8, 8}, {1.0f, 1.0f, 1.0f}, 1.0f); });
    }
    attempt("pass", [] {
        kavle::pool::parallel_for(64, 1, [](std::uint64_t begin, std::uint64_t) {
            if (begin == 17) kavle::raise_fault("fault in piece 17");
        });
    });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "pool") return cmd_pool();
    if (cmd == "lifecycle" && argc == 3) return cmd_lifecycle(std::stoull(argv[2]));
    if (cmd == "forces" && argc == 3) return cmd_forces(ordinary(10), std::stoull(argv[2]), 2.0f);
    if (cmd == "forces" && argc == 4) return cmd_forces(ordinary(std::stoull(argv[3])), std::stoull(argv[2]), 2.0f);
    // A box of side 1 whose field lies wholly near the float underflow, on a grid the transforms
    // share out among the workers.
    if (cmd == "tiny_forces" && argc == 3) {
        return cmd_forces(kavle::PmeRecip({64, 32, 40}, {1.0f, 1.0f, 1.0f}, 0.334f), std::stoull(argv[2]), 1.0f);
    }
    if (cmd == "grid" && argc == 5) return cmd_grid(std::stoull(argv[2]), std::stoull(argv[3]), std::stoull(argv[4]));
    if (cmd == "reports") return cmd_reports();
    if (cmd == "stages" && argc == 4) return cmd_stages(std::stoull(argv[2]), std::stoull(argv[3]));
    if (cmd == "early" && argc == 4) return cmd_early(std::stoull(argv[2]), std::stoull(argv[3]));
    std::fprintf(stderr,
                 "usage: kavle_probe pool | lifecycle ATOMS | forces ATOMS [NZ] | tiny_forces ATOMS | grid NX NY NZ | reports | stages N ATOMS | early N ATOMS\n");
    return 2;
}
