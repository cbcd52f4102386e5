// Three floats, used as a CIE XYZ triple.
#pragma once

#include <array>

namespace lumetra::colormath {

using Vec3f = std::array<float, 3>;

}  // namespace lumetra::colormath
