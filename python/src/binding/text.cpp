/*
 * Moves text between UTF-8 strings and Python str objects. fill substitutes values into `{}`
 * placeholders, and new_str decodes with replacement. utf8_lossy encodes back, falling through
 * surrogatepass and a second decode when direct encoding fails. display renders any object and
 * leaves no error from str() pending.
 */
#include "binding/text.hpp"

#include "binding/error.hpp"
#include "binding/interned.hpp"
#include "binding/messages.hpp"

namespace kavle_py {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto value = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A `{}` with no value left is copied as is, and extra values are ignored; for example
        // fill("{}-{}", {"a"}) gives "a-{}".
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && value != values.end()) {
            out.append(*value++);
            // Skips the closing brace of the placeholder just filled.
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

PyObject* new_str(std::string_view utf8) noexcept {
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

std::string utf8_lossy(PyObject* str) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(str, &size)) return std::string(text, static_cast<std::size_t>(size));
    // Python's encoder cannot represent a lone surrogate in UTF-8, so the direct UTF-8 encoding
    // fails on one.
    PyErr_Clear();  // a lone surrogate; encoded below instead
    const Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    if (!bytes) throw fetch_error();
    char* data = nullptr;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw fetch_error();
    // A surrogate's bytes are no valid UTF-8; the decoder puts U+FFFD in place of each of them.
    const Ref replaced = Ref::steal(new_str(std::string_view(data, static_cast<std::size_t>(size))));
    if (!replaced) throw fetch_error();
    const char* text = PyUnicode_AsUTF8AndSize(replaced.get(), &size);
    if (text == nullptr) throw fetch_error();
    return std::string(text, static_cast<std::size_t>(size));
}

std::string display(PyObject* object) {
    const Ref str = Ref::steal(PyObject_Str(object));
    if (str) return utf8_lossy(str.get());
    // The str() error is made current again so that the unraisable hook reports it against the
    // object; the hook clears it.
    fetch_error().restore();
    PyErr_WriteUnraisable(object);
    const Ref name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(object)), interned::name()));
    if (name && PyUnicode_Check(name.get())) return fill(messages::unprintable_of_type, {utf8_lossy(name.get())});
    // A __name__ that exists but is not a str sets no error, so only a failed lookup needs
    // clearing.
    if (!name) PyErr_Clear();
    return std::string(messages::unprintable);
}

}  // namespace kavle_py
