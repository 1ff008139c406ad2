#pragma once

#include "binding/ref.hpp"

namespace kavle_py {

// The type object of the class PmeRecip, created by the first call of the process. A creation
// that fails throws RuntimeError "An error occurred while initializing class PmeRecip" with the
// interpreter's error as its cause.
PyObject* pme_recip_type();

}  // namespace kavle_py
