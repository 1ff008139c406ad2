/*
 * Picks the kernel instruction level once per process from what the x86-64 processor reports,
 * checking fused multiply-add before AVX2, and names each level.
 */
#include "cpu.hpp"

namespace kavle::cpu {
namespace {

Level detect() {
#if defined(__x86_64__)
    // A processor with AVX2 but without fused multiply-add stays portable.
    if (!__builtin_cpu_supports("fma")) return Level::portable;
    if (!__builtin_cpu_supports("avx2")) return Level::fma;
    return Level::avx2;
#else
    return Level::portable;
#endif
}

}  // namespace

Level level() {
    // The static is initialised once, even under concurrent first calls.
    static const Level decided = detect();
    return decided;
}

const char* name(Level level) {
    switch (level) {
        case Level::portable:
            return "portable";
        case Level::fma:
            return "fma";
        case Level::avx2:
            return "avx2";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

}  // namespace kavle::cpu
