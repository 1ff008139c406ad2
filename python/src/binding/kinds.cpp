/*
 * Converts single Python objects into native floats, unsigned 64-bit integers and three-float
 * arrays, rethrowing any interpreter failure as Error.
 */
#include "binding/kinds.hpp"

namespace kavle_py {

float Number::convert(PyObject* object) {
    const double value = PyFloat_AsDouble(object);
    // -1.0 is both a valid result and PyFloat_AsDouble's failure mark, so only a pending exception
    // tells them apart; converting -1.0 itself returns -1.0f.
    if (value == -1.0) {
        if (std::optional<Error> error = take_error()) throw std::move(*error);
    }
    return static_cast<float>(value);
}

std::uint64_t UnsignedInteger::convert(PyObject* object) {
    unsigned long long value = 0;
    if (PyLong_Check(object)) {
        // Objects that are not ints pass through __index__ first. A negative or too-large value
        // fails inside PyLong_AsUnsignedLongLong with the interpreter's error.
        value = PyLong_AsUnsignedLongLong(object);
    } else {
        const Ref index = Ref::steal(PyNumber_Index(object));
        if (!index) throw fetch_error();
        value = PyLong_AsUnsignedLongLong(index.get());
    }
    // All ones is both the largest value and the failure mark, and it is resolved the same way as
    // for floats.
    if (value == static_cast<unsigned long long>(-1)) {
        if (std::optional<Error> error = take_error()) throw std::move(*error);
    }
    return value;
}

std::array<float, 3> ThreeNumbers::convert(PyObject* object) {
    if (!PySequence_Check(object)) throw conversion_refusal(object, "Sequence");
    const Py_ssize_t size = PyObject_Size(object);
    if (size < 0) throw fetch_error();
    // The length is checked before any item is read, so a two-item list fails with "expected a
    // sequence of length 3 (got 2)".
    if (size != 3)
        throw Error::with_message(PyExc_ValueError, fill(messages::sequence_length, {"3", std::to_string(size)}));
    std::array<float, 3> value;
    // An exact list or tuple has no __getitem__ of its own: read its storage, holding each item
    // while it converts, since its __float__ may change the list.
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        const bool list = PyList_CheckExact(object);
        for (Py_ssize_t i = 0; i < 3; ++i) {
            PyObject* borrowed = list ? PyList_GetItem(object, i) : PyTuple_GetItem(object, i);
            if (borrowed == nullptr) throw fetch_error();
            // The borrowed item is promoted to an owned reference so it survives even if its
            // __float__ removes it from the list.
            const Ref item = Ref::borrow(borrowed);
            value[static_cast<std::size_t>(i)] = Number::convert(item.get());
        }
        return value;
    }
    for (Py_ssize_t i = 0; i < 3; ++i) {
        // A generic sequence is subscripted with int indices 0, 1 and 2 through its own
        // __getitem__.
        const Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index) throw fetch_error();
        const Ref item = Ref::steal(PyObject_GetItem(object, index.get()));
        if (!item) throw fetch_error();
        value[static_cast<std::size_t>(i)] = Number::convert(item.get());
    }
    return value;
}

}  // namespace kavle_py
