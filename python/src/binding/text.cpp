#include "binding/text.hpp"

#include <cstdint>

#include "binding/error.hpp"
#include "binding/interned.hpp"
#include "binding/messages.hpp"

namespace kavle_py {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 with `consumed` set to the
// length of its maximal valid prefix (at least 1), which is replaced by one U+FFFD.
std::size_t valid_sequence(std::string_view bytes, std::size_t& consumed) {
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = at(0);
    consumed = 1;
    if (lead < 0x80) return 1;
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= bytes.size()) return 0;
        const std::uint8_t b = at(i);
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        consumed = i + 1;
    }
    return len;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t consumed = 0;
        const std::size_t len = valid_sequence(bytes, consumed);
        if (len > 0) {
            out.append(bytes.substr(0, len));
            bytes.remove_prefix(len);
        } else {
            out.append(replacement);
            bytes.remove_prefix(consumed);
        }
    }
    return out;
}

}  // namespace

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto value = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && value != values.end()) {
            out.append(*value++);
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
    PyErr_Clear();  // a lone surrogate; encoded below instead
    const Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    if (!bytes) throw fetch_error();
    char* data = nullptr;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw fetch_error();
    return decode_lossy(std::string_view(data, static_cast<std::size_t>(size)));
}

std::string display(PyObject* object) {
    const Ref str = Ref::steal(PyObject_Str(object));
    if (str) return utf8_lossy(str.get());
    fetch_error().restore();
    PyErr_WriteUnraisable(object);
    const Ref name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(object)), interned::name()));
    if (name && PyUnicode_Check(name.get())) return fill(messages::unprintable_of_type, {utf8_lossy(name.get())});
    if (!name) PyErr_Clear();
    return std::string(messages::unprintable);
}

}  // namespace kavle_py
