#pragma once

#include <string_view>

#include "binding/error.hpp"

namespace kavle_py {

// A conversion that failed with exactly TypeError becomes a TypeError naming the parameter, with
// the first one's cause set explicitly (so __suppress_context__ is true). Anything else passes.
Error name_error(Error error, std::string_view parameter);

// The argument in one parse slot, converted by its kind.
template <class Kind>
typename Kind::Value extract_argument(PyObject* object, std::string_view parameter) {
    try {
        return Kind::convert(object);
    } catch (Error& error) {
        throw name_error(std::move(error), parameter);
    }
}

}  // namespace kavle_py
