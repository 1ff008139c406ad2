#pragma once

#include "binding/ref.hpp"

// Attribute names the layer looks up often, interned once for the life of the process.
namespace kavle_py::interned {

PyObject* all();       // "__all__"
PyObject* name();      // "__name__"
PyObject* qualname();  // "__qualname__"

}  // namespace kavle_py::interned
