#pragma once

#include <fftw3.h>

#include <cstdint>

// The one shape of FFTW plan the transforms use: a block of `lines_per_block` lines of one length,
// each contiguous and line_distance(length) values after the one before it, read from one buffer and written to another.
// The lines of every pass are gathered into such blocks, so a plan depends on its length alone,
// and the wisdom for that shape can be found once, offline, and compiled in (fft_wisdom.hpp).
namespace kavle::fft_lines {

inline constexpr std::int64_t lines_per_block = 16;

// Alignment of the block buffers; every block starts on it, so one plan serves every block.
inline constexpr std::size_t buffer_alignment = 64;

// Distance between the starts of neighbouring lines in a block. Lines whose byte length is a
// large power of two would all fall on the same cache sets; those get a few values of gap.
inline constexpr std::int64_t line_distance(std::int64_t length) {
    return (length & (length - 1)) == 0 && length >= 16 ? length + 4 : length;
}

// Values of one block buffer of lines of this length.
inline constexpr std::int64_t block_values(std::int64_t length) { return lines_per_block * line_distance(length); }

// Plans one block transform from `in` to `out` (each block_values(length) values, aligned to
// buffer_alignment); `in` may be overwritten. The caller holds FFTW's planner lock.
inline fftwf_plan plan_block(std::int64_t length, bool forward, fftwf_complex* in, fftwf_complex* out,
                             unsigned flags) {
    const fftwf_iodim64 line{length, 1, 1};
    const fftwf_iodim64 block{lines_per_block, line_distance(length), line_distance(length)};
    return fftwf_plan_guru64_dft(1, &line, 1, &block, in, out, forward ? FFTW_FORWARD : FFTW_BACKWARD, flags);
}

}  // namespace kavle::fft_lines
