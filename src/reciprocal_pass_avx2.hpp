#pragma once

#include <cstdint>

#include "reciprocal_pass.hpp"

namespace kavle {

// For x86-64 processors at cpu::Level::avx2 only. The per-piece sum of [begin, end) from -0.0, eight indices of a row side by side: the same field
// elements and the same sum, bit for bit, as fold_terms_scalar. The exponential stays the
// library's scalar call, and the energy terms are still added one by one in index order.
double fold_terms_avx2(const FieldPass& f, std::uint64_t begin, std::uint64_t end);

}  // namespace kavle
