/*
 * Creates the process-wide panic exception type and raises it, and turns a panic that comes back
 * from Python into a native fault again. panic_type builds the type once through a OnceCell.
 * set_panic_exception raises it with a message and sets MemoryError when that fails. resume_panic
 * prints the fetched exception and throws it on as a kavle::Fault.
 */
#include "binding/panic.hpp"

#include <source_location>
#include <string>

#include "binding/messages.hpp"
#include "binding/once.hpp"
#include "binding/text.hpp"
#include "fault.hpp"

namespace kavle_py {

const char* PanicTypeUnavailable::what() const noexcept { return messages::panic_type_failed.data(); }

PyObject* panic_type() {
    static OnceCell<PyObject> cell;
    return cell.get_or_create([] {
        PyObject* const type = PyErr_NewExceptionWithDoc(messages::panic_type_name, messages::panic_type_doc,
                                                         PyExc_BaseException, nullptr);
        if (type == nullptr) {
            // Not fetched: fetching compares with this very type.
            PyErr_Clear();
            throw PanicTypeUnavailable();
        }
        return type;
    });
}

void set_panic_exception(std::string_view message) noexcept {
    try {
        PyObject* const type = panic_type();
        const Ref text = Ref::steal(new_str(message));
        if (!text) return;  // the str's MemoryError is pending
        PyErr_SetObject(type, text.get());
    } catch (...) {
        // The only thrower in the try is panic_type, and it clears the interpreter error before
        // throwing, so MemoryError is set to leave the caller with an error pending.
        PyErr_NoMemory();
    }
}

void resume_panic(Ref type, Ref value, Ref traceback) {
    // This fallback text stays when str(value) fails. That failure is cleared so that the restored
    // exception is the only one pending.
    std::string message(messages::unwrapped_panic);
    if (const Ref str = Ref::steal(PyObject_Str(value.get()))) {
        message = utf8_lossy(str.get());
    } else {
        PyErr_Clear();
    }
    kavle::write_stderr(messages::resume_notice);
    PyErr_Restore(type.release(), value.release(), traceback.release());
    // PyErr_PrintEx(0) prints and clears the restored exception without setting the sys.last_*
    // variables.
    PyErr_PrintEx(0);
    // Reported where it was first raised; carrying it on must not report it again.
    throw kavle::Fault(std::move(message), std::source_location::current());
}

}  // namespace kavle_py
