// The erfc-screened pair term with arbitrary floats. It can never fault; beyond that the oracle
// asserts what holds for every input: the cut-off result, where NaN must show, that a NaN cut-off
// cuts nothing off, that the force is odd in the direction, and that the function is pure.

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "fuzz_input.hpp"
#include "short_range.hpp"

namespace {

using fuzz::fail;
using fuzz::same_bits;
using fuzz::same_value;
using fuzz::show;

struct Pair {
    kavle::Vec3 dir;
    float dist, inv_dist, q_0, q_1, cutoff_dist, alpha;
};

using Result = std::pair<kavle::Vec3, float>;

Result evaluate(const Pair& p) {
    return kavle::force_coulomb_short_range(p.dir, p.dist, p.inv_dist, p.q_0, p.q_1, p.cutoff_dist, p.alpha);
}

std::string describe(const Pair& p, const Result& r) {
    return "dir=(" + show(p.dir.x) + ", " + show(p.dir.y) + ", " + show(p.dir.z) + ") dist=" + show(p.dist) +
           " inv_dist=" + show(p.inv_dist) + " q_0=" + show(p.q_0) + " q_1=" + show(p.q_1) +
           " cutoff_dist=" + show(p.cutoff_dist) + " alpha=" + show(p.alpha) + " -> force=(" + show(r.first.x) +
           ", " + show(r.first.y) + ", " + show(r.first.z) + ") energy=" + show(r.second);
}

bool same_result(const Result& a, const Result& b) {
    return same_value(a.first.x, b.first.x) && same_value(a.first.y, b.first.y) &&
           same_value(a.first.z, b.first.z) && same_value(a.second, b.second);
}

void run(const Pair& p) {
    const Result r = evaluate(p);
    const auto where = [&] { return describe(p, r); };

    if (p.dist > p.cutoff_dist) {
        const bool zeros = same_bits(r.first.x, 0.0f) && same_bits(r.first.y, 0.0f) && same_bits(r.first.z, 0.0f) &&
                           same_bits(r.second, 0.0f);
        if (!zeros) fail("beyond the cut-off, not four positive zeros: " + where());
        return;
    }

    // Each of these enters the scale of the force and the energy.
    if (std::isnan(p.dist) || std::isnan(p.inv_dist) || std::isnan(p.q_0) || std::isnan(p.q_1) ||
        std::isnan(p.alpha)) {
        if (!(std::isnan(r.first.x) && std::isnan(r.first.y) && std::isnan(r.first.z) && std::isnan(r.second)))
            fail("a NaN argument, a result not NaN: " + where());
    }
    if ((std::isnan(p.dir.x) && !std::isnan(r.first.x)) || (std::isnan(p.dir.y) && !std::isnan(r.first.y)) ||
        (std::isnan(p.dir.z) && !std::isnan(r.first.z)))
        fail("a NaN direction component, its force component not NaN: " + where());

    if (std::isnan(p.cutoff_dist)) {
        Pair open = p;
        open.cutoff_dist = std::numeric_limits<float>::infinity();
        if (!same_result(r, evaluate(open))) fail("a NaN cut-off differs from an infinite one: " + where());
    }

    // The direction only scales the force: negating it negates the force exactly.
    Pair flipped = p;
    flipped.dir = {-p.dir.x, -p.dir.y, -p.dir.z};
    const Result f = evaluate(flipped);
    const Result negated{{-f.first.x, -f.first.y, -f.first.z}, f.second};
    if (!same_result(r, negated)) fail("force(-dir) is not -force(dir): " + where());

    if (!same_result(r, evaluate(p))) fail("two calls differ: " + where());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::keep_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Pair p{};
    p.dir = {fuzz::any_float(in), fuzz::any_float(in), fuzz::any_float(in)};
    p.dist = fuzz::any_float(in);
    p.inv_dist = fuzz::any_float(in);
    p.q_0 = fuzz::any_float(in);
    p.q_1 = fuzz::any_float(in);
    p.cutoff_dist = fuzz::any_float(in);
    p.alpha = fuzz::any_float(in);
    try {
        run(p);
    } catch (const std::exception& e) {
        fail(std::string("the pair term threw: ") + e.what());
    }
    return 0;
}
