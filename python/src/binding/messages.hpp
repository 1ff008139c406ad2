/*
 * Collects every user-visible text of the module as compile-time string constants, grouped by the
 * code that uses them. Templates are filled positionally by fill(), so the order of values at each
 * call site must match the order of the `{}` marks. The argument-parsing texts follow the wording
 * Python uses for its own functions, so these errors read like a built-in's.
 */
#pragma once

#include <string_view>

// Every text that the module shows to Python or writes to standard error. `{}` marks a value
// filled in by fill() (text.hpp), in order.
namespace kavle_py::messages {

// Argument parsing.
inline constexpr std::string_view too_many_positional = "{} takes {} positional arguments but {} {} given";
// Filled with the callable's full name, then the parameter given twice.
inline constexpr std::string_view multiple_values = "{} got multiple values for argument '{}'";
inline constexpr std::string_view unexpected_keyword = "{} got an unexpected keyword argument '{}'";
// Filled with the callable, the count, the word "argument" or "arguments", and the quoted list of
// names.
inline constexpr std::string_view missing_required = "{} missing {} required positional {}: {}";

// Conversions.
inline constexpr std::string_view conversion_refusal = "'{}' object cannot be converted to '{}'";
// Replaces the type name when the type's __qualname__ cannot be read as text.
inline constexpr std::string_view unknown_type_name = "<failed to extract type name>";
inline constexpr std::string_view tuple_length = "expected tuple of length {}, but got tuple of length {}";
// Filled with the expected length first, then the actual one.
inline constexpr std::string_view sequence_length = "expected a sequence of length {} (got {})";
inline constexpr std::string_view str_refusal = "Can't extract `str` to `Vec`";
// Puts the parameter name in front of the text of a conversion's TypeError.
inline constexpr std::string_view named_argument = "argument '{}': {}";
inline constexpr std::string_view unprintable_of_type = "<unprintable {} object>";
// Used when repr() of a part of an error fails while the error is being described.
inline constexpr std::string_view unprintable = "<unprintable object>";

// Errors and faults.
inline constexpr std::string_view no_exception_set = "attempted to fetch exception but none was set";
// Raised as a fault when a size hint is too large for the byte count to be addressed.
inline constexpr std::string_view capacity_overflow = "capacity overflow";
inline constexpr std::string_view python_api_failed = "Python API call failed";
inline constexpr std::string_view fault_without_text = "native code faulted without a message";
inline constexpr std::string_view resume_notice =
    "--- kavle's binding layer is resuming a panic after fetching a panic exception "
    "(kavle.InternalFault) from Python. ---\n"
    "Python stack trace below:\n";
inline constexpr std::string_view unwrapped_panic = "Unwrapped panic from Python code";
// Name and docstring of the panic exception type, held as C strings.
inline constexpr const char* panic_type_name = "kavle.InternalFault";
inline constexpr const char* panic_type_doc =
    "Raised when kavle's native engine meets a broken precondition (a panic in native code "
    "called from Python).\n\n"
    "It derives from BaseException, not Exception, so that `except Exception:` handlers do not "
    "swallow a broken engine state.";
inline constexpr std::string_view panic_type_failed = "Failed to initialize new exception type.";

// The class and its use flag.
inline constexpr std::string_view already_borrowed = "Already borrowed";
inline constexpr std::string_view already_mutably_borrowed = "Already mutably borrowed";
inline constexpr std::string_view class_init_failed = "An error occurred while initializing class {}";
inline constexpr std::string_view type_object_failed = "failed to create type object for `{}`";
inline constexpr std::string_view no_tp_free = "PyBaseObject_Type should have tp_free";
inline constexpr std::string_view pme_recip_repr = "PME Recip data";

// Module initialisation.
inline constexpr std::string_view no_subinterpreters = "kavle does not support subinterpreters";
// Filled with the error's text when adding a name to the module's __all__ fails.
inline constexpr std::string_view append_to_all_failed = "could not append __name__ to __all__: {}";

}  // namespace kavle_py::messages
