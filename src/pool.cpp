#include "pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fault.hpp"
#include "settings.hpp"

namespace kavle::pool {
namespace {

constexpr std::size_t max_workers = 65535;
constexpr std::size_t default_stack_size = 2 * 1024 * 1024;

std::optional<std::size_t> decimal_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::size_t value = 0;
    for (const char* c = v; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        const std::size_t digit = static_cast<std::size_t>(*c - '0');
        if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::size_t online_processors() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t configured_workers() {
    std::optional<std::size_t> n = decimal_env(settings::num_threads);
    if (!n) n = decimal_env(settings::num_threads_alias);
    std::size_t count = (!n || *n == 0) ? online_processors() : *n;
    return std::min(count, max_workers);
}

// One pass handed to the workers: `count` tasks taken by index from a shared counter.
// Passes of one evaluation follow each other within microseconds, while a sleeping thread takes
// far longer to wake: a waiting thread first polls for about a millisecond, yielding its processor
// to any other runnable thread, before it sleeps. Returns whether `ready` became true meanwhile.
template <typename Ready>
bool spin_until(Ready ready) {
    for (int i = 0; i < 64; ++i) {
        if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        sched_yield();
    }
    return ready();
}

struct Job {
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished_workers{0};
    std::exception_ptr error;          // the first fault of the pass, guarded by Pool::mutex
};

class Pool {
public:
    explicit Pool(std::size_t workers) : workers_(workers) {}

    // Starts every worker; the reason of the first failure otherwise.
    std::optional<std::string> start() {
        const std::size_t stack = decimal_env(settings::thread_stack_size).value_or(default_stack_size);
        pthread_attr_t attr;
        if (int rc = pthread_attr_init(&attr); rc != 0) return describe("pthread_attr_init", rc);
        std::optional<std::string> failure;
        if (int rc = pthread_attr_setstacksize(&attr, stack); rc != 0) {
            failure = describe("invalid worker stack size " + std::to_string(stack), rc);
        } else if (int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0) {
            failure = describe("pthread_attr_setdetachstate", rc);
        } else {
            for (std::size_t i = 0; i < workers_; ++i) {
                pthread_t thread;
                if (int rc = pthread_create(&thread, &attr, &Pool::worker_main, this); rc != 0) {
                    failure = describe("failed to spawn worker thread", rc);
                    break;
                }
            }
        }
        pthread_attr_destroy(&attr);
        return failure;
    }

    std::size_t workers() const { return workers_; }

    // Runs task(0) .. task(count - 1) on the workers; the calling thread only waits.
    void run(std::size_t count, const std::function<void(std::size_t)>& task) {
        const std::lock_guard serial(run_lock_);  // one pass at a time
        Job job;
        job.task = &task;
        job.count = count;
        job_.store(&job, std::memory_order_relaxed);
        {
            // Under the lock, so that a worker about to sleep either sees the new pass or is woken.
            const std::lock_guard lock(mutex_);
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        const auto done = [&] { return job.finished_workers.load(std::memory_order_acquire) == workers_; };
        if (!spin_until(done)) {
            std::unique_lock lock(mutex_);
            done_.wait(lock, done);
        }
        job_.store(nullptr, std::memory_order_relaxed);
        if (job.error) std::rethrow_exception(job.error);
    }

private:
    static std::string describe(const std::string& what, int rc) { return what + ": " + std::strerror(rc); }

    static void* worker_main(void* self) {
        // The worker's first allocation gives it its own malloc arena. Made now, while memory is
        // to be had, the arena later serves FFTW's per-run buffers without new address space;
        // FFTW ends the process when such an allocation fails.
        void* volatile first = std::malloc(1);  // volatile: the pair must not be optimised away
        std::free(first);
        static_cast<Pool*>(self)->work();
        return nullptr;
    }

    void work() {
        std::uint64_t seen = 0;
        for (;;) {
            const auto posted = [&] { return generation_.load(std::memory_order_acquire) != seen; };
            if (!spin_until(posted)) {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, posted);
            }
            // Every worker takes part in every pass, so the pass stays posted until this one is done.
            seen = generation_.load(std::memory_order_acquire);
            Job* job = job_.load(std::memory_order_relaxed);
            std::exception_ptr error;
            for (;;) {
                const std::size_t i = job->next.fetch_add(1, std::memory_order_relaxed);
                if (i >= job->count) break;
                try {
                    (*job->task)(i);
                } catch (...) {
                    // Already reported where it was raised; carried back to the caller as it is.
                    if (!error) error = std::current_exception();
                }
            }
            if (error) {
                const std::lock_guard lock(mutex_);
                if (!job->error) job->error = error;
            }
            // The job may be gone as soon as the count is complete: nothing of it is touched after.
            if (job->finished_workers.fetch_add(1, std::memory_order_acq_rel) + 1 == workers_) {
                const std::lock_guard lock(mutex_);
                done_.notify_one();
            }
        }
    }

    const std::size_t workers_;
    std::mutex run_lock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<Job*> job_{nullptr};
};

constexpr const char* not_initialized = "The global thread pool has not been initialized.";

struct Global {
    std::once_flag once;
    Pool* pool = nullptr;    // never freed: the workers live until the process ends
    Pool* failed = nullptr;  // a pool that could not start; workers that did start still wait on it
    std::string failure;
    std::atomic<bool> started{false};
};

// A forked child holds only the thread that called fork: the parent's workers are gone, while its
// copy of the pool still counts on them and may hold their locks. The child therefore forgets that
// pool and starts its own on its first pass, reading the environment anew, as any process does.
// Nothing of the parent's pool is joined, signalled or freed in the child; it leaks there.
// A fork from Python cannot land inside a call: the calling thread holds the interpreter's lock
// throughout a call, and the interpreter takes that lock before it forks. A fork from another
// native thread during a call leaves the child without the thread that was running the call; that
// call never ends in the child. Later calls there start a fresh pool, unless the fork caught the
// calling thread inside FFTW's planner, whose state no handler can repair.
std::atomic<Global*>& current_global() {
    static std::atomic<Global*> g = [] {
        ::pthread_atfork(nullptr, nullptr, [] { current_global().store(new Global); });
        return new Global;
    }();
    return g;
}

Global& global() { return *current_global().load(); }

Pool& the_pool() {
    Global& g = global();
    std::call_once(g.once, [&] {
        auto* pool = new Pool(configured_workers());
        if (auto failure = pool->start()) {
            g.failure = *failure;
            g.failed = pool;
        } else {
            g.pool = pool;
        }
        g.started.store(true);
    });
    if (g.pool == nullptr) raise_fault(std::string(not_initialized) + ": " + g.failure);
    return *g.pool;
}

// Contiguous pieces of at most `grain` items, made by halving; the order is the index order.
void split(std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
           std::vector<std::pair<std::uint64_t, std::uint64_t>>& pieces) {
    const std::uint64_t len = end - begin;
    if (len <= grain) {
        pieces.emplace_back(begin, end);
        return;
    }
    const std::uint64_t mid = begin + len / 2;
    split(begin, mid, grain, pieces);
    split(mid, end, grain, pieces);
}

// Adds the piece sums in the same tree that split() walked.
double combine(std::uint64_t begin, std::uint64_t end, std::uint64_t grain, const std::vector<double>& sums,
               std::size_t& cursor) {
    const std::uint64_t len = end - begin;
    if (len <= grain) return sums[cursor++];
    const std::uint64_t mid = begin + len / 2;
    const double lower = combine(begin, mid, grain, sums, cursor);
    const double upper = combine(mid, end, grain, sums, cursor);
    return lower + upper;
}

}  // namespace

std::size_t worker_count() { return the_pool().workers(); }

bool started() noexcept { return global().started.load(); }

std::size_t workers_if_started() noexcept {
    const Global& g = global();
    // `started` is set after `pool`, so a pool seen started is seen whole.
    if (!g.started.load() || g.pool == nullptr) return 1;
    return g.pool->workers();
}

void parallel_for(std::uint64_t len, std::uint64_t grain,
                  const std::function<void(std::uint64_t, std::uint64_t)>& piece) {
    if (len < 2) {
        piece(0, len);
        return;
    }
    grain = std::max<std::uint64_t>(grain, 1);
    Pool& pool = the_pool();
    const std::uint64_t count = (len + grain - 1) / grain;
    pool.run(count, [&](std::size_t i) {
        const std::uint64_t begin = i * grain;
        piece(begin, std::min(len, begin + grain));
    });
}

double parallel_sum(std::uint64_t len, std::uint64_t grain,
                    const std::function<double(std::uint64_t, std::uint64_t)>& fold) {
    grain = std::max<std::uint64_t>(grain, 1);
    if (len < 2) return fold(0, len);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    split(0, len, grain, pieces);
    std::vector<double> sums(pieces.size());
    the_pool().run(pieces.size(), [&](std::size_t i) { sums[i] = fold(pieces[i].first, pieces[i].second); });
    std::size_t cursor = 0;
    return combine(0, len, grain, sums, cursor);
}

}  // namespace kavle::pool
