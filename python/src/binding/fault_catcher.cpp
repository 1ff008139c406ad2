/*
 * Translates a C++ exception caught at an entry point into Python's error state. Module errors are
 * restored as they are, faults become the panic exception, and memory exhaustion becomes
 * MemoryError. The unraisable form sets any pending exception aside during the translation and
 * puts it back afterwards.
 */
#include "binding/fault_catcher.hpp"

#include <new>
#include <source_location>

#include "binding/error.hpp"
#include "binding/messages.hpp"
#include "binding/panic.hpp"
#include "binding/result.hpp"
#include "fault.hpp"

namespace kavle_py {

void set_python_error_from_current_exception() noexcept {
    try {
        // Rethrowing the exception in flight lets the catch clauses below sort it by type; outside
        // a catch block, this throw would terminate the program.
        throw;
    } catch (Error& error) {
        std::move(error).restore();
    } catch (const kavle::Fault& fault) {
        set_panic_exception(fault.message());
    } catch (const PythonApiFailed& failure) {
        // The failing call site is reported before the panic exception is set.
        kavle::report_fault(messages::python_api_failed, failure.where);
        set_panic_exception(messages::python_api_failed);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        // Not one of the module's faults, so nobody has reported it yet.
        kavle::report_fault(messages::fault_without_text, std::source_location::current());
        set_panic_exception(messages::fault_without_text);
    }
}

void write_unraisable_from_current_exception() noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    set_python_error_from_current_exception();
    // The translated exception goes to the unraisable hook, after which the earlier pending
    // exception is restored.
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

}  // namespace kavle_py
