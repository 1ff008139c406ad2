#pragma once

#include <cstdint>
#include <span>

namespace kavle::backtrace {

// One function at a return address; inlined calls give several for one address. A part that is
// not known is null (the line 0).
struct Location {
    const char* function = nullptr;
    const char* file = nullptr;
    int line = 0;
};

// Reads what code lies at return addresses: resolve(context, pc, out) writes the functions at
// `pc`, innermost inlined call first, at most out.size() of them, and returns how many were
// written, or -1 when the reader has failed and should be asked no more.
struct Symboliser {
    int (*resolve)(void* context, std::uintptr_t pc, std::span<Location> out) noexcept;
    void* context;
};

// The debug information of the loaded objects, the module's line tables among them, read in-process
// by GCC's libbacktrace; null when its state cannot be made. Not for concurrent use.
const Symboliser* debug_info() noexcept;

// Writes `frames` (return addresses, innermost first) to `fd`, one numbered entry per frame from 0:
// each function at it with its source file and line, where the symboliser knows them. A frame it
// knows nothing of, and every frame once it has failed or when it is null, is written raw (object,
// offset, address). `full` adds each frame's address to its entry.
void write_frames(int fd, std::span<void* const> frames, const Symboliser* symboliser, bool full) noexcept;

}  // namespace kavle::backtrace
