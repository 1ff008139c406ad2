#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// The process-wide data-parallel pool. It is started by the first worker-count request and never
// shut down. The calling thread hands a range of two or more items to the workers and blocks until
// they are done; a shorter range runs inline. Workers never touch Python objects.
namespace kavle::pool {

// The number of workers; the first call of the process starts the pool (a fault if it cannot).
std::size_t worker_count();

// Whether the pool has been started in this process.
bool started() noexcept;

// The number of workers of a pool already running, else 1. Never starts the pool: the stages
// before the first reciprocal-space pass use the workers only if an earlier call started them, so
// that a call ending before that pass leaves no pool behind, and a shortage of memory meets the
// call's grids before it meets the pool's start.
std::size_t workers_if_started() noexcept;

// Calls piece(begin, end) for contiguous pieces covering [0, len), each piece at most `grain`
// items long. Pieces write disjoint data, so the result does not depend on who runs which.
void parallel_for(std::uint64_t len, std::uint64_t grain,
                  const std::function<void(std::uint64_t, std::uint64_t)>& piece);

// The sum of `fold(begin, end)` over [0, len): the range is halved recursively (lower half
// floor(len/2)) down to pieces of at most `grain` items, each piece folded in index order from
// -0.0 by `fold`, and the two halves of every split added. The splitting depends only on len and
// grain, so the sum is the same for every worker count.
double parallel_sum(std::uint64_t len, std::uint64_t grain,
                    const std::function<double(std::uint64_t, std::uint64_t)>& fold);

}  // namespace kavle::pool
