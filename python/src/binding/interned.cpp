/*
 * Provides interned attribute-name strings. Each one is created on first use in its own
 * function-local OnceCell and kept for the rest of the process.
 */
#include "binding/interned.hpp"

#include "binding/error.hpp"
#include "binding/once.hpp"

namespace kavle_py::interned {
namespace {

PyObject* intern(OnceCell<PyObject>& cell, const char* text) {
    return cell.get_or_create([text] {
        PyObject* const str = PyUnicode_InternFromString(text);
        // A failed intern is thrown, which leaves the cell empty so the next call tries again.
        if (str == nullptr) throw fetch_error();
        return str;
    });
}

}  // namespace

PyObject* all() {
    static OnceCell<PyObject> cell;
    return intern(cell, "__all__");
}

PyObject* name() {
    static OnceCell<PyObject> cell;
    return intern(cell, "__name__");
}

PyObject* qualname() {
    static OnceCell<PyObject> cell;
    return intern(cell, "__qualname__");
}

}  // namespace kavle_py::interned
