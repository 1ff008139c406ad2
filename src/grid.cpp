#include "grid.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace kavle {
namespace {

// Large grids come straight from the kernel: the pages are zero already, and on 2 MiB boundaries
// with transparent huge pages a grid takes few page faults on its first touch.
constexpr std::size_t map_threshold = std::size_t{1} << 20;
constexpr std::size_t huge_page = std::size_t{1} << 21;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void GridFree::operator()(Complex* p) const {
    if (mapped_bytes != 0) {
        ::munmap(static_cast<void*>(p), mapped_bytes);
    } else {
        ::operator delete[](p, std::align_val_t{Grid::alignment});
    }
}

Grid::Grid(std::size_t len) : len_(len) {
    if (len == 0) return;
    if (len > SIZE_MAX / sizeof(Complex) - huge_page) throw std::bad_alloc();
    const std::size_t bytes = len * sizeof(Complex);
    if (bytes < map_threshold) {
        auto* p = static_cast<Complex*>(::operator new[](bytes, std::align_val_t{alignment}));
        std::memset(static_cast<void*>(p), 0, bytes);
        data_ = std::unique_ptr<Complex[], GridFree>(p, GridFree{0});
        return;
    }
    const std::size_t size = round_up(bytes, huge_page);
    const std::size_t reserve = size + huge_page;
    void* raw = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    // Keep the 2 MiB aligned middle of the reservation and give the rest back.
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, huge_page);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + reserve;
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    auto* p = reinterpret_cast<Complex*>(aligned);
    ::madvise(static_cast<void*>(p), size, MADV_HUGEPAGE);
    data_ = std::unique_ptr<Complex[], GridFree>(p, GridFree{size});
}

}  // namespace kavle
