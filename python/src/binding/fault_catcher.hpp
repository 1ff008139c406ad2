#pragma once

#include "binding/ref.hpp"

namespace kavle_py {

// Turns the exception in flight into the current Python exception: an Error as itself, a fault
// as a new panic exception with the fault's message, memory exhaustion as MemoryError. Call only
// from a catch block.
void set_python_error_from_current_exception() noexcept;

// The same for the release of an object, where nothing may propagate: the exception goes to the
// unraisable hook, and an exception that was already pending is kept.
void write_unraisable_from_current_exception() noexcept;

// Runs the body of an entry point that returns an object: its result, or null with the Python
// exception set.
template <class Body>
PyObject* catch_faults(Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// Runs the body of an object's release; nothing leaves it.
template <class Body>
void catch_faults_unraisable(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        write_unraisable_from_current_exception();
    }
}

}  // namespace kavle_py
