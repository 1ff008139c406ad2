#pragma once

#include <dirent.h>

namespace probe {

// The threads of this process, as the kernel lists them; -1 when the list cannot be read.
inline int thread_count() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace probe
