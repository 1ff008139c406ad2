// A process that starts no thread and links no engine code. Natively it has one thread; under an
// emulator such as qemu it also counts the emulator's own, which every probe process has as well.

#include <cstdio>

#include "thread_count.hpp"

int main() {
    std::printf("threads=%d\n", probe::thread_count());
    return 0;
}
