#pragma once

#include <ostream>
#include <span>
#include <variant>

namespace kavle {

// The error of Vec3::from_slice: the slice held fewer than three values.
struct BufError {
    friend bool operator==(BufError, BufError) { return true; }
    friend std::ostream& operator<<(std::ostream& os, BufError) { return os << "BufError"; }
};

// Three single-precision components in x, y, z order; a position, a force or a pair direction.
struct Vec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    // The first three values of `values`; values beyond the third are ignored, none is tested.
    static std::variant<Vec3, BufError> from_slice(std::span<const float> values) {
        if (values.size() < 3) return BufError{};
        return Vec3{values[0], values[1], values[2]};
    }
};

}  // namespace kavle
