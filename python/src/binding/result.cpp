/*
 * Converts native floats, three-float rows and vectors into new Python objects. Every creation
 * passes through checked, which turns a null into PythonApiFailed after printing the pending
 * error; list and tuple builders hand each converted item to their container.
 */
#include "binding/result.hpp"

namespace kavle_py {

Ref checked(PyObject* object) {
    if (object == nullptr) {
        PyErr_Print();
        throw PythonApiFailed{std::source_location::current()};
    }
    return Ref::steal(object);
}

Ref to_python(float value) { return checked(PyFloat_FromDouble(static_cast<double>(value))); }

Ref to_python(const Row& row) {
    Ref list = checked(PyList_New(3));
    // PyList_SetItem steals the item's reference, hence release; if a conversion throws, the Ref
    // `list` frees the partial list.
    for (Py_ssize_t i = 0; i < 3; ++i) PyList_SetItem(list.get(), i, to_python(row[static_cast<std::size_t>(i)]).release());
    return list;
}

Ref to_python(const kavle::Vec3& v) { return to_python(Row{v.x, v.y, v.z}); }

// PyGC_Disable returns the previous state, 1 when the collector was on; an inner pause gets 0 and
// leaves re-enabling to the outer one.
GcPause::GcPause() : was_enabled_(PyGC_Disable() == 1) {}

GcPause::~GcPause() {
    if (was_enabled_) PyGC_Enable();
}

Ref to_python(std::span<const kavle::Vec3> vectors) {
    const GcPause pause;
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(vectors.size())));
    for (std::size_t i = 0; i < vectors.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_python(vectors[i]).release());
    return list;
}

Ref to_python_pair(Ref first, Ref second) {
    Ref tuple = checked(PyTuple_New(2));
    PyTuple_SetItem(tuple.get(), 0, first.release());
    PyTuple_SetItem(tuple.get(), 1, second.release());
    return tuple;
}

}  // namespace kavle_py
