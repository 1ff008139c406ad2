/*
 * Defines the Python heap type PmeRecip, which wraps a kavle::PmeRecip engine value, with its
 * constructor, repr, deallocator and forces method. Each instance carries a UseFlag: repr takes
 * the value shared and forces takes it exclusively, so an overlapping call on the same object
 * raises RuntimeError. Use gives the flag back on every exit. __new__ parses arguments and builds
 * the engine value before allocating, then moves it into the new object. pme_recip_type creates
 * the type object from a static spec on first use and caches it.
 */
#include "pme_recip_type.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binding/args.hpp"
#include "binding/argument.hpp"
#include "binding/error.hpp"
#include "binding/fault_catcher.hpp"
#include "binding/kinds.hpp"
#include "binding/messages.hpp"
#include "binding/result.hpp"
#include "binding/text.hpp"
#include "fault.hpp"
#include "pme_recip.hpp"

namespace kavle_py {
namespace {

// Who holds an object's engine value: nobody, that many shared holders, or one exclusive holder.
class UseFlag {
public:
    static constexpr std::uint64_t free = 0;
    // The all-ones word marks exclusive use; any other nonzero value is the count of shared
    // holders.
    static constexpr std::uint64_t exclusive = ~std::uint64_t{0};

    void take_shared() {
        std::uint64_t current = word_.load();
        // On failure compare_exchange_weak reloads current, so the exclusive check runs again on
        // the fresh value; for example, with 2 holders the word goes from 2 to 3.
        do {
            if (current == exclusive)
                throw Error::with_message(PyExc_RuntimeError, std::string(messages::already_mutably_borrowed));
        } while (!word_.compare_exchange_weak(current, current + 1));
    }
    void release_shared() noexcept { word_.fetch_sub(1); }

    // Succeeds only from free: any shared or exclusive holder makes the exchange fail, which
    // raises RuntimeError.
    void take_exclusive() {
        std::uint64_t expected = free;
        if (!word_.compare_exchange_strong(expected, exclusive))
            throw Error::with_message(PyExc_RuntimeError, std::string(messages::already_borrowed));
    }
    // Only the single exclusive holder calls this, so the word goes straight back to free.
    void release_exclusive() noexcept { word_.store(free); }

private:
    std::atomic<std::uint64_t> word_{free};
};

// Holds a use for one call and gives it back on every path out, faults included.
template <void (UseFlag::*take)(), void (UseFlag::*release)() noexcept>
class Use {
public:
    // If take throws, the constructor fails and the destructor never runs, so no release follows a
    // use that was never taken.
    explicit Use(UseFlag& flag) : flag_(flag) { (flag_.*take)(); }
    ~Use() { (flag_.*release)(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    UseFlag& flag_;
};

using SharedUse = Use<&UseFlag::take_shared, &UseFlag::release_shared>;
using ExclusiveUse = Use<&UseFlag::take_exclusive, &UseFlag::release_exclusive>;

// The instance layout that spec sizes; ob_base comes first so that a PyObject* can be
// reinterpreted as this struct.
struct PmeRecipObject {
    PyObject ob_base;
    kavle::PmeRecip value;
    UseFlag use;
};

// The engine value is moved into memory the interpreter has already allocated, after which
// nothing may fail.
static_assert(std::is_nothrow_move_constructible_v<kavle::PmeRecip>);

// Performs no type check: new and release work on objects of this type, and the other callers go
// through checked_self.
PmeRecipObject& as_pme_recip(PyObject* object) { return *reinterpret_cast<PmeRecipObject*>(object); }

// The type object for the type checks of __repr__ and forces, which run only once an object
// exists; a failure here is a broken invariant.
PyObject* existing_type() {
    // An instance already exists, so the type was created earlier; an Error here is reported as
    // unraisable and then raised as a fault.
    try {
        return pme_recip_type();
    } catch (Error& error) {
        std::move(error).restore();
        PyErr_WriteUnraisable(nullptr);
        kavle::raise_fault(fill(messages::type_object_failed, {"PmeRecip"}));
    }
}

PmeRecipObject& checked_self(PyObject* object) {
    if (!PyType_IsSubtype(Py_TYPE(object), reinterpret_cast<PyTypeObject*>(existing_type())))
        throw conversion_refusal(object, "PmeRecip");
    return as_pme_recip(object);
}

constexpr std::string_view new_parameters[] = {"n", "l", "alpha"};
constexpr ArgumentDescription new_description{"__new__", "PmeRecip", new_parameters, 3};

PyObject* pme_recip_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return catch_faults([&] {
        PyObject* slots[3] = {};
        // Fills the three slots from positional and keyword arguments in the order n, l, alpha.
        parse_tuple_dict(new_description, args, kwargs, slots);
        const auto n = extract_argument<ThreeTuple<UnsignedInteger>>(slots[0], "n");
        const auto l = extract_argument<ThreeTuple<Number>>(slots[1], "l");
        const float alpha = extract_argument<Number>(slots[2], "alpha");

        // Built before allocation, so a throwing engine constructor leaves no half-made Python
        // object behind.
        kavle::PmeRecip value(n, l, alpha);

        // PyType_GetSlot gives null when the type has no tp_alloc, and the generic allocator is
        // used then.
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(subtype, Py_tp_alloc));
        if (alloc == nullptr) alloc = PyType_GenericAlloc;
        Ref object = Ref::steal(alloc(subtype, 0));
        if (!object) throw fetch_error();  // the engine value is released on the way out
        PmeRecipObject& self = as_pme_recip(object.get());
        // The allocator returns raw memory, so both members are placement-constructed;
        // pme_recip_release runs the matching destructors.
        new (&self.value) kavle::PmeRecip(std::move(value));
        new (&self.use) UseFlag();
        return object;
    });
}

PyObject* pme_recip_repr(PyObject* object) {
    return catch_faults([&] {
        PmeRecipObject& self = checked_self(object);
        // A shared use lets several reprs overlap but fails while forces holds the value
        // exclusively.
        const SharedUse use(self.use);
        const std::string text(messages::pme_recip_repr);
        return checked(new_str(text));
    });
}

void pme_recip_release(PyObject* object) {
    // Runs as tp_dealloc, which has no caller to receive an error, so faults go through
    // catch_faults_unraisable.
    catch_faults_unraisable([&] {
        // The type is read first because the object's memory is gone after free.
        PyTypeObject* const type = Py_TYPE(object);
        PmeRecipObject& self = as_pme_recip(object);
        self.value.~PmeRecip();
        self.use.~UseFlag();
        const auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        if (free == nullptr) kavle::raise_fault(std::string(messages::no_tp_free));
        free(object);
        // Instances of a heap type hold a reference to it.
        Py_DECREF(type);
    });
}

constexpr std::string_view forces_parameters[] = {"posits", "q"};
constexpr ArgumentDescription forces_description{"forces", "PmeRecip", forces_parameters, 2};

std::vector<kavle::Vec3> to_vectors(std::span<const Row> rows) {
    std::vector<kavle::Vec3> vectors;
    vectors.reserve(rows.size());
    // Each row holds three floats, so from_slice is always given a full vector.
    for (const Row& row : rows) vectors.push_back(std::get<kavle::Vec3>(kavle::Vec3::from_slice(row)));
    return vectors;
}

template <class T>
void free_now(std::vector<T>& buffer) {
    // Swapping with an empty vector releases the capacity at once, which clear() would not.
    std::vector<T>().swap(buffer);
}

PyObject* pme_recip_forces(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return catch_faults([&] {
        PyObject* slots[2] = {};
        parse_fastcall(forces_description, args, nargs, kwnames, slots);
        PmeRecipObject& self = checked_self(object);
        // While this call holds the value, another forces or repr on the same object raises
        // RuntimeError.
        const ExclusiveUse use(self.use);

        std::vector<Row> position_rows = extract_argument<SequenceOf<ThreeNumbers>>(slots[0], "posits");
        std::vector<float> charges = extract_argument<SequenceOf<Number>>(slots[1], "q");
        std::vector<kavle::Vec3> posits = to_vectors(position_rows);
        kavle::ForceResult result = self.value.forces(posits, charges);
        // The inputs are freed before the result objects are built, lowering peak memory while the
        // Python lists are made.
        free_now(posits);
        free_now(charges);
        free_now(position_rows);

        // The result's rows are made straight from the force list, freed once they are all made.
        // The pause lasts until the tuple exists, so that no collection runs over the new rows.
        const GcPause pause;
        Ref forces = to_python(std::span<const kavle::Vec3>(result.forces));
        // Freed as soon as the list exists, before the energy float and the tuple are created.
        free_now(result.forces);
        Ref energy = to_python(result.energy);
        return to_python_pair(std::move(forces), std::move(energy));
    });
}

// Cast through void(*)() between function-pointer types; the METH_FASTCALL | METH_KEYWORDS flags
// make the interpreter call it with the fastcall signature.
PyMethodDef methods[] = {
    {"forces", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pme_recip_forces)),
     METH_FASTCALL | METH_KEYWORDS, "forces($self, posits, q)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The instance's base is object, and deallocation goes to pme_recip_release, which also drops the
// instance's reference to the heap type.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PmeRecip(n, l, alpha)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(pme_recip_new)},
    {Py_tp_repr, reinterpret_cast<void*>(pme_recip_repr)},
    {Py_tp_methods, methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(pme_recip_release)},
    {0, nullptr},
};

// Item size 0 and only Py_TPFLAGS_DEFAULT: without Py_TPFLAGS_BASETYPE the class cannot be
// subclassed from Python, and instances are not tracked by the cyclic collector.
PyType_Spec spec = {
    "builtins.PmeRecip",
    static_cast<int>(sizeof(PmeRecipObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

// Puts the creation error as __cause__ of a new RuntimeError; the returned Error holds that type,
// the instance and an empty traceback.
Error class_init_error(Error cause) {
    Ref error = Error::with_message(PyExc_RuntimeError, fill(messages::class_init_failed, {"PmeRecip"})).into_value();
    PyException_SetCause(error.get(), std::move(cause).into_value().release());
    return Error::from_parts(Ref::borrow(PyExc_RuntimeError), std::move(error), Ref());
}

}  // namespace

PyObject* pme_recip_type() {
    // Created and read under the interpreter's lock only.
    static PyObject* type = nullptr;
    // A failed creation leaves type null, so the next call tries again.
    if (type == nullptr) {
        PyObject* const created = PyType_FromSpec(&spec);
        if (created == nullptr) throw class_init_error(fetch_error());
        type = created;
    }
    return type;
}

}  // namespace kavle_py
