#pragma once

// The one decision about the instruction set: which form of each kernel runs, made once per
// process from what the processor reports. Every form of a kernel gives the same bits; only the
// speed differs.
namespace kavle::cpu {

// Whether the x86-64 kernels (the *_avx2 files and the fused multiply-add builds) are compiled in.
#if defined(__x86_64__)
inline constexpr bool x86_64 = true;
#else
inline constexpr bool x86_64 = false;
#endif

// The instruction sets the kernels may use, each level including the ones before it.
enum class Level {
    portable,  // plain C++ only
    fma,       // x86-64 with fused multiply-add instructions
    avx2,      // x86-64 with AVX2 and fused multiply-add instructions: the vector kernels
};

// The level of this process, read from the processor once. Elsewhere than on x86-64 it is
// portable: there the portable kernels are the only ones, and the compiler already uses the
// machine's own fused multiply-add for std::fma.
Level level();

// The level's name, for test and benchmark output.
const char* name(Level level);

}  // namespace kavle::cpu

// The portable kernels are compiled twice on x86-64, with and without fused multiply-add
// instructions: a fused multiply-add rounds once either way, so both builds give the same bits,
// and the library call that the generic build makes is only slower. Elsewhere both builds are one.
#if defined(__x86_64__)
#define KAVLE_TARGET_FMA [[gnu::target("fma")]]
#else
#define KAVLE_TARGET_FMA
#endif
