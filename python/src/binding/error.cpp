/*
 * Implements Error, which holds either a normalised exception triple from the interpreter or a
 * type with a message string, and turns interpreter failures into Error values. take_error and
 * fetch_error collect the pending exception, handing a panic exception to resume_panic. text,
 * cause, into_value and describe read an Error without raising it, and restore makes it the
 * current exception. A message-only Error builds its instance only when asked, by calling the type
 * with the message.
 */
#include "binding/error.hpp"

#include "binding/interned.hpp"
#include "binding/messages.hpp"
#include "binding/panic.hpp"
#include "binding/text.hpp"

namespace kavle_py {
namespace {

// The text of repr(object), or a placeholder when repr() fails.
std::string repr_text(PyObject* object) {
    const Ref repr = Ref::steal(PyObject_Repr(object));
    if (!repr) {
        // The repr failure is discarded so that describe can continue with a placeholder.
        PyErr_Clear();
        return std::string(messages::unprintable);
    }
    return utf8_lossy(repr.get());
}

}  // namespace

Error Error::with_message(PyObject* type, std::string message) {
    Error error;
    error.type_ = Ref::borrow(type);
    error.message_ = std::move(message);
    return error;
}

Error Error::from_parts(Ref type, Ref value, Ref traceback) {
    Error error;
    error.type_ = std::move(type);
    error.value_ = std::move(value);
    error.traceback_ = std::move(traceback);
    return error;
}

std::string Error::text() const {
    // A message-only error has no instance, so its stored message serves as str() of the
    // exception.
    if (!value_) return message_;
    return display(value_.get());
}

Ref Error::cause() const {
    // Only an exception instance has a cause. PyException_GetCause returns a new reference, which
    // is why it is stolen.
    if (!value_ || !PyExceptionInstance_Check(value_.get())) return {};
    return Ref::steal(PyException_GetCause(value_.get()));
}

Ref Error::into_value() && {
    if (value_) return std::move(value_);
    const Ref message = Ref::steal(new_str(message_));
    if (!message) throw fetch_error();
    // Calling the type with the message string builds the same instance that raising it would.
    Ref value = Ref::steal(PyObject_CallFunctionObjArgs(type_.get(), message.get(), nullptr));
    if (!value) throw fetch_error();
    return value;
}

std::string Error::describe() const {
    std::string text = "PyErr { type: " + repr_text(type_.get()) + ", value: ";
    if (value_) {
        text += repr_text(value_.get());
    } else {
        const Ref message = Ref::steal(new_str(message_));
        text += message ? repr_text(message.get()) : message_;
        // Clears new_str's failure so describe leaves no exception pending, and the raw message is
        // used instead.
        if (!message) PyErr_Clear();
    }
    text += ", traceback: ";
    text += traceback_ ? repr_text(traceback_.get()) : std::string("None");
    text += " }";
    return text;
}

void Error::restore() && noexcept {
    if (value_) {
        // PyErr_Restore takes ownership of all three references, so they are released rather than
        // copied.
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
        return;
    }
    const Ref message = Ref::steal(new_str(message_));
    if (message) PyErr_SetObject(type_.get(), message.get());  // else the str's error is pending
}

std::optional<Error> take_error() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return std::nullopt;
    }
    // Normalising turns a deferred value into a real exception instance, which text() and cause()
    // rely on.
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_traceback = Ref::steal(traceback);
    // A panic exception's parts go to resume_panic (see panic.hpp) instead of forming an ordinary
    // Error.
    if (owned_type.get() == panic_type())
        resume_panic(std::move(owned_type), std::move(owned_value), std::move(owned_traceback));
    return Error::from_parts(std::move(owned_type), std::move(owned_value), std::move(owned_traceback));
}

Error fetch_error() {
    if (std::optional<Error> error = take_error()) return std::move(*error);
    // An interpreter call that failed without setting an exception still yields an error, as
    // SystemError.
    return Error::with_message(PyExc_SystemError, std::string(messages::no_exception_set));
}

Error conversion_refusal(PyObject* object, std::string_view target) {
    // The object's type is named by its __qualname__. If that is missing, not a str or unreadable
    // as UTF-8, the placeholder name stays and any error is cleared.
    std::string name(messages::unknown_type_name);
    const Ref qualname = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(object)), interned::qualname()));
    if (!qualname) {
        (void)take_error();
    } else if (PyUnicode_Check(qualname.get())) {
        Py_ssize_t size = 0;
        if (const char* text = PyUnicode_AsUTF8AndSize(qualname.get(), &size))
            name.assign(text, static_cast<std::size_t>(size));
        else
            (void)take_error();
    }
    return Error::with_message(PyExc_TypeError, fill(messages::conversion_refusal, {name, target}));
}

}  // namespace kavle_py
