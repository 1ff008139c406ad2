/*
 * Rewraps a TypeError from a conversion so that its message names the parameter while the original
 * exception's cause is kept.
 */
#include "binding/argument.hpp"

#include "binding/messages.hpp"
#include "binding/text.hpp"

namespace kavle_py {

Error name_error(Error error, std::string_view parameter) {
    if (error.type() != PyExc_TypeError) return error;
    const std::string message = fill(messages::named_argument, {parameter, error.text()});
    Ref cause = error.cause();
    Ref value = Error::with_message(PyExc_TypeError, message).into_value();
    // An existing cause is carried over; without one, None is set explicitly, which still
    // suppresses the context.
    PyException_SetCause(value.get(), cause ? cause.release() : Py_NewRef(Py_None));
    return Error::from_parts(Ref::borrow(PyExc_TypeError), std::move(value), Ref());
}

}  // namespace kavle_py
