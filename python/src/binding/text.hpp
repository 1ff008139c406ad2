#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "binding/ref.hpp"

namespace kavle_py {

// The template with each `{}` replaced by the next value, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// A new str from UTF-8 text, invalid sequences replaced by U+FFFD; null with an error set when
// the interpreter cannot make it.
PyObject* new_str(std::string_view utf8) noexcept;

// The UTF-8 text of a str. Characters that UTF-8 cannot encode (lone surrogates) go through the
// surrogate-pass handler, and the resulting bytes are decoded as new_str decodes them.
std::string utf8_lossy(PyObject* str);

// str(object) as UTF-8 text. When str() fails, the failure goes to the unraisable hook and the
// text names the object's type instead.
std::string display(PyObject* object);

}  // namespace kavle_py
