#include "backtrace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fault.hpp"

namespace kavle::backtrace {
namespace {

// Collects what libbacktrace reports for one address.
struct Collected {
    std::span<Location> out;
    int count = 0;
    bool failed = false;
};

int on_line(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto& c = *static_cast<Collected*>(data);
    if (function == nullptr && file == nullptr) return 0;
    c.out[static_cast<std::size_t>(c.count++)] = Location{function, file, line};
    return c.count == static_cast<int>(c.out.size()) ? 1 : 0;
}

// The symbol table names the function that holds the address by its linkage name, qualified where
// the line tables give a bare name (local functions, lambdas).
void on_symbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
    auto& c = *static_cast<Collected*>(data);
    if (name == nullptr) return;
    if (c.count == 0) c.out[static_cast<std::size_t>(c.count++)] = Location{};
    c.out[static_cast<std::size_t>(c.count - 1)].function = name;
}

// -1 only says that an object carries no debug information or no symbols: its frames stay raw.
// Anything else (no memory, an unreadable file) ends the reading.
void on_error(void* data, const char*, int errnum) {
    if (errnum != -1) static_cast<Collected*>(data)->failed = true;
}

void on_create_error(void*, const char*, int) {}

int resolve_debug_info(void* context, std::uintptr_t pc, std::span<Location> out) noexcept {
    if (out.empty()) return 0;
    auto* state = static_cast<backtrace_state*>(context);
    Collected c{out};
    // A return address lies just after its call; the call's line is that of the byte before.
    backtrace_pcinfo(state, pc - 1, on_line, on_error, &c);
    if (!c.failed) backtrace_syminfo(state, pc - 1, on_symbol, on_error, &c);
    return c.failed ? -1 : c.count;
}

// Text gathered on the stack and written to the descriptor when full or asked to.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    ~Output() { flush(); }

    void put(std::string_view text) noexcept {
        while (!text.empty()) {
            if (used_ == sizeof buffer_) flush();
            const std::size_t n = std::min(text.size(), sizeof buffer_ - used_);
            std::memcpy(buffer_ + used_, text.data(), n);
            used_ += n;
            text.remove_prefix(n);
        }
    }

    void put_number(std::uint64_t value, int base, int width, char fill) noexcept {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
        for (auto n = end - digits; n < width; ++n) put(std::string_view(&fill, 1));
        put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    void flush() noexcept {
        write_all(fd_, std::string_view(buffer_, used_));
        used_ = 0;
    }

    int fd() const noexcept { return fd_; }

private:
    int fd_;
    std::size_t used_ = 0;
    char buffer_[1024];
};

// A C++ name as written in source; the linkage name itself when it is none or cannot be demangled
// (no memory).
void put_function(Output& out, const char* name) noexcept {
    if (name == nullptr) return out.put("<unknown>");
    if (std::strncmp(name, "_Z", 2) == 0) {
        int status = 0;
        if (char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status)) {
            out.put(readable);
            std::free(readable);
            return;
        }
    }
    out.put(name);
}

constexpr std::string_view number_gap = "      ";         // under "NNNN: "
constexpr std::string_view address_gap = "                     ";  // under "0x" and 16 digits, " - "

void put_entry(Output& out, std::size_t number, std::uintptr_t pc, std::span<const Location> functions,
               bool full) noexcept {
    for (std::size_t i = 0; i < functions.size(); ++i) {
        if (i == 0) {
            out.put_number(number, 10, 4, ' ');
            out.put(": ");
        } else {
            out.put(number_gap);
        }
        if (full) {
            if (i == 0) {
                out.put("0x");
                out.put_number(pc, 16, 16, '0');
                out.put(" - ");
            } else {
                out.put(address_gap);
            }
        }
        put_function(out, functions[i].function);
        out.put("\n");
        if (functions[i].file != nullptr) {
            out.put(number_gap);
            if (full) out.put(address_gap);
            out.put("       at ");
            out.put(functions[i].file);
            out.put(":");
            out.put_number(static_cast<std::uint64_t>(functions[i].line), 10, 0, ' ');
            out.put("\n");
        }
    }
}

// The object, the offset into it and the address, as glibc writes them: without allocating.
void put_raw(Output& out, std::size_t number, void* const& frame) noexcept {
    out.put_number(number, 10, 4, ' ');
    out.put(": ");
    out.flush();
    ::backtrace_symbols_fd(&frame, 1, out.fd());
}

}  // namespace

const Symboliser* debug_info() noexcept {
    // The state cannot be freed and is made once; a failure (no memory) is retried at the next fault.
    static Symboliser reader{resolve_debug_info, nullptr};
    if (reader.context == nullptr) reader.context = backtrace_create_state(nullptr, 1, on_create_error, nullptr);
    return reader.context != nullptr ? &reader : nullptr;
}

void write_frames(int fd, std::span<void* const> frames, const Symboliser* symboliser, bool full) noexcept {
    Output out(fd);
    Location functions[16];
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
        const int count = symboliser != nullptr ? symboliser->resolve(symboliser->context, pc, std::span<Location>(functions)) : -1;
        if (count < 0) symboliser = nullptr;
        if (count > 0) {
            put_entry(out, i, pc, std::span(functions, static_cast<std::size_t>(count)), full);
        } else {
            put_raw(out, i, frames[i]);
        }
    }
}

}  // namespace kavle::backtrace
