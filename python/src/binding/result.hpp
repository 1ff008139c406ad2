#pragma once

#include <array>
#include <source_location>
#include <span>

#include "binding/ref.hpp"
#include "vec3.hpp"

// Native results as new Python objects. When the interpreter cannot create one, the pending
// error is printed and the call ends with the fault "Python API call failed"; what was made so far
// is released.
namespace kavle_py {

using Row = std::array<float, 3>;

// The interpreter could not create a result object. Thrown without allocating; the fault catcher
// reports it as the fault "Python API call failed" once unwinding has released the partial
// result, so that the report itself does not run out of memory.
struct PythonApiFailed {
    std::source_location where;
};

// Holds the cyclic garbage collector off while a result is built. Each new row list counts
// towards a collection, and the first tracked object made after the rows (the result's tuple,
// say) would start one that traverses every row; a result holds nothing a collection could free.
// Pauses nest: only the outermost one turns the collector back on.
class GcPause {
public:
    GcPause();
    ~GcPause();
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

// The object the interpreter returned, or the fault above for a null.
Ref checked(PyObject* object);

Ref to_python(float value);
Ref to_python(const Row& row);
Ref to_python(const kavle::Vec3& v);
// A list of the vectors' three-float lists, made under a GcPause.
Ref to_python(std::span<const kavle::Vec3> vectors);

// A two-item tuple of results already converted, first member first.
Ref to_python_pair(Ref first, Ref second);

}  // namespace kavle_py
