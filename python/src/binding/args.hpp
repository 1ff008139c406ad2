#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "binding/ref.hpp"

namespace kavle_py {

// What the argument parser knows of one callable. Every parameter may be given by position or by
// keyword; there are no defaults, keyword-only parameters or collectors of surplus arguments.
struct ArgumentDescription {
    std::string_view function_name;
    std::string_view class_name;  // empty for a module function
    std::span<const std::string_view> parameters;
    std::size_t required;
};

// "Class.function()" or "function()", as the parser's messages name the callable.
std::string full_name(const ArgumentDescription& description);

// Fills one slot per parameter with a borrowed reference to its argument, or throws the parser's
// TypeError. Nothing is converted. The vector-call form takes the argument array, the positional
// count and the tuple of keyword names (or null); the other form a tuple and a dict (or null).
void parse_fastcall(const ArgumentDescription& description, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> slots);
void parse_tuple_dict(const ArgumentDescription& description, PyObject* args, PyObject* kwargs,
                      std::span<PyObject*> slots);

}  // namespace kavle_py
