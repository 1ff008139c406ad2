// Builds a PmeRecip for fuzzed grid sizes, box lengths and alpha and evaluates the forces of up
// to 50 fuzzed atoms, now and then some thousands more. Besides the sanitizers' checks it asserts
// what the engine guarantees for any input: the faults it may raise and their messages, where
// non-finite inputs must show in the results, that sane inputs give finite results, and that the
// forces repeat bit for bit.

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "pme_recip.hpp"

namespace {

using fuzz::check;
using fuzz::fail;
using fuzz::show;

const std::string grid_size_fault = "assertion failed: n.0 >= 4 && n.1 >= 4 && n.2 >= 4";
constexpr std::uint64_t max_axis = std::uint64_t{1} << 61;

struct Case {
    kavle::GridSizes n{};
    std::array<float, 3> l{};
    float alpha = 0.0f;
    std::vector<kavle::Vec3> posits;
    std::vector<float> q;
    std::optional<std::vector<float>> other_q;  // charges of the wrong length, tried in between
};

Case read_case(FuzzedDataProvider& in) {
    Case c;
    for (auto& n : c.n) n = fuzz::grid_size(in);
    for (auto& l : c.l) l = fuzz::mostly_in(in, 0.5f, 100.0f);
    c.alpha = fuzz::mostly_in(in, 0.0f, 10.0f);
    const int atoms = in.ConsumeIntegralInRange<int>(0, 50);
    for (int i = 0; i < atoms; ++i) {
        const float x = fuzz::mostly_in(in, -150.0f, 150.0f);
        const float y = fuzz::mostly_in(in, -150.0f, 150.0f);
        const float z = fuzz::mostly_in(in, -150.0f, 150.0f);
        c.posits.push_back({x, y, z});
        c.q.push_back(fuzz::mostly_in(in, -1000.0f, 1000.0f));
    }
    // Now and then enough atoms for the charge spreading to run on the pool, by slabs of z
    // planes; the generator spoils one in a few thousand values with an edge value.
    if (in.ConsumeIntegral<std::uint8_t>() >= 252) {
        fuzz::Xorshift more(in.ConsumeIntegral<std::uint64_t>());
        const int extra = 4096 + static_cast<int>(more.next() % 1000);
        const auto value = [&](float lo, float hi) {
            if (more.next() % 4096 == 0) return fuzz::special_float(static_cast<std::uint8_t>(more.next()));
            return more.in(lo, hi);
        };
        for (int i = 0; i < extra; ++i) {
            const float x = value(-150.0f, 150.0f);
            const float y = value(-150.0f, 150.0f);
            const float z = value(-150.0f, 150.0f);
            c.posits.push_back({x, y, z});
            c.q.push_back(value(-1000.0f, 1000.0f));
        }
    }
    if (in.ConsumeIntegral<std::uint8_t>() >= 240) {  // an exhausted input reads zeros: the usual case
        std::size_t m = in.ConsumeIntegralInRange<std::size_t>(0, 52);
        if (m == c.q.size()) ++m;
        c.other_q = std::vector<float>(m, 1.0f);
    }
    return c;
}

std::string describe(const Case& c) {
    std::string s = "n=(" + show(c.n[0]) + ", " + show(c.n[1]) + ", " + show(c.n[2]) + ") l=(" + show(c.l[0]) +
                    ", " + show(c.l[1]) + ", " + show(c.l[2]) + ") alpha=" + show(c.alpha) +
                    " atoms=" + std::to_string(c.posits.size());
    return s;
}

std::string length_fault(std::size_t left, std::size_t right) {
    return "assertion `left == right` failed\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right);
}

// The constructor tests the sizes below 4 first, then each axis against the table limit.
std::string expected_constructor_fault(const kavle::GridSizes& n) {
    if (!(n[0] >= 4 && n[1] >= 4 && n[2] >= 4)) return grid_size_fault;
    for (const std::uint64_t v : n)
        if (v >= max_axis) return "capacity overflow";
    return "";
}

// The scaled coordinate of one position component, the first step of the B-spline stencil. When
// it is not finite the fractional part, and with it every weight of the atom, is NaN.
float scaled(float p, float l, std::uint64_t n) {
    const float frac = p / l;
    return frac * static_cast<float>(n);
}

bool weights_are_nan(const Case& c, const kavle::Vec3& p) {
    return !std::isfinite(scaled(p.x, c.l[0], c.n[0])) || !std::isfinite(scaled(p.y, c.l[1], c.n[1])) ||
           !std::isfinite(scaled(p.z, c.l[2], c.n[2]));
}

// Whether the wave vector (1, 0, 0) has a squared length other than zero (NaN included), so that
// the reciprocal-space pass does not skip it.
bool first_wave_vector_counts(const Case& c) {
    const float gx = 1.0f * (6.2831855f / c.l[0]);
    const float gy = 0.0f * (6.2831855f / c.l[1]);
    const float gz = 0.0f * (6.2831855f / c.l[2]);
    const float g2 = std::fmaf(gx, gx, std::fmaf(gy, gy, gz * gz));
    return !(g2 == 0.0f);
}

// Box lengths, alpha, positions and charges for which every intermediate value is bounded: the
// results must be finite.
bool sane(const Case& c) {
    for (const float l : c.l)
        if (!(std::fabs(l) >= 0.5f && std::fabs(l) <= 100.0f)) return false;
    if (std::isnan(c.alpha)) return false;
    for (std::size_t i = 0; i < c.posits.size(); ++i) {
        const kavle::Vec3& p = c.posits[i];
        for (const float v : {p.x, p.y, p.z})
            if (!(std::fabs(v) <= 1e6f)) return false;
        if (!(std::fabs(c.q[i]) <= 1000.0f)) return false;
    }
    return true;
}

void check_forces(const Case& c, const kavle::ForceResult& r) {
    const std::string where = describe(c);  // once per input; the checks below only read it
    check(r.forces.size() == c.posits.size(), "force list of the wrong length: " + where);

    // A NaN weight or charge spreads NaN onto the charge grid. The transform carries it into
    // every wave vector, so the energy and, through the field grids, every force are NaN,
    // unless the reciprocal-space pass skips every wave vector.
    bool spoiled = false;
    for (std::size_t i = 0; i < c.posits.size(); ++i) {
        const kavle::Vec3& f = r.forces[i];
        const auto atom = [&] {
            return where + " atom " + std::to_string(i) + " force=(" + show(f.x) + ", " + show(f.y) + ", " +
                   show(f.z) + ") q=" + show(c.q[i]);
        };
        if (weights_are_nan(c, c.posits[i]) || std::isnan(c.q[i])) {
            spoiled = true;
            if (!(std::isnan(f.x) && std::isnan(f.y) && std::isnan(f.z)))
                fail("NaN weight or charge, force not NaN: " + atom());
        } else if (!std::isfinite(c.q[i])) {
            if (std::isfinite(f.x) || std::isfinite(f.y) || std::isfinite(f.z))
                fail("infinite charge, finite force: " + atom());
        }
    }
    if (spoiled && first_wave_vector_counts(c)) {
        check(std::isnan(r.energy), "NaN on the charge grid, energy " + show(r.energy) + ": " + where);
        for (std::size_t i = 0; i < r.forces.size(); ++i) {
            const kavle::Vec3& f = r.forces[i];
            if (!(std::isnan(f.x) && std::isnan(f.y) && std::isnan(f.z)))
                fail("NaN on the charge grid, force of atom " + std::to_string(i) + " not NaN: " + where);
        }
    }

    if (sane(c)) {
        check(std::isfinite(r.energy), "sane input, energy " + show(r.energy) + ": " + where);
        for (std::size_t i = 0; i < r.forces.size(); ++i) {
            const kavle::Vec3& f = r.forces[i];
            if (!(std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.z)))
                fail("sane input, non-finite force of atom " + std::to_string(i) + ": " + where);
        }
    }
}

void same_forces(const kavle::ForceResult& a, const kavle::ForceResult& b, const std::string& what) {
    check(a.forces.size() == b.forces.size(), what);
    for (std::size_t i = 0; i < a.forces.size(); ++i) {
        const kavle::Vec3& x = a.forces[i];
        const kavle::Vec3& y = b.forces[i];
        if (!(fuzz::same_value(x.x, y.x) && fuzz::same_value(x.y, y.y) && fuzz::same_value(x.z, y.z)))
            fail(what + ", atom " + std::to_string(i));
    }
}

void run(const Case& c) {
    const std::string ctor_fault = expected_constructor_fault(c.n);
    std::optional<kavle::PmeRecip> pme;
    const std::string got = fuzz::fault_of([&] { pme.emplace(c.n, c.l, c.alpha); });
    check(got == ctor_fault, "constructor fault \"" + got + "\", expected \"" + ctor_fault + "\": " + describe(c));
    if (!pme) return;

    const kavle::ForceResult first = pme->forces(c.posits, c.q);
    check_forces(c, first);

    if (c.other_q) {
        const std::string f = fuzz::fault_of([&] { pme->forces(c.posits, *c.other_q); });
        const std::string expected = length_fault(c.posits.size(), c.other_q->size());
        check(f == expected, "length fault \"" + f + "\", expected \"" + expected + "\": " + describe(c));
    }
    // Nothing of a call, faulted or not, changes the next one.
    const kavle::ForceResult again = pme->forces(c.posits, c.q);
    same_forces(first, again, "forces differ between two calls: " + describe(c));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::keep_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const Case c = read_case(in);
    // Any fault other than those expected above, and any other exception, is a finding.
    try {
        run(c);
    } catch (const kavle::Fault& f) {
        fail("unexpected fault \"" + f.message() + "\": " + describe(c));
    } catch (const std::exception& e) {
        fail(std::string("unexpected exception: ") + e.what() + ": " + describe(c));
    }
    return 0;
}
