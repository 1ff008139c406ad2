#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binding/ref.hpp"

namespace kavle_py {

// An error on its way to Python: either an exception the interpreter produced (type, value and
// traceback, normalised) or an exception type with a message, called with the message when it is
// raised. Entry-point bodies throw it; the fault catcher sets it as the current exception.
class Error {
public:
    static Error with_message(PyObject* type, std::string message);
    static Error from_parts(Ref type, Ref value, Ref traceback);

    PyObject* type() const noexcept { return type_.get(); }

    // str() of the exception, as UTF-8 text.
    std::string text() const;
    // The exception's __cause__, or empty.
    Ref cause() const;
    // The exception instance, made now for an error with a message.
    Ref into_value() &&;
    // "PyErr { type: ..., value: ..., traceback: ... }", for fault messages.
    std::string describe() const;

    // Sets the error as the current Python exception.
    void restore() && noexcept;

private:
    Ref type_;
    Ref value_;
    Ref traceback_;
    std::string message_;  // used when value_ is empty
};

// Takes the pending exception, if any, and clears it. A pending panic exception is not returned:
// the fault it carries is resumed (see panic.hpp).
std::optional<Error> take_error();

// The error of an interpreter call that reported failure: the pending exception, or SystemError
// when the interpreter set none.
Error fetch_error();

// The TypeError for an object that is not of the Python type `target`.
Error conversion_refusal(PyObject* object, std::string_view target);

}  // namespace kavle_py
