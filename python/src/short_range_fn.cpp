/*
 * Exposes the engine's short-range Coulomb pair term as the module function
 * force_coulomb_short_range. The entry parses seven arguments by fastcall into a three-number
 * array and six floats. It calls the engine through the converted-argument wrapper and returns a
 * tuple of a three-float force list and an energy float. The method record is handed out by
 * reference, and the module copies it into a record kept for the rest of the process.
 */
#include "short_range_fn.hpp"

#include <variant>

#include "binding/args.hpp"
#include "binding/argument.hpp"
#include "binding/fault_catcher.hpp"
#include "binding/kinds.hpp"
#include "binding/result.hpp"
#include "short_range.hpp"

namespace kavle_py {

std::pair<kavle::Vec3, float> force_coulomb_short_range(const std::array<float, 3>& dir, float dist, float inv_dist,
                                                        float q_0, float q_1, float cutoff_dist, float alpha) {
    // Three values always make a Vec3.
    const kavle::Vec3 d = std::get<kavle::Vec3>(kavle::Vec3::from_slice(dir));
    return kavle::force_coulomb_short_range(d, dist, inv_dist, q_0, q_1, cutoff_dist, alpha);
}

namespace {

constexpr std::string_view parameters[] = {"dir", "dist", "inv_dist", "q_0", "q_1", "cutoff_dist", "alpha"};
constexpr ArgumentDescription description{"force_coulomb_short_range", "", parameters, 7};

// The first parameter is the module object, which the function does not use.
PyObject* force_coulomb_short_range_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return catch_faults([&] {
        PyObject* slots[7] = {};
        // Fills the seven slots from positional and keyword arguments in the order of parameters.
        parse_fastcall(description, args, nargs, kwnames, slots);
        const auto dir = extract_argument<ThreeNumbers>(slots[0], "dir");
        const float dist = extract_argument<Number>(slots[1], "dist");
        const float inv_dist = extract_argument<Number>(slots[2], "inv_dist");
        const float q_0 = extract_argument<Number>(slots[3], "q_0");
        const float q_1 = extract_argument<Number>(slots[4], "q_1");
        const float cutoff_dist = extract_argument<Number>(slots[5], "cutoff_dist");
        const float alpha = extract_argument<Number>(slots[6], "alpha");

        const auto [force, energy] = force_coulomb_short_range(dir, dist, inv_dist, q_0, q_1, cutoff_dist, alpha);
        // If the energy conversion or the tuple fails, the Refs already made release the force
        // list during unwinding.
        Ref force_list = to_python(force);
        Ref energy_float = to_python(energy);
        return to_python_pair(std::move(force_list), std::move(energy_float));
    });
}

// The `--` line after the signature in the docstring is the CPython convention that supplies
// __text_signature__.
const PyMethodDef method = {
    "force_coulomb_short_range",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(force_coulomb_short_range_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    "force_coulomb_short_range(dir, dist, inv_dist, q_0, q_1, cutoff_dist, alpha)\n--\n\n",
};

}  // namespace

// Returns a reference to a namespace-scope constant that lives for the whole process.
const PyMethodDef& force_coulomb_short_range_method() { return method; }

}  // namespace kavle_py
