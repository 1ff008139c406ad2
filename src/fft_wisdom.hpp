#pragma once

#include <cstdint>

// FFTW wisdom for the block transforms of fft_lines.hpp, one entry per length, found offline by
// scripts/fft_wisdom.sh and compiled in (fft_wisdom.cpp). The module reads no files.
namespace kavle::fft_wisdom {

// The wisdom text for blocks of this length (both directions), or nullptr when there is none.
const char* for_length(std::uint64_t length);

}  // namespace kavle::fft_wisdom
