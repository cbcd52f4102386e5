#include "common/lumetra_lut1d_xy.h"

#include <algorithm>
#include <cmath>

namespace lumetra::colormath {

int Lut1dXY::AddNode(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return -22;
  if (!x_.empty()) {
    if (!(x > x_.back())) return -22;
    slope_.push_back((y - y_.back()) / (x - x_.back()));
  }
  x_.push_back(x);
  y_.push_back(y);
  return 0;
}

double Lut1dXY::Evaluate(double v) const {
  size_t hint = 0;
  return Evaluate(v, hint);
}

double Lut1dXY::Evaluate(double v, size_t& hint) const {
  if (v <= 0 || x_.empty()) return 0;
  // i: the first node whose x is not less than v, x_.size() for none.
  size_t i = hint;
  const auto holds = [this, v](size_t at) {
    return at <= x_.size() && (at == x_.size() || !(x_[at] < v)) && (at == 0 || x_[at - 1] < v);
  };
  if (!holds(i) && !holds(++i)) {
    i = static_cast<size_t>(std::lower_bound(x_.begin(), x_.end(), v) - x_.begin());
  }
  hint = i;
  if (i == x_.size()) return y_.back();
  if (x_[i] == v) return y_[i];
  if (i > 0) return y_[i - 1] + (v - x_[i - 1]) * slope_[i - 1];
  // Below the first node: the segment from the origin to it.
  if (x_[0] != 0) return y_[0] * v / x_[0];
  return 0;
}

void Lut1dXY::Clear() {
  x_.clear();
  y_.clear();
  slope_.clear();
}

}  // namespace lumetra::colormath
