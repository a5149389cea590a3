// One eye's window on the screen and how the camera picture sits in it:
// left edge and width as fractions of the drawable width, a sideways shift
// of the picture (fraction of the drawable width), and the crop handed to
// the fragment function. Plain value; the page sets it with "layout".
#pragma once

#include <array>

namespace kestrel {

struct EyeLayout {
    float x = 0.0f;
    float w = 1.0f;
    float shift = 0.0f;
    std::array<float, 4> crop{0.0f, 0.0f, 1.0f, 1.0f};

    friend bool operator==(const EyeLayout&, const EyeLayout&) = default;
};

}  // namespace kestrel
