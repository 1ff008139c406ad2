#include "fault.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "backtrace.hpp"
#include "settings.hpp"

namespace kavle {
namespace {

enum class BacktraceStyle { off, short_, full };

// A fork while another thread reports a fault would leave the child's copy of the lock held for
// ever by a thread it does not have: the child starts with a lock of its own.
// That covers this lock only. With backtraces on, a report unwinds the stack and symbolises it,
// and both take the loader's lock; a child forked from a native thread while another thread does
// so can hang at its own first report, waiting on that lock, which no fork handler can reset.
// A fork from Python cannot land there: the calling thread holds the interpreter's lock for the
// whole call, faults and reports included, and the interpreter takes that lock before it forks.
std::mutex& report_lock() {
    static std::atomic<std::mutex*> lock = [] {
        ::pthread_atfork(nullptr, nullptr, [] { lock.store(new std::mutex); });
        return new std::mutex;
    }();
    return *lock.load();
}

// Read once, at the first fault of the process.
BacktraceStyle backtrace_style() {
    static const BacktraceStyle style = [] {
        const char* v = std::getenv(settings::backtrace);
        if (v == nullptr || std::strcmp(v, "0") == 0) return BacktraceStyle::off;
        if (std::strcmp(v, "full") == 0) return BacktraceStyle::full;
        return BacktraceStyle::short_;
    }();
    return style;
}

// The frames of the fault machinery itself (this function, report_fault, and whatever stands above
// them, such as a sanitizer's wrapper of backtrace) are left out of a short backtrace: all up to
// the one that returns into report_fault's caller.
[[gnu::noinline]] void write_backtrace(BacktraceStyle style) noexcept {
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    int skip = 0;
    if (style != BacktraceStyle::full) {
        const void* const in_report = __builtin_return_address(0);
        while (skip < count && frames[skip] != in_report) ++skip;
        skip = skip < count ? skip + 1 : 0;
    }
    const int limit = style == BacktraceStyle::full ? count : std::min(count, skip + 24);
    write_stderr("stack backtrace:\n");
    if (limit > skip) {
        const std::span<void* const> shown(frames + skip, static_cast<std::size_t>(limit - skip));
        backtrace::write_frames(2, shown, backtrace::debug_info(), style == BacktraceStyle::full);
    }
    if (style != BacktraceStyle::full)
        write_stderr("note: Some details are omitted, run with `KAVLE_BACKTRACE=full` for a verbose backtrace.\n");
}

}  // namespace

void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[gnu::noinline]] void report_fault(std::string_view message, const std::source_location& where) noexcept {
    try {
        std::string report;
        report += "\nthread '<unnamed>' panicked at ";
        report += where.file_name();
        report += ':';
        report += std::to_string(where.line());
        report += ':';
        report += std::to_string(where.column());
        report += ":\n";
        report += message;
        report += '\n';

        const std::lock_guard guard(report_lock());
        static bool first = true;
        const BacktraceStyle style = backtrace_style();
        write_stderr(report);
        if (style != BacktraceStyle::off) {
            write_backtrace(style);
        } else if (first) {
            write_stderr("note: run with `KAVLE_BACKTRACE=1` environment variable to display a backtrace\n");
        }
        first = false;
    } catch (...) {
        // Out of memory while composing the report: say at least what broke.
        write_stderr("\nthread '<unnamed>' panicked\n");
        write_stderr(message);
        write_stderr("\n");
    }
}

void raise_fault(std::string message, std::source_location where) {
    report_fault(message, where);
    throw Fault(std::move(message), where);
}

}  // namespace kavle
