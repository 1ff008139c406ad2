/*
 * Matches a call's positional and keyword arguments to the parameters of an ArgumentDescription,
 * writes borrowed references into caller-provided slots, and throws TypeError with Python-style
 * messages on any mismatch. Both entry forms run the same steps in the same order: check the
 * positional count, fill the positional slots, place each keyword, then check the required
 * parameters. The slots need one entry per parameter and must start null, because a non-null slot
 * is how the keyword step and the required check know a parameter was already given.
 */
#include "binding/args.hpp"

#include <optional>
#include <string>
#include <vector>

#include "binding/error.hpp"
#include "binding/messages.hpp"
#include "binding/text.hpp"

namespace kavle_py {
namespace {

Error parse_error(std::string message) { return Error::with_message(PyExc_TypeError, std::move(message)); }

// Rejects surplus positionals before any slot is written. With 2 parameters and 3 arguments, the
// message reads "... takes 2 positional arguments but 3 were given".
void check_positional_count(const ArgumentDescription& d, Py_ssize_t nargs) {
    const auto count = static_cast<std::size_t>(nargs);
    if (count <= d.parameters.size()) return;
    throw parse_error(fill(messages::too_many_positional, {full_name(d), std::to_string(d.parameters.size()),
                                                            std::to_string(count), count == 1 ? "was" : "were"}));
}

// Relies on check_positional_count having run, so count never exceeds the number of slots.
void fill_positional(PyObject* const* values, std::size_t count, std::span<PyObject*> slots) {
    for (std::size_t i = 0; i < count; ++i) slots[i] = values[i];
}

// The parameter whose name is the keyword's UTF-8 text, byte for byte.
std::optional<std::size_t> match_keyword(const ArgumentDescription& d, PyObject* keyword) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (text == nullptr) {
        (void)take_error();  // unreadable as UTF-8: matches nothing
        return std::nullopt;
    }
    const std::string_view name(text, static_cast<std::size_t>(size));
    // This is a linear scan in which the first parameter with the name wins, so a later duplicate
    // name could never be reached by keyword.
    for (std::size_t i = 0; i < d.parameters.size(); ++i)
        if (d.parameters[i] == name) return i;
    return std::nullopt;
}

void take_keyword(const ArgumentDescription& d, PyObject* keyword, PyObject* value, std::span<PyObject*> slots) {
    const std::optional<std::size_t> index = match_keyword(d, keyword);
    if (!index) throw parse_error(fill(messages::unexpected_keyword, {full_name(d), display(keyword)}));
    // A slot filled by position or by an earlier keyword means the parameter was given twice. For
    // example, with a first parameter 'a', the call f(1, a=2) fails here.
    if (slots[*index] != nullptr)
        throw parse_error(fill(messages::multiple_values, {full_name(d), d.parameters[*index]}));
    slots[*index] = value;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // The comma appears only for three or more names, giving "'a', 'b', and 'c'" but "'a'
            // and 'b'".
            if (names.size() > 2) list += ",";
            list += i + 1 == names.size() ? " and " : " ";
        }
        list += "'";
        list += names[i];
        list += "'";
    }
    return list;
}

void check_required(const ArgumentDescription& d, std::size_t nargs, std::span<PyObject*> slots) {
    // Required parameters are the leading ones, below d.required, so when the positionals cover
    // them all, nothing can be missing.
    if (nargs >= d.required) return;
    std::vector<std::string_view> missing;
    // Only indices from nargs up to required can still be empty. With parameters a, b, c, required
    // 3, one positional and c by keyword, the message is "missing 1 required positional argument:
    // 'b'".
    for (std::size_t i = nargs; i < d.required; ++i)
        if (slots[i] == nullptr) missing.push_back(d.parameters[i]);
    if (missing.empty()) return;
    throw parse_error(fill(messages::missing_required, {full_name(d), std::to_string(missing.size()),
                                                         missing.size() == 1 ? "argument" : "arguments",
                                                         quoted_list(missing)}));
}

}  // namespace

// Produces "Class.func()" when a class name is set and "func()" for a module function.
std::string full_name(const ArgumentDescription& d) {
    std::string name;
    if (!d.class_name.empty()) {
        name += d.class_name;
        name += '.';
    }
    name += d.function_name;
    name += "()";
    return name;
}

void parse_fastcall(const ArgumentDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
    check_positional_count(d, nargs);
    fill_positional(args, static_cast<std::size_t>(nargs), slots);
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        // In the vector-call layout, keyword values follow the positionals in args, so the value
        // for keyword i is args[nargs + i].
        for (Py_ssize_t i = 0; i < nkw; ++i) take_keyword(d, PyTuple_GetItem(kwnames, i), args[nargs + i], slots);
    }
    check_required(d, static_cast<std::size_t>(nargs), slots);
}

void parse_tuple_dict(const ArgumentDescription& d, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
    const Py_ssize_t nargs = PyTuple_Size(args);
    check_positional_count(d, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *keyword = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &keyword, &value)) take_keyword(d, keyword, value, slots);
    }
    check_required(d, static_cast<std::size_t>(nargs), slots);
}

}  // namespace kavle_py
