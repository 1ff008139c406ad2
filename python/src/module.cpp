#include <atomic>
#include <cstdint>
#include <string>

#include "binding/error.hpp"
#include "binding/fault_catcher.hpp"
#include "binding/interned.hpp"
#include "binding/messages.hpp"
#include "binding/once.hpp"
#include "binding/result.hpp"
#include "binding/text.hpp"
#include "fault.hpp"
#include "pme_recip_type.hpp"
#include "short_range_fn.hpp"

namespace kavle_py {
namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kavle",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first called the entry point; the module works in that one only.
std::atomic<std::int64_t> recorded_interpreter{-1};

// The module after its body has succeeded, kept until the process ends.
OnceCell<PyObject> built_module;

// Lists `name` in the module's __all__ (creating it on first use), then sets the attribute.
void add(PyObject* module, PyObject* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttr(module, interned::all()));
    if (all) {
        if (!PyList_Check(all.get())) throw conversion_refusal(all.get(), "PyList");
    } else {
        Error error = fetch_error();
        if (!PyErr_GivenExceptionMatches(error.type(), PyExc_AttributeError)) throw error;
        all = checked(PyList_New(0));
        if (PyObject_SetAttr(module, interned::all(), all.get()) < 0) throw fetch_error();
    }
    if (PyList_Append(all.get(), name) < 0)
        kavle::raise_fault(fill(messages::append_to_all_failed, {fetch_error().describe()}));
    if (PyObject_SetAttr(module, name, value) < 0) throw fetch_error();
}

void module_body(PyObject* module) {
    PyObject* const type = pme_recip_type();
    const Ref type_name = Ref::steal(new_str("PmeRecip"));
    if (!type_name) throw fetch_error();
    add(module, type_name.get(), type);

    const Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) throw fetch_error();
    // The function refers to its record for the rest of the process.
    auto* const record = new PyMethodDef(force_coulomb_short_range_method());
    const Ref function = Ref::steal(PyCMethod_New(record, module, module_name.get(), nullptr));
    if (!function) throw fetch_error();

    const Ref function_name = Ref::steal(PyObject_GetAttr(function.get(), interned::name()));
    if (!function_name) throw fetch_error();
    if (!PyUnicode_Check(function_name.get())) throw conversion_refusal(function_name.get(), "PyString");
    add(module, function_name.get(), function.get());
}

Ref init() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw fetch_error();
    std::int64_t expected = -1;
    if (!recorded_interpreter.compare_exchange_strong(expected, id) && expected != id)
        throw Error::with_message(PyExc_ImportError, std::string(messages::no_subinterpreters));

    PyObject* const module = built_module.get_or_create([] {
        Ref created = Ref::steal(PyModule_Create2(&module_definition, 3));
        if (!created) throw fetch_error();
        module_body(created.get());  // a failed body releases the module on the way out
        return created.release();
    });
    return Ref::borrow(module);
}

}  // namespace
}  // namespace kavle_py

PyMODINIT_FUNC PyInit_kavle() { return kavle_py::catch_faults(kavle_py::init); }
