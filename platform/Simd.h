// Small vector and matrix value types, and the two pose conversions the
// system relies on. Matrices are 4x4 single precision, column-major:
// m.columns[c][r] is the element in column c, row r.
// Pure value code: any thread.
#pragma once

#include <array>

namespace kestrel {

struct Float2 {
    float x = 0, y = 0;
};

struct Float3 {
    float x = 0, y = 0, z = 0;
};

struct Float4 {
    float x = 0, y = 0, z = 0, w = 0;
    // Lane i (0 to 3) through a table of members: defined for every lane,
    // where indexing past &x is not.
    float& operator[](int i) { return this->*kLanes[i]; }
    float operator[](int i) const { return this->*kLanes[i]; }

private:
    static constexpr float Float4::*kLanes[4] = {&Float4::x, &Float4::y, &Float4::z, &Float4::w};
};

struct Float4x4 {
    std::array<Float4, 4> columns{};

    static Float4x4 identity() {
        Float4x4 m;
        for (int i = 0; i < 4; ++i) m.columns[i][i] = 1.0f;
        return m;
    }
    friend bool operator==(const Float4x4& a, const Float4x4& b) {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                if (a.columns[c][r] != b.columns[c][r]) return false;
        return true;
    }
};

// Quaternion with vector part (x, y, z) and scalar part w, in that order.
struct Quatf {
    Float4 vector;  // x, y, z, w
};

// Rotation part (upper-left 3x3) of a matrix to a quaternion, bit for bit as
// the phone's vector library does it (see Simd.cpp for the exact steps).
Quatf simd_quaternion(const Float4x4& m);

// Quaternion to a 4x4 rotation matrix; the quaternion is used as given, not
// normalised. Column 3 is (0, 0, 0, 1).
Float4x4 simd_matrix4x4(Quatf q);

}  // namespace kestrel
