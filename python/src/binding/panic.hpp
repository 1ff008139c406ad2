#pragma once

#include <new>
#include <string_view>

#include "binding/ref.hpp"

namespace kavle_py {

// The panic exception type kavle.InternalFault, derived from BaseException; created on first
// use and kept for the life of the process. Not an attribute of the module.
PyObject* panic_type();

// Sets a new panic exception carrying `message` as the current exception. When the type or the
// message cannot be made, MemoryError is set instead.
void set_panic_exception(std::string_view message) noexcept;

// A panic exception fetched back from Python: prints a notice and the exception's traceback to
// standard error and continues the fault it carries, without a second fault report.
[[noreturn]] void resume_panic(Ref type, Ref value, Ref traceback);

// The panic exception type could not be created: treated like memory exhaustion.
class PanicTypeUnavailable : public std::bad_alloc {
public:
    const char* what() const noexcept override;
};

}  // namespace kavle_py
