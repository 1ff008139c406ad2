#pragma once

#include <atomic>
#include <mutex>

#include "binding/ref.hpp"

namespace kavle_py {

// A process-wide object created once. The creating thread waits for other creators with the
// interpreter's lock released, so a creator that runs Python code cannot deadlock with a waiter;
// once created, the object is read without any lock. A creation that throws leaves the cell
// empty, and the next caller creates it afresh.
template <class T>
class OnceCell {
public:
    template <class Create>
    T* get_or_create(Create&& create) {
        if (T* value = value_.load(std::memory_order_acquire)) return value;
        PyThreadState* const state = PyEval_SaveThread();
        std::unique_lock lock(mutex_);
        PyEval_RestoreThread(state);
        if (T* value = value_.load(std::memory_order_acquire)) return value;
        T* const value = create();
        value_.store(value, std::memory_order_release);
        return value;
    }

private:
    std::atomic<T*> value_{nullptr};
    std::mutex mutex_;
};

}  // namespace kavle_py
