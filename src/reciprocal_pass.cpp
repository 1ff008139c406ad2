#include "reciprocal_pass.hpp"

#include <cmath>

#include "cpu.hpp"
#include "pool.hpp"
#include "reciprocal_pass_avx2.hpp"

namespace kavle {
namespace {

// Pieces of the energy sum; fixed, so the sum does not depend on the workers.
constexpr std::uint64_t grid_grain = 16384;

// Whether the platform's expf is +0 at underflow_exponent, so that the pass may skip the call below it.
bool exp_underflows_below_threshold() {
    static const bool yes = [] {
        volatile float x = underflow_exponent;
        const float e = std::exp(x);
        return e == 0.0f && !std::signbit(e);
    }();
    return yes;
}

// The energy terms of indices [begin, end) added to s in index order, writing the three field
// elements of every index on the way.
[[gnu::always_inline]] inline double fold_terms(const FieldPass& f, std::uint64_t begin, std::uint64_t end,
                                                double s) {
    const Tables& pme = f.pme;
    const std::uint64_t nx = pme.nx;
    const std::uint64_t ny = pme.ny;
    // The coordinates of k are stepped along with k rather than divided out at every index.
    std::uint64_t ix = begin % nx;
    std::uint64_t iy = (begin / nx) % ny;
    std::uint64_t iz = begin / (nx * ny);
    for (std::uint64_t k = begin; k < end; ++k) {
        const float gx = pme.kx[ix];
        const float gy = pme.ky[iy];
        const float gz = pme.kz[iz];
        const float gz2 = gz * gz;
        // The two fused multiply-adds of g^2, y inside and x outside; gz * gz is a plain product.
        const float g2 = std::fmaf(gx, gx, std::fmaf(gy, gy, gz2));
        double term = 0.0;
        if (g2 == 0.0f) {
            f.ex[k] = Complex{0.0f, 0.0f};
            f.ey[k] = Complex{0.0f, 0.0f};
            f.ez[k] = Complex{0.0f, 0.0f};
        } else {
            // (bx * by) * bz, in this association.
            const float bxy = pme.bmod_x[ix] * pme.bmod_y[iy];
            const float b = bxy * pme.bmod_z[iz];
            // A division by d, not a product with its reciprocal.
            const float exponent = g2 / f.d;
            const float e = f.skip_underflow && exponent < underflow_exponent ? 0.0f : std::exp(exponent);
            const Complex rho = f.rho[k];
            // Only finite, normal operands take the other road; a NaN or infinite input keeps
            // the plain operations, whose NaN results are then trivially the same.
            if (exponent < small_exponent && e != 0.0f && std::isnormal(f.c) && std::isnormal(b * g2) &&
                std::isfinite(rho.re) && std::isfinite(rho.im)) {
                const SmallTerm t = small_term(e, f.c, b, g2, gx, gy, gz, rho);
                f.ex[k] = t.ex;
                f.ey[k] = t.ey;
                f.ez[k] = t.ez;
                term = t.energy;
            } else {
                // (e * c) / (B * g^2): two products, then one quotient.
                const float ec = e * f.c;
                const float bg2 = b * g2;
                const float influence = ec / bg2;
                const Complex phi = potential(influence, rho);
                f.ex[k] = field_element(gx, phi);
                f.ey[k] = field_element(gy, phi);
                f.ez[k] = field_element(gz, phi);
                term = energy_term(phi, rho);
            }
        }
        // One term at a time in index order: the sum of a piece depends on the order of its terms.
        s = s + term;
        if (++ix == nx) {
            ix = 0;
            if (++iy == ny) {
                iy = 0;
                ++iz;
            }
        }
    }
    return s;
}

KAVLE_TARGET_FMA double fold_terms_fma(const FieldPass& f, std::uint64_t begin, std::uint64_t end,
                                             double s) {
    return fold_terms(f, begin, end, s);
}

double fold_terms_generic(const FieldPass& f, std::uint64_t begin, std::uint64_t end, double s) {
    return fold_terms(f, begin, end, s);
}

}  // namespace

FieldPass field_pass(const Tables& pme, std::span<const Complex> rho, std::span<Complex> ex,
                     std::span<Complex> ey, std::span<Complex> ez) {
    // 4*pi rounded to single precision, divided by the volume; d is (-4 * alpha) * alpha, the
    // product with -4 rounded first. Formed once per pass, as every index would form them.
    const float c = 12.566371f / pme.volume;
    const float neg4alpha = -4.0f * pme.alpha;
    const float d = neg4alpha * pme.alpha;
    bool nan_free = !std::isnan(c) && !std::isnan(d);
    for (const std::vector<float>* table : {&pme.kx, &pme.ky, &pme.kz, &pme.bmod_x, &pme.bmod_y, &pme.bmod_z}) {
        for (const float v : *table) nan_free = nan_free && !std::isnan(v);
    }
    return FieldPass{pme, rho, ex, ey, ez, c, d, exp_underflows_below_threshold(), nan_free};
}

double fold_terms_scalar(const FieldPass& f, std::uint64_t begin, std::uint64_t end, double s) {
    return cpu::level() >= cpu::Level::fma ? fold_terms_fma(f, begin, end, s) : fold_terms_generic(f, begin, end, s);
}

double forces_part_b(const Tables& pme, std::span<const Complex> rho, std::span<Complex> ex,
                     std::span<Complex> ey, std::span<Complex> ez) {
    const FieldPass pass = field_pass(pme, rho, ex, ey, ez);
    const bool vector = cpu::level() == cpu::Level::avx2;
    return pool::parallel_sum(rho.size(), grid_grain, [&](std::uint64_t begin, std::uint64_t end) {
        if constexpr (cpu::x86_64) {
            if (vector) return fold_terms_avx2(pass, begin, end);
        }
        return fold_terms_scalar(pass, begin, end, -0.0);
    });
}
}  // namespace kavle
