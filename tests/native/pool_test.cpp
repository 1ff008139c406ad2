/*
 * Tests the global worker pool. `parallel_for` hands out pieces of at most `grain` indexes to
 * worker threads. `parallel_sum` adds its pieces in a fixed halving tree. A fault raised in a
 * piece reaches the caller. The pool's size and stack size come from the environment, and it
 * starts once per process. Tests of those run a separate probe process through `probe::run` and
 * read named fields from its output. Thread counts are compared through `probe::threads`, which
 * allows for threads every probe process has.
 */
#include "pool.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault.hpp"
#include "reference.hpp"
#include "subprocess.hpp"

namespace {

// Every fault from a pool that failed to start begins with this text, and a reason follows.
const std::string not_initialized = "The global thread pool has not been initialized.: ";

// The online processor count, as text, to compare with the probe's "workers" field.
std::string online() { return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)); }

TEST(Pool, ParallelForCoversTheRangeOnceOffTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    for (std::uint64_t len : {2u, 3u, 17u, 1000u, 4096u}) {
        for (std::uint64_t grain : {1u, 7u, 64u, 5000u}) {
            // Atomic counters, since pieces may run at the same time on different workers.
            std::vector<std::atomic<int>> hits(len);
            std::atomic<bool> on_caller{false}, too_long{false};
            kavle::pool::parallel_for(len, grain, [&](std::uint64_t begin, std::uint64_t end) {
                if (std::this_thread::get_id() == caller) on_caller = true;
                // An empty piece, or one longer than grain, marks a bad split.
                if (end - begin > grain || end <= begin) too_long = true;
                for (std::uint64_t i = begin; i < end; ++i) ++hits[i];
            });
            for (std::uint64_t i = 0; i < len; ++i) ASSERT_EQ(hits[i], 1) << "len " << len << " grain " << grain;
            EXPECT_FALSE(on_caller) << "len " << len;
            EXPECT_FALSE(too_long) << "len " << len << " grain " << grain;
        }
    }
}

// Ranges of 0 or 1 index come back as one call [0, len) on the caller's thread, with no worker
// involved.
TEST(Pool, ShortRangesRunOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    for (std::uint64_t len : {0u, 1u}) {
        int calls = 0;
        kavle::pool::parallel_for(len, 4, [&](std::uint64_t begin, std::uint64_t end) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            EXPECT_EQ(begin, 0u);
            EXPECT_EQ(end, len);
            ++calls;
        });
        EXPECT_EQ(calls, 1);
    }
}

// Values whose sum depends on the grouping, so that any other tree gives other bits.
double value(std::uint64_t i) {
    // Large values that cancel (1e16 and -1e16) next to small ones, so rounding depends on the
    // order of the additions.
    const double big[] = {1e16, -1e16, 3.0, 1e-3, 7.5e15, -2.5, 1e8};
    // The factor varies with i % 13, so repeats of the 7-value cycle are not identical.
    return big[i % 7] * (1.0 + double(i % 13) * 1e-9);
}

double fold(std::uint64_t begin, std::uint64_t end) {
    // Starts at -0.0, so an empty range sums to -0.0, as the pool's sum is expected to.
    double s = -0.0;
    for (std::uint64_t i = begin; i < end; ++i) s += value(i);
    return s;
}

// The tree `parallel_sum` must match: split at the midpoint, add left plus right, and fold leaves
// of at most grain. With len 1000 and grain 100 it splits 500, 250, 125, then 62 and 63.
double halving_sum(std::uint64_t begin, std::uint64_t end, std::uint64_t grain) {
    if (end - begin <= grain) return fold(begin, end);
    const std::uint64_t mid = begin + (end - begin) / 2;
    return halving_sum(begin, mid, grain) + halving_sum(mid, end, grain);
}

TEST(Pool, ParallelSumAddsTheHalvesOfEverySplit) {
    int grouping_matters = 0;
    for (std::uint64_t len : {1u, 2u, 3u, 64u, 119u, 1000u, 32768u}) {
        for (std::uint64_t grain : {1u, 4u, 100u, 1024u}) {
            std::mutex lock;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
            // Each piece's bounds are recorded under the lock, since workers call the piece
            // concurrently.
            const double got = kavle::pool::parallel_sum(len, grain, [&](std::uint64_t b, std::uint64_t e) {
                {
                    const std::lock_guard guard(lock);
                    pieces.emplace_back(b, e);
                }
                return fold(b, e);
            });
            const double expected = halving_sum(0, len, grain);
            EXPECT_EQ(ref::bits(got), ref::bits(expected)) << "len " << len << " grain " << grain;
            if (expected != fold(0, len)) ++grouping_matters;
            // Once sorted, the pieces must tile [0, len) with no gap or overlap, each at most
            // grain long.
            std::sort(pieces.begin(), pieces.end());
            std::uint64_t next = 0;
            for (const auto& [b, e] : pieces) {
                ASSERT_EQ(b, next);
                ASSERT_LE(e - b, grain);
                next = e;
            }
            EXPECT_EQ(next, len);
        }
    }
    // Enough cases must depend on the grouping for the bit check to mean anything.
    EXPECT_GT(grouping_matters, 5);
}

TEST(Pool, FaultInAPassReachesTheCaller) {
    std::atomic<int> pieces{0};
    try {
        // Grain 1 makes 64 pieces, one per index; the piece starting at 17 raises.
        kavle::pool::parallel_for(64, 1, [&](std::uint64_t begin, std::uint64_t) {
            ++pieces;
            if (begin == 17) kavle::raise_fault("fault in piece 17");
        });
        ADD_FAILURE() << "the fault did not reach the caller";
    } catch (const kavle::Fault& f) {
        EXPECT_EQ(f.message(), "fault in piece 17");
    }
    // The pool is whole again afterwards.
    std::atomic<int> after{0};
    // The second run must complete all 64 pieces, so the pool must still serve requests after the
    // fault.
    kavle::pool::parallel_for(64, 1, [&](std::uint64_t, std::uint64_t) { ++after; });
    EXPECT_EQ(after, 64);
}

struct SizeCase {
    // Test name suffix.
    const char* name;
    // Environment for the probe process.
    std::map<std::string, std::string> env;
    // Expected worker count as text.
    std::string workers;  // "online" for one per online processor
};

class PoolSize : public ::testing::TestWithParam<SizeCase> {};

// Each case needs a process of its own: the pool is started once per process.
TEST_P(PoolSize, FromTheEnvironment) {
    const SizeCase& c = GetParam();
    const probe::Outcome o = probe::run({"pool"}, c.env);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const std::string workers = c.workers == "online" ? online() : c.workers;
    EXPECT_EQ(probe::field(o.out, "before.started"), "0");
    // Before the first request the probe has no worker threads.
    EXPECT_EQ(probe::field(o.out, "before.threads"), probe::threads(0));
    EXPECT_EQ(probe::field(o.out, "first.fault"), "none");
    EXPECT_EQ(probe::field(o.out, "workers"), workers);
    EXPECT_EQ(probe::field(o.out, "after.started"), "1");
    EXPECT_EQ(probe::field(o.out, "after.threads"), probe::threads(std::stoi(workers)));
    // The caller does no piece itself.
    EXPECT_EQ(probe::field(o.out, "caller_worked"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Env, PoolSize,
    ::testing::Values(SizeCase{"unset", {}, "online"},
                      SizeCase{"threads", {{"KAVLE_NUM_THREADS", "3"}}, "3"},
                      SizeCase{"one_thread", {{"KAVLE_NUM_THREADS", "1"}}, "1"},
                      SizeCase{"alias", {{"KAVLE_NUM_CPUS", "2"}}, "2"},
                      SizeCase{"threads_before_alias", {{"KAVLE_NUM_THREADS", "3"}, {"KAVLE_NUM_CPUS", "5"}}, "3"},
                      SizeCase{"threads_zero", {{"KAVLE_NUM_THREADS", "0"}}, "online"},
                      SizeCase{"alias_zero", {{"KAVLE_NUM_CPUS", "0"}}, "online"},
                      SizeCase{"many", {{"KAVLE_NUM_THREADS", "37"}}, "37"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pool, WorkerStackSize) {
    const struct {
        const char* value;  // nullptr: unset
        const char* expected;
    } cases[] = {{nullptr, "2097152"}, {"4194304", "4194304"}, {"1048576", "1048576"}, {"lots", "2097152"}};
    for (const auto& c : cases) {
        std::map<std::string, std::string> env{{"KAVLE_NUM_THREADS", "3"}};
        if (c.value != nullptr) env["KAVLE_THREAD_STACK_SIZE"] = c.value;
        const probe::Outcome o = probe::run({"pool"}, env);
        ASSERT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(probe::field(o.out, "stack_sizes"), c.expected) << (c.value ? c.value : "unset");
    }
}

// A pool that cannot start faults at the first request and at every later one.
TEST(Pool, FailedStart) {
    // A stack size of 1 makes the start fail.
    const probe::Outcome o = probe::run({"pool"}, {{"KAVLE_THREAD_STACK_SIZE", "1"}});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    for (const char* stage : {"first.fault", "second.fault", "pass.fault"}) {
        const std::string fault = probe::field(o.out, stage);
        // `rfind` at position 0 checks that the message starts with the prefix.
        EXPECT_EQ(fault.rfind(not_initialized, 0), 0u) << stage << ": " << fault;
        EXPECT_GT(fault.size(), not_initialized.size()) << stage << ": the reason is missing";
    }
    // No worker thread survives the failed start.
    EXPECT_EQ(probe::field(o.out, "after.threads"), probe::threads(0));
}

// Construction does not start the pool, nor does a call that faults before its first pass; the
// first evaluation that reaches the reciprocal-space pass does, also with no atoms.
TEST(Pool, StartedByTheFirstEvaluation) {
    for (const char* atoms : {"0", "1", "5"}) {
        const probe::Outcome o = probe::run({"lifecycle", atoms}, {{"KAVLE_NUM_THREADS", "2"}});
        ASSERT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(probe::field(o.out, "constructed.started"), "0") << atoms;
        EXPECT_EQ(probe::field(o.out, "constructed.threads"), probe::threads(0)) << atoms;
        // The mismatch fault compares 3 against 2 and must leave the pool unstarted.
        EXPECT_EQ(probe::field(o.out, "mismatch.fault"), "assertion `left == right` failed\\n  left: 3\\n right: 2");
        EXPECT_EQ(probe::field(o.out, "mismatch.started"), "0") << atoms;
        EXPECT_EQ(probe::field(o.out, "mismatch.threads"), probe::threads(0)) << atoms;
        EXPECT_EQ(probe::field(o.out, "first.fault"), "none") << atoms;
        EXPECT_EQ(probe::field(o.out, "first.started"), "1") << atoms;
        EXPECT_EQ(probe::field(o.out, "first.threads"), probe::threads(2)) << atoms;
        EXPECT_EQ(probe::field(o.out, "second.threads"), probe::threads(2)) << atoms;
    }
}

// The stages before the reciprocal-space pass take the workers only once they are running: in a
// fresh process neither a grid beyond the caches nor many atoms start the pool before that pass.
TEST(Pool, NotStartedBeforeTheReciprocalSpacePass) {
    const struct {
        const char* n;
        const char* atoms;
        const char* why;
    } cases[] = {
        {"128", "1", "the pages of a large charge grid, its transform and the scan of it"},
        {"64", "1", "a transform shared out among the workers, and the scan of its grid"},
        {"16", "5000", "the spreading of many atoms by slabs"},
    };
    for (const auto& c : cases) {
        // The probe reports each stage's state; only the forces stage may start the pool.
        const probe::Outcome o = probe::run({"early", c.n, c.atoms}, {{"KAVLE_NUM_THREADS", "2"}});
        ASSERT_EQ(o.exit_code, 0) << o.err;
        for (const char* stage : {"spread", "forward"}) {
            const std::string at = std::string(stage) + ", " + c.why;
            EXPECT_EQ(probe::field(o.out, std::string(stage) + ".started"), "0") << at;
            EXPECT_EQ(probe::field(o.out, std::string(stage) + ".threads"), probe::threads(0)) << at;
        }
        EXPECT_EQ(probe::field(o.out, "forces.fault"), "none") << c.why;
        EXPECT_EQ(probe::field(o.out, "forces.started"), "1") << c.why;
        EXPECT_EQ(probe::field(o.out, "forces.threads"), probe::threads(2)) << c.why;
    }
}

TEST(Pool, FailedStartFaultsEveryEvaluation) {
    // A failed start makes each evaluation fault with the same prefix, and no threads are left.
    const probe::Outcome o = probe::run({"lifecycle", "4"}, {{"KAVLE_THREAD_STACK_SIZE", "1"}});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    for (const char* stage : {"first.fault", "second.fault"}) {
        const std::string fault = probe::field(o.out, stage);
        EXPECT_EQ(fault.rfind(not_initialized, 0), 0u) << stage << ": " << fault;
    }
    EXPECT_EQ(probe::field(o.out, "second.threads"), probe::threads(0));
}

}  // namespace
