#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace kavle {

// A broken precondition inside the engine. It is reported on standard error where it is raised
// (raise_fault); carrying it elsewhere, to another thread or through Python code, never reports
// it a second time.
class Fault : public std::exception {
public:
    Fault(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

// Writes the fault report to file descriptor 2 under one process-wide lock: a line break,
// "thread '<unnamed>' panicked at FILE:LINE:COL:", a line break, the message, a line break,
// then what the backtrace switch asks for.
void report_fault(std::string_view message, const std::source_location& where) noexcept;

// Writes `text` to the descriptor unbuffered, as much of it as the descriptor takes; usable where
// nothing may be allocated.
void write_all(int fd, std::string_view text) noexcept;

// The one writer of every report on standard error.
inline void write_stderr(std::string_view text) noexcept { write_all(2, text); }

// Reports the fault and throws it.
[[noreturn]] void raise_fault(std::string message,
                              std::source_location where = std::source_location::current());

}  // namespace kavle
