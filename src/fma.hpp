#pragma once

namespace kavle {

// Whether the processor has fused multiply-add instructions. The portable kernels are compiled
// twice, with and without them; a fused multiply-add rounds once either way, so both give the same
// bits, and the library call that the generic build makes is only slower.
inline bool has_fma() {
    static const bool yes = __builtin_cpu_supports("fma");
    return yes;
}

}  // namespace kavle
