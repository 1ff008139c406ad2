#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/error.hpp"
#include "binding/messages.hpp"
#include "binding/ref.hpp"
#include "binding/text.hpp"
#include "fault.hpp"

// The parameter kinds. Each converts one Python object into its native value or throws the
// refusal; none knows the parameter's name (argument.hpp adds it).
namespace kavle_py {

// Anything PyFloat_AsDouble takes, narrowed to single precision.
struct Number {
    using Value = float;
    static Value convert(PyObject* object);

    // convert() for a float or float subclass, whose value PyFloat_AsDouble reads without calling
    // __float__: nothing of the caller's runs and nothing can fail. False for anything else, with
    // nothing done.
    static bool convert_quietly(PyObject* object, Value& value) {
        if (!PyFloat_Check(object)) return false;
        value = static_cast<float>(PyFloat_AsDouble(object));
        return true;
    }
};

// An int, an int subclass or an object with __index__, as an unsigned 64-bit integer.
struct UnsignedInteger {
    using Value = std::uint64_t;
    static Value convert(PyObject* object);
};

// Three numbers read by subscription from any sequence of length exactly 3.
struct ThreeNumbers {
    using Value = std::array<float, 3>;
    static Value convert(PyObject* object);

    // convert() for an exact list or tuple of three floats, which runs nothing of the caller's and
    // cannot fail. False for anything else, with nothing done that anyone could see.
    static bool convert_quietly(PyObject* object, Value& value) {
        if (PyList_CheckExact(object)) return PyList_Size(object) == 3 && three_floats<PyList_GetItem>(object, value);
        if (PyTuple_CheckExact(object)) return PyTuple_Size(object) == 3 && three_floats<PyTuple_GetItem>(object, value);
        return false;
    }

private:
    template <PyObject* (*get_item)(PyObject*, Py_ssize_t)>
    static bool three_floats(PyObject* object, Value& value) {
        for (Py_ssize_t i = 0; i < 3; ++i)
            if (!Number::convert_quietly(get_item(object, i), value[static_cast<std::size_t>(i)])) return false;
        return true;
    }
};

// A tuple (or subclass) of exactly three items of a kind, read from the tuple's own storage.
template <class Item>
struct ThreeTuple {
    using Value = std::array<typename Item::Value, 3>;

    static Value convert(PyObject* object) {
        if (!PyTuple_Check(object)) throw conversion_refusal(object, "PyTuple");
        const Py_ssize_t size = PyTuple_Size(object);
        if (size != 3)
            throw Error::with_message(PyExc_ValueError, fill(messages::tuple_length, {"3", std::to_string(size)}));
        Value value;
        for (Py_ssize_t i = 0; i < 3; ++i) value[static_cast<std::size_t>(i)] = Item::convert(PyTuple_GetItem(object, i));
        return value;
    }
};

// Storage for `hint` items reserved in advance. A hint beyond the addressable size is a fault; a
// hint that merely cannot be reserved is ignored, and the vector grows as items arrive.
template <class T>
void reserve_for_hint(std::vector<T>& values, Py_ssize_t hint) {
    if (hint <= 0) return;
    if (static_cast<std::uint64_t>(hint) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(T))
        kavle::raise_fault(std::string(messages::capacity_overflow));
    try {
        values.reserve(static_cast<std::size_t>(hint));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

// How far the leading items of a sequence were converted without its iterator.
struct QuietRun {
    Py_ssize_t taken = 0;
    bool complete = false;  // every item: the iterator would only have reported the end
};

// The leading items of an exact list or tuple that convert quietly, read from its own storage
// without taking references. Until an item would run the caller's code nothing can change the
// sequence or see the references, so reading by index yields what its iterator would.
template <class Item, Py_ssize_t (*size)(PyObject*), PyObject* (*get_item)(PyObject*, Py_ssize_t)>
QuietRun convert_quietly(PyObject* sequence, std::vector<typename Item::Value>& values) {
    const Py_ssize_t n = size(sequence);
    QuietRun run;
    typename Item::Value value;
    for (; run.taken < n; ++run.taken) {
        if (!Item::convert_quietly(get_item(sequence, run.taken), value)) return run;
        values.push_back(value);
    }
    run.complete = true;
    return run;
}

template <class Item>
QuietRun convert_quietly(PyObject* sequence, std::vector<typename Item::Value>& values) {
    if (PyList_CheckExact(sequence)) return convert_quietly<Item, PyList_Size, PyList_GetItem>(sequence, values);
    if (PyTuple_CheckExact(sequence)) return convert_quietly<Item, PyTuple_Size, PyTuple_GetItem>(sequence, values);
    return {};
}

// Any sequence but a str, its items taken by iteration and converted as they arrive.
template <class Item>
struct SequenceOf {
    using Value = std::vector<typename Item::Value>;

    static Value convert(PyObject* object) {
        if (PyUnicode_Check(object)) throw Error::with_message(PyExc_TypeError, std::string(messages::str_refusal));
        if (!PySequence_Check(object)) throw conversion_refusal(object, "Sequence");
        Py_ssize_t hint = PySequence_Size(object);
        if (hint < 0) {
            (void)take_error();  // only a hint: iteration decides the length
            hint = 0;
        }
        Value values;
        reserve_for_hint(values, hint);
        // The iterator is made even when the storage serves every item, so that the sequence is
        // held and iterated as any other. It takes over at the first item that is not quiet,
        // stepped past the items already taken (which runs nothing for an exact list or tuple).
        const Ref iterator = Ref::steal(PyObject_GetIter(object));
        if (!iterator) throw fetch_error();
        const QuietRun run = convert_quietly<Item>(object, values);
        if (run.complete) return values;
        for (Py_ssize_t i = 0; i < run.taken; ++i) (void)Ref::steal(PyIter_Next(iterator.get()));
        while (true) {
            const Ref item = Ref::steal(PyIter_Next(iterator.get()));
            if (!item) {
                if (std::optional<Error> error = take_error()) throw std::move(*error);
                return values;
            }
            values.push_back(Item::convert(item.get()));
        }
    }
};

}  // namespace kavle_py
