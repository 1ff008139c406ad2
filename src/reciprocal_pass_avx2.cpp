#include "reciprocal_pass_avx2.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "lanes_avx2.hpp"
#include "subnormal.hpp"

// The per-piece sum eight indices at a time. Every lane goes through the plain loop's float
// operations in the same order, so it has the plain loop's bits; the places where a vector kernel
// could differ are kept apart:
// - Which of two NaN operands an operation passes on depends on the operand order of the machine
//   code. A NaN among the tables, c and d, a block with a NaN charge and a NaN running sum are
//   left to fold_terms_scalar; without NaN inputs every NaN is the processor's default NaN.
// - Near the bottom of the float range a lane takes small_term in double precision, which has the
//   same bits without the processor's slow handling of subnormal floats.
// - The energy terms are added to the sum one by one in index order; only a block of zero terms
//   is added at once, which changes the sum in the same way.
namespace kavle {
namespace {

using avx2::high;
using avx2::lanes;
using avx2::low;

// What every index of a pass shares.
struct Constants {
    float c, d;
    double c_wide;
    float c_scaled;  // c * 2^122
    bool skip_underflow;
    bool small_allowed;  // c is normal, as the plain loop's test for small_term asks
};

// What the indices of one row (iy, iz) share.
struct Row {
    float gy, gz;
    float gyz2;  // fmaf(gy, gy, gz * gz): the inner fused multiply-add of g^2
    float by, bz;
    double gy_wide, gz_wide;
};

// The exponentials of the first half of a row, for the second: ix and nx - ix have wave vectors
// of the same length, so the same exponent, and expf is a function of its argument alone. A lane
// takes the stored value of its mirror only if the two exponents have the same bits.
struct ExpCache {
    static constexpr std::uint64_t capacity = 512;  // 4 KiB of the worker's stack
    static constexpr std::int32_t none = 0x7f800001;  // a signaling NaN
    alignas(32) float exponent[capacity];
    alignas(32) float e[capacity];
    std::uint64_t begin = 0, end = 0;  // the valid entries, from where the row's part began

    void start_row(std::uint64_t ix) { begin = end = ix; }
};

// Lanes 0 .. count - 1 of eight floats, or of the floats of the four complex values from lane
// `first` on.
[[gnu::target("avx2,fma")]] inline __m256i lanes_below(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

[[gnu::target("avx2,fma")]] inline __m256i complex_lanes_below(int count, int first) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count - first), _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
}

// The lanes of the bits of `bits`.
[[gnu::target("avx2,fma")]] inline __m256i lane_mask(unsigned bits) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), bit), bit);
}

// A partial block neither reads nor writes past its last lane: the table or grid may end there.
template <bool full>
[[gnu::target("avx2,fma")]] inline __m256 load(const float* p, __m256i mask) {
    if constexpr (full) {
        return _mm256_loadu_ps(p);
    } else {
        return _mm256_maskload_ps(p, mask);
    }
}

template <bool full>
[[gnu::target("avx2,fma")]] inline void store(float* p, __m256i mask, __m256 v) {
    if constexpr (full) {
        _mm256_storeu_ps(p, v);
    } else {
        _mm256_maskstore_ps(p, mask, v);
    }
}

// Each value of lanes 0-3 (4-7) twice, for the (re, im) pairs of complex values 0-3 (4-7).
[[gnu::target("avx2,fma")]] inline __m256 pairs_low(__m256 v) {
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
}

[[gnu::target("avx2,fma")]] inline __m256 pairs_high(__m256 v) {
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
}

// (0 - i g) phi for four complex values held as (re, im) pairs, with the zero products
// 0 * phi.re and 0 * phi.im (zero_phi) and the swapped pairs (im, re) of phi taking part.
[[gnu::target("avx2,fma")]] inline __m256 field_elements(__m256 g, __m256 zero_phi, __m256 swapped_phi) {
    const __m256 products = _mm256_mul_ps(g, swapped_phi);  // (g phi.im, g phi.re)
    return _mm256_blend_ps(_mm256_add_ps(zero_phi, products), _mm256_sub_ps(zero_phi, products), 0xaa);
}

// The energy terms of four complex values held as (re, im) pairs, in their order.
[[gnu::target("avx2,fma")]] inline __m256d energy_terms(__m256 phi, __m256 rho) {
    const __m256d products01 = _mm256_mul_pd(low(phi), low(rho));    // (re re, im im) of values 0, 1
    const __m256d products23 = _mm256_mul_pd(high(phi), high(rho));  // of values 2, 3
    const __m256d sums = _mm256_hadd_pd(products01, products23);     // values 0 2 1 3
    return _mm256_mul_pd(_mm256_permute4x64_pd(sums, _MM_SHUFFLE(3, 1, 2, 0)), _mm256_set1_pd(0.5));
}

[[gnu::target("avx2,fma")]] inline __m256 magnitude(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

[[gnu::target("avx2,fma")]] inline __m256 finite(__m256 v) {
    return _mm256_cmp_ps(magnitude(v), _mm256_set1_ps(0x1.fffffep127f), _CMP_LE_OQ);
}

// Bit l set where both parts of complex value l are finite, from the (re, im) pairs of values 0-3
// and 4-7.
[[gnu::target("avx2,fma")]] inline unsigned finite_values(__m256 r0, __m256 r1) {
    const auto parts = static_cast<unsigned>(_mm256_movemask_ps(finite(r0)) | (_mm256_movemask_ps(finite(r1)) << 8));
    unsigned both = parts & (parts >> 1) & 0x5555u;  // bit 2l
    both = (both | (both >> 1)) & 0x3333u;
    both = (both | (both >> 2)) & 0x0f0fu;
    return (both | (both >> 4)) & 0x00ffu;
}

// kavle::subnormal for four lanes, without a floating-point operation on a subnormal float.
namespace wide {

[[gnu::target("avx2,fma")]] inline __m256d widen(__m128 v) {
    const __m128i u = _mm_castps_si128(v);
    const __m128i subnormal = _mm_cmpeq_epi32(_mm_and_si128(u, _mm_set1_epi32(0x7f800000)), _mm_setzero_si128());
    const __m256d normal = _mm256_cvtps_pd(_mm_andnot_ps(_mm_castsi128_ps(subnormal), v));
    const __m256d mantissa = _mm256_cvtepi32_pd(_mm_and_si128(u, _mm_set1_epi32(0x007fffff)));
    const __m256d sign = _mm256_cvtps_pd(_mm_and_ps(v, _mm_set1_ps(-0.0f)));  // a signed zero
    const __m256d small = _mm256_or_pd(_mm256_mul_pd(mantissa, _mm256_set1_pd(0x1p-149)), sign);
    return _mm256_blendv_pd(normal, small, _mm256_castsi256_pd(_mm256_cvtepi32_epi64(subnormal)));
}

[[gnu::target("avx2,fma")]] inline __m256d round_to_float(__m256d x) {
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d magnitude = _mm256_andnot_pd(sign_bit, x);
    const __m256d tiny = _mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p-126), _CMP_LT_OQ);
    const __m256d normal = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_andnot_pd(tiny, x)));
    const __m256d C = _mm256_set1_pd(0x1.8p-97);
    const __m256d rounded = _mm256_sub_pd(_mm256_add_pd(magnitude, C), C);
    const __m256d small = _mm256_or_pd(rounded, _mm256_and_pd(x, sign_bit));
    return _mm256_blendv_pd(normal, small, tiny);
}

// The zero product 0 * phi of one part as floats: a signed zero, or the default NaN where phi is
// infinite.
struct ZeroProduct {
    __m128 value, nan;
};

[[gnu::target("avx2,fma")]] inline ZeroProduct zero_product(__m256d phi) {
    const __m128 value = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_setzero_pd(), phi));
    return {value, _mm_cmpunord_ps(value, value)};
}

// narrow(zero + mul(g, phi)) in one: the product g * phi (exact in double) rounded as the float
// product is, then added to the zero product of the other part.
[[gnu::target("avx2,fma")]] inline __m128 element_part(const ZeroProduct& zero, __m256d g, __m256d phi) {
    const __m256d product = _mm256_mul_pd(g, phi);
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d magnitude = _mm256_andnot_pd(sign_bit, product);
    // From the smallest normal float on (or NaN) the conversion rounds as the product does; below
    // it gives the signed zero, and the significand is the product in units of 2^-149 rounded to
    // the nearest integer, ties to even (2^23 being the bit pattern of the smallest normal).
    const __m256d big = _mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p-126), _CMP_NLT_UQ);
    const __m128 converted = _mm256_cvtpd_ps(_mm256_and_pd(product, _mm256_or_pd(big, sign_bit)));
    const __m128i units =
        _mm256_cvtpd_epi32(_mm256_mul_pd(_mm256_andnot_pd(big, magnitude), _mm256_set1_pd(0x1p149)));
    const __m128 rounded = _mm_or_ps(converted, _mm_castsi128_ps(units));
    // A zero sum is -0 only if both zeros are; a NaN zero product makes the sum NaN.
    const __m128 sum = _mm_and_ps(rounded, _mm_or_ps(_mm_cmpneq_ps(rounded, _mm_setzero_ps()), zero.value));
    return _mm_blendv_ps(sum, zero.value, zero.nan);
}

[[gnu::target("avx2,fma")]] inline __m256d mul(__m256d a, __m256d b) { return round_to_float(_mm256_mul_pd(a, b)); }

[[gnu::target("avx2,fma")]] inline __m256d div(__m256d a, __m256d b) { return round_to_float(_mm256_div_pd(a, b)); }

}  // namespace wide

// small_term for eight lanes, from the widened e, b * g2 (a normal float), gx and rho, each as
// lanes 0-3 and 4-7. The two halves go side by side: each is one long chain of dependent
// operations.
struct SmallTerms {
    alignas(32) float re[3][lanes], im[3][lanes];
    alignas(32) double terms[lanes];
};

[[gnu::target("avx2,fma")]] inline void small_terms(const __m256d (&e)[2], double c, const __m256d (&bg2)[2],
                                                    const __m256d (&gx)[2], double gy, double gz,
                                                    const __m256d (&rho_re)[2], const __m256d (&rho_im)[2],
                                                    SmallTerms& out) {
    using namespace wide;
    __m256d phi_re[2], phi_im[2];
    for (int h = 0; h < 2; ++h) {
        const __m256d ec = mul(e[h], _mm256_set1_pd(c));
        const __m256d influence = div(ec, bg2[h]);
        phi_re[h] = mul(influence, rho_re[h]);
        phi_im[h] = mul(influence, rho_im[h]);
    }
    // (0 - i g) phi: the zero products are signed zeros, so each sum is exact. The imaginary part
    // 0 * phi.im - g phi.re is 0 * phi.im + (-g) phi.re: the same roundings and the same signed
    // zeros.
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    for (int h = 0; h < 2; ++h) {
        const wide::ZeroProduct zero_re = wide::zero_product(phi_re[h]);
        const wide::ZeroProduct zero_im = wide::zero_product(phi_im[h]);
        const __m256d g[3] = {gx[h], _mm256_set1_pd(gy), _mm256_set1_pd(gz)};
        for (int a = 0; a < 3; ++a) {
            _mm_store_ps(out.re[a] + 4 * h, element_part(zero_re, g[a], phi_im[h]));
            _mm_store_ps(out.im[a] + 4 * h, element_part(zero_im, _mm256_xor_pd(g[a], sign_bit), phi_re[h]));
        }
        const __m256d rr = _mm256_mul_pd(phi_re[h], rho_re[h]);
        const __m256d ii = _mm256_mul_pd(phi_im[h], rho_im[h]);
        _mm256_store_pd(out.terms + 4 * h, _mm256_mul_pd(_mm256_add_pd(rr, ii), _mm256_set1_pd(0.5)));
    }
}

[[gnu::target("avx2,fma")]] inline __m128 half(__m256 v, int h) {
    return h == 0 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1);
}

[[gnu::target("avx2,fma")]] inline __m256d widen_input(__m128 v, bool subnormal) {
    return subnormal ? wide::widen(v) : _mm256_cvtps_pd(v);
}

// Float lanes that are subnormal.
[[gnu::target("avx2,fma")]] inline __m256 subnormal_lanes(__m256 v) {
    return _mm256_and_ps(_mm256_cmp_ps(magnitude(v), _mm256_set1_ps(0x1p-126f), _CMP_LT_OQ),
                         _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NEQ_OQ));
}

// Rewrites the field elements and energy terms of the lanes in `small` (bits and mask) with the
// results of small_term. The other lanes hold 1 in what is computed here, so that nothing there
// comes near a subnormal.
[[gnu::target("avx2,fma")]] void small_lanes(const FieldPass& f, const Constants& p, const Row& row, std::uint64_t k,
                                             unsigned small, __m256 mask, __m256 e, __m256 bg2, __m256 gx, __m256 r0,
                                             __m256 r1, double* terms) {
    const __m256 re_pairs = _mm256_shuffle_ps(r0, r1, _MM_SHUFFLE(2, 0, 2, 0));  // 0 1 4 5 | 2 3 6 7
    const __m256 im_pairs = _mm256_shuffle_ps(r0, r1, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 rho_re = _mm256_blendv_ps(
        one, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(re_pairs), _MM_SHUFFLE(3, 1, 2, 0))), mask);
    const __m256 rho_im = _mm256_blendv_ps(
        one, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(im_pairs), _MM_SHUFFLE(3, 1, 2, 0))), mask);
    const __m256 es = _mm256_blendv_ps(one, e, mask);
    const __m256 bg2s = _mm256_blendv_ps(one, bg2, mask);
    const __m256 gxs = _mm256_blendv_ps(one, gx, mask);
    // e is often subnormal here; the wave vector and rho seldom are.
    const __m256 subnormal_rho = _mm256_or_ps(subnormal_lanes(rho_re), subnormal_lanes(rho_im));
    const bool subnormal_inputs = _mm256_movemask_ps(_mm256_or_ps(subnormal_lanes(gxs), subnormal_rho)) != 0;
    __m256d es_wide[2], bg2_wide[2], gx_wide[2], re_wide[2], im_wide[2];
    for (int h = 0; h < 2; ++h) {
        es_wide[h] = wide::widen(half(es, h));
        bg2_wide[h] = _mm256_cvtps_pd(half(bg2s, h));
        gx_wide[h] = widen_input(half(gxs, h), subnormal_inputs);
        re_wide[h] = widen_input(half(rho_re, h), subnormal_inputs);
        im_wide[h] = widen_input(half(rho_im, h), subnormal_inputs);
    }
    SmallTerms out;
    small_terms(es_wide, p.c_wide, bg2_wide, gx_wide, row.gy_wide, row.gz_wide, re_wide, im_wide, out);
    for (unsigned m = small; m != 0; m &= m - 1) {
        const int l = __builtin_ctz(m);
        const std::uint64_t kl = k + static_cast<std::uint64_t>(l);
        f.ex[kl] = Complex{out.re[0][l], out.im[0][l]};
        f.ey[kl] = Complex{out.re[1][l], out.im[1][l]};
        f.ez[kl] = Complex{out.re[2][l], out.im[2][l]};
        terms[l] = out.terms[l];
    }
}

// expf of the lanes of `need`, written into e.
[[gnu::target("avx2,fma"), gnu::noinline]] __m256 call_exp(__m256 e, __m256 exponent, unsigned need) {
    alignas(32) float exponents[lanes];
    _mm256_store_ps(exponents, exponent);
    for (unsigned m = need; m != 0; m &= m - 1) {
        const int l = __builtin_ctz(m);
        const float v = std::exp(exponents[l]);
        // Into the register rather than through memory: a load of eight separately stored lanes
        // would wait for all of the stores.
        e = _mm256_blendv_ps(e, _mm256_set1_ps(v), _mm256_castsi256_ps(lane_mask(1u << l)));
    }
    return e;
}

// e of the lanes of `call` (0 in the others): from the cache where the mirror lane's exponent has
// the same bits, otherwise from the library's expf.
template <bool full>
[[gnu::target("avx2,fma")]] inline __m256 exponentials(const ExpCache& cache, std::uint64_t nx, std::uint64_t ix,
                                                       __m256 exponent, unsigned call) {
    __m256 e = _mm256_setzero_ps();
    unsigned need = call;
    // The mirrors nx - ix - 7 .. nx - ix of the block, all below it and stored.
    if (full && 2 * ix > nx && nx - ix - (lanes - 1) >= cache.begin && nx - ix < cache.end) {
        const std::uint64_t first = nx - ix - (lanes - 1);
        const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
        const __m256i stored = _mm256_permutevar8x32_epi32(
            _mm256_castps_si256(_mm256_loadu_ps(cache.exponent + first)), reverse);
        const __m256 stored_e = _mm256_permutevar8x32_ps(_mm256_loadu_ps(cache.e + first), reverse);
        const unsigned hit = static_cast<unsigned>(_mm256_movemask_ps(
                                 _mm256_castsi256_ps(_mm256_cmpeq_epi32(stored, _mm256_castps_si256(exponent))))) &
                             call;
        e = _mm256_and_ps(stored_e, _mm256_castsi256_ps(lane_mask(hit)));
        need = call & ~hit;
    }
    if (need != 0) e = call_exp(e, exponent, need);
    return e;
}

// The indices k .. k + count - 1 of one row, from ix on; returns s with their terms added.
template <bool full>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline double fold_block(const FieldPass& f, const Constants& p,
                                                                         const Row& row, ExpCache& cache,
                                                                         std::uint64_t ix, std::uint64_t k, int count,
                                                                         double s) {
    const Tables& pme = f.pme;
    const __m256i mask = lanes_below(count);
    const __m256i mask0 = complex_lanes_below(count, 0);
    const __m256i mask1 = complex_lanes_below(count, 4);

    // The whole block of rho is read before any field element is written: ez may be rho.
    // Values 4-7 of a block of at most four are not formed at all: they would lie past the grid.
    const bool upper = full || count > 4;
    const float* r = reinterpret_cast<const float*>(f.rho.data() + k);
    const __m256 r0 = load<full>(r, mask0);                                  // (re, im) of values 0-3
    const __m256 r1 = upper ? load<full>(r + 8, mask1) : _mm256_setzero_ps();  // of values 4-7
    // A NaN input may meet another NaN; the plain loop decides which one goes on.
    const __m256 nan = _mm256_or_ps(_mm256_cmp_ps(r0, r0, _CMP_UNORD_Q), _mm256_cmp_ps(r1, r1, _CMP_UNORD_Q));
    if (_mm256_movemask_ps(nan) != 0) return fold_terms_scalar(f, k, k + count, s);

    const __m256 gx = load<full>(pme.kx.data() + ix, mask);
    const __m256 g2 = _mm256_fmadd_ps(gx, gx, _mm256_set1_ps(row.gyz2));
    const __m256 bxy = _mm256_mul_ps(load<full>(pme.bmod_x.data() + ix, mask), _mm256_set1_ps(row.by));
    const __m256 b = _mm256_mul_ps(bxy, _mm256_set1_ps(row.bz));
    const __m256 exponent = _mm256_div_ps(g2, _mm256_set1_ps(p.d));
    const __m256 bg2 = _mm256_mul_ps(b, g2);

    const unsigned valid = full ? 0xffu : (1u << count) - 1u;
    const unsigned zero =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(g2, _mm256_setzero_ps(), _CMP_EQ_OQ))) & valid;
    const unsigned skip = p.skip_underflow ? static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(
                                                 exponent, _mm256_set1_ps(underflow_exponent), _CMP_LT_OQ)))
                                           : 0u;
    const unsigned call = valid & ~zero & ~skip;
    const __m256i call_mask = lane_mask(call);
    __m256 e = _mm256_setzero_ps();
    __m256 small_mask = _mm256_setzero_ps();
    unsigned small = 0;
    if (call != 0) {
        e = exponentials<full>(cache, pme.nx, ix, exponent, call);
        if (full && ix == cache.end && ix + lanes <= ExpCache::capacity && 2 * ix < pme.nx) {
            // Lanes without a call get an exponent that no division yields, so none is looked up.
            const __m256 none = _mm256_castsi256_ps(_mm256_set1_epi32(ExpCache::none));
            _mm256_storeu_ps(cache.exponent + ix, _mm256_blendv_ps(none, exponent, _mm256_castsi256_ps(call_mask)));
            _mm256_storeu_ps(cache.e + ix, e);
            cache.end += lanes;
        }
        if (p.small_allowed) {
            // The lanes that the plain loop takes through small_term, and those whose influence
            // lies below 2^-122, near enough to the subnormals for the potentials or field
            // elements to reach them. small_term gives the plain operations' bits for every lane
            // that passes the plain loop's other tests; it only avoids the processor's slow
            // handling of subnormal operands. e * c * 2^122 is formed only from a normal e.
            const __m256 bg2_normal =
                _mm256_and_ps(_mm256_cmp_ps(magnitude(bg2), _mm256_set1_ps(0x1p-126f), _CMP_GE_OQ), finite(bg2));
            const __m256 e_normal = _mm256_cmp_ps(e, _mm256_set1_ps(0x1p-126f), _CMP_GE_OQ);
            const __m256 tiny_influence =
                _mm256_cmp_ps(magnitude(_mm256_mul_ps(_mm256_and_ps(e_normal, e), _mm256_set1_ps(p.c_scaled))),
                              magnitude(bg2), _CMP_LT_OQ);
            const __m256 small_exponents = _mm256_cmp_ps(exponent, _mm256_set1_ps(small_exponent), _CMP_LT_OQ);
            const __m256 tests =
                _mm256_and_ps(_mm256_and_ps(_mm256_or_ps(small_exponents, tiny_influence),
                                            _mm256_cmp_ps(e, _mm256_setzero_ps(), _CMP_NEQ_UQ)),
                              bg2_normal);
            small = static_cast<unsigned>(_mm256_movemask_ps(tests)) & call & finite_values(r0, r1);
            small_mask = _mm256_and_ps(tests, _mm256_castsi256_ps(lane_mask(small)));
        }
    }
    // A small lane's exponential is 0 in the plain operations, so that no subnormal meets the
    // vector units there; the lane takes its results from small_lanes.
    const __m256 ec = _mm256_mul_ps(_mm256_andnot_ps(small_mask, e), _mm256_set1_ps(p.c));
    const __m256 influence = _mm256_div_ps(ec, bg2);
    const __m256 phi0 = _mm256_mul_ps(pairs_low(influence), r0);
    const __m256 phi1 = _mm256_mul_ps(pairs_high(influence), r1);
    const __m256 zero_phi0 = _mm256_mul_ps(_mm256_setzero_ps(), phi0);
    const __m256 zero_phi1 = _mm256_mul_ps(_mm256_setzero_ps(), phi1);
    const __m256 swapped0 = _mm256_permute_ps(phi0, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 swapped1 = _mm256_permute_ps(phi1, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 gx0 = pairs_low(gx);
    const __m256 gx1 = pairs_high(gx);
    const __m256 gy = _mm256_set1_ps(row.gy);
    const __m256 gz = _mm256_set1_ps(row.gz);
    float* const ex = reinterpret_cast<float*>(f.ex.data() + k);
    float* const ey = reinterpret_cast<float*>(f.ey.data() + k);
    float* const ez = reinterpret_cast<float*>(f.ez.data() + k);
    store<full>(ex, mask0, field_elements(gx0, zero_phi0, swapped0));
    store<full>(ey, mask0, field_elements(gy, zero_phi0, swapped0));
    store<full>(ez, mask0, field_elements(gz, zero_phi0, swapped0));
    if (upper) {
        store<full>(ex + 8, mask1, field_elements(gx1, zero_phi1, swapped1));
        store<full>(ey + 8, mask1, field_elements(gy, zero_phi1, swapped1));
        store<full>(ez + 8, mask1, field_elements(gz, zero_phi1, swapped1));
    }

    const unsigned fix = small | zero;
    if (full && fix == 0) {
        // Zero potentials with finite charges, as where the exponential underflows: every term is
        // a signed zero with the sign of the float products, and added in any order they give -0
        // exactly when all of them are -0, so they change s as the sequence would.
        const __m256 zero_phi = _mm256_and_ps(_mm256_cmp_ps(phi0, _mm256_setzero_ps(), _CMP_EQ_OQ),
                                              _mm256_cmp_ps(phi1, _mm256_setzero_ps(), _CMP_EQ_OQ));
        const __m256 zero_terms = _mm256_and_ps(zero_phi, _mm256_and_ps(finite(r0), finite(r1)));
        if (_mm256_movemask_ps(zero_terms) == 0xff) {
            const int negative =
                _mm256_movemask_ps(_mm256_mul_ps(phi0, r0)) & _mm256_movemask_ps(_mm256_mul_ps(phi1, r1));
            return s + (negative == 0xff ? -0.0 : 0.0);
        }
    }
    alignas(32) double terms[lanes];
    _mm256_store_pd(terms, energy_terms(phi0, r0));
    _mm256_store_pd(terms + 4, energy_terms(phi1, r1));
    if (fix != 0) {
        for (unsigned m = zero; m != 0; m &= m - 1) {
            const int l = __builtin_ctz(m);
            const std::uint64_t kl = k + static_cast<std::uint64_t>(l);
            f.ex[kl] = Complex{0.0f, 0.0f};
            f.ey[kl] = Complex{0.0f, 0.0f};
            f.ez[kl] = Complex{0.0f, 0.0f};
            terms[l] = 0.0;
        }
        if (small != 0) small_lanes(f, p, row, k, small, small_mask, e, bg2, gx, r0, r1, terms);
    }
    const int n = full ? lanes : count;
    for (int l = 0; l < n; ++l) s = s + terms[l];
    return s;
}

}  // namespace

[[gnu::target("avx2,fma")]] double fold_terms_avx2(const FieldPass& f, std::uint64_t begin, std::uint64_t end) {
    if (!f.nan_free) return fold_terms_scalar(f, begin, end, -0.0);
    const Tables& pme = f.pme;
    const float c_scaled = f.c * 0x1p122f;
    const Constants p{f.c, f.d, subnormal::widen(f.c), c_scaled, f.skip_underflow, std::isnormal(f.c)};
    const std::uint64_t nx = pme.nx;
    const std::uint64_t ny = pme.ny;
    std::uint64_t ix = begin % nx;
    std::uint64_t iy = (begin / nx) % ny;
    std::uint64_t iz = begin / (nx * ny);
    double s = -0.0;
    ExpCache cache;
    std::uint64_t k = begin;
    while (k < end) {
        cache.start_row(ix);
        const float gy = pme.ky[iy];
        const float gz = pme.kz[iz];
        const float gz2 = gz * gz;
        const Row row{gy, gz, std::fma(gy, gy, gz2), pme.bmod_y[iy], pme.bmod_z[iz],
                      subnormal::widen(gy), subnormal::widen(gz)};
        const std::uint64_t stop = k + std::min(nx - ix, end - k);
        for (; k + lanes <= stop; k += lanes, ix += lanes) {
            // A NaN sum may meet a NaN term; the plain loop decides which one goes on.
            if (std::isnan(s)) return fold_terms_scalar(f, k, end, s);
            s = fold_block<true>(f, p, row, cache, ix, k, lanes, s);
        }
        if (k < stop) {
            if (std::isnan(s)) return fold_terms_scalar(f, k, end, s);
            s = fold_block<false>(f, p, row, cache, ix, k, static_cast<int>(stop - k), s);
            k = stop;
        }
        ix = 0;
        if (++iy == ny) {
            iy = 0;
            ++iz;
        }
    }
    return s;
}

}  // namespace kavle
