// A forked child holds only the thread that forked. What the parent's other threads held at that
// moment, the pool's workers and the fault report's lock, must not leave the child stuck.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "fault.hpp"
#include "pool.hpp"

namespace {

// Runs `body` in a forked child that is killed after `seconds`; its exit code, or -signal.
int in_child(const std::function<int()>& body, unsigned seconds = 30) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1000;
    if (pid == 0) {
        ::alarm(seconds);  // a child that hangs ends with SIGALRM
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

double sum_of_indices(std::uint64_t len) {
    return kavle::pool::parallel_sum(len, 7, [](std::uint64_t begin, std::uint64_t end) {
        double s = -0.0;
        for (std::uint64_t i = begin; i < end; ++i) s += static_cast<double>(i);
        return s;
    });
}

TEST(Fork, ChildStartsAPoolOfItsOwnFromItsEnvironment) {
    ::setenv("KAVLE_NUM_THREADS", "2", 1);
    ::unsetenv("KAVLE_NUM_CPUS");
    ASSERT_EQ(sum_of_indices(1000), 499500.0);
    ASSERT_EQ(kavle::pool::worker_count(), 2u);

    ::setenv("KAVLE_NUM_THREADS", "3", 1);
    const int code = in_child([] {
        if (kavle::pool::started()) return 1;
        if (sum_of_indices(1000) != 499500.0) return 2;
        if (kavle::pool::worker_count() != 3) return 3;
        // A grandchild forgets the child's pool in turn.
        const int grandchild = in_child([] { return sum_of_indices(100) == 4950.0 ? 0 : 4; });
        return grandchild;
    });
    EXPECT_EQ(code, 0);

    // The parent keeps its own pool.
    EXPECT_EQ(sum_of_indices(1000), 499500.0);
    EXPECT_EQ(kavle::pool::worker_count(), 2u);
}

TEST(Fork, ChildCanReportWhileAnotherThreadIsReporting) {
    // Another thread's report stays stuck in a full pipe on fd 2, holding the report's lock, while
    // this thread forks.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int capacity = ::fcntl(pipe_fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const int saved = ::dup(2);
    ::dup2(pipe_fds[1], 2);
    std::thread reporter([&] {
        kavle::report_fault(std::string(static_cast<std::size_t>(capacity) * 2, 'x'), std::source_location::current());
    });
    for (int queued = 0; queued < capacity; ::ioctl(pipe_fds[0], FIONREAD, &queued)) ::usleep(1000);

    const int code = in_child([] {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        kavle::report_fault("from the child", std::source_location::current());
        return 0;
    }, 10);
    EXPECT_EQ(code, 0);

    // Unblock the parent's report: with the reading end gone its write fails and it gives up.
    ::signal(SIGPIPE, SIG_IGN);
    ::close(pipe_fds[0]);
    reporter.join();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(pipe_fds[1]);
}

}  // namespace
