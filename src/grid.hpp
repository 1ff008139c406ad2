#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace kavle {

// One complex grid value; the layout (re, then im) is the one FFTW's fftwf_complex has.
struct Complex {
    float re = 0.0f;
    float im = 0.0f;
};

// The three grid sizes nx, ny, nz.
using GridSizes = std::array<std::uint64_t, 3>;

// Releases a grid's storage: mapped_bytes is 0 for storage from operator new, otherwise the
// length of the mapping.
struct GridFree {
    std::size_t mapped_bytes = 0;
    void operator()(Complex* p) const;
};

// A zeroed grid of complex values, owned. Every grid has the same alignment, so that an FFT plan
// made on one grid runs with the same code path (and so the same bits) on every other grid.
class Grid {
public:
    static constexpr std::size_t alignment = 64;

    Grid() = default;
    explicit Grid(std::size_t len);

    std::span<Complex> values() { return {data_.get(), len_}; }
    std::span<const Complex> values() const { return {data_.get(), len_}; }
    std::size_t size() const { return len_; }

private:
    std::unique_ptr<Complex[], GridFree> data_;
    std::size_t len_ = 0;
};

}  // namespace kavle
