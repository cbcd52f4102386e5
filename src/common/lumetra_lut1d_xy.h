// Piecewise-linear curve with strictly increasing node inputs.
#pragma once

#include <cstddef>
#include <vector>

namespace lumetra::colormath {

// A curve given by nodes (x[i], y[i]) with x strictly increasing. The slope of
// every segment is kept next to the nodes so that evaluation needs no division.
class Lut1dXY {
 public:
  // Appends the node (x, y). Returns -22 and leaves the curve unchanged when x
  // does not exceed the last node's x, or when x or y is not finite.
  int AddNode(double x, double y);

  // Value of the curve at v: 0 for v <= 0, the last y beyond the last node,
  // linear between nodes and along the segment from the origin to the first
  // node below it. An empty curve gives 0.
  double Evaluate(double v) const;
  // Evaluate(v), for a sequence of mostly increasing v: `hint` (0 at the
  // start of the sequence) keeps the node the last value found, which is
  // tried before the search.
  double Evaluate(double v, size_t& hint) const;

  void Clear();
  size_t Size() const { return x_.size(); }
  bool Empty() const { return x_.empty(); }

  const std::vector<double>& Xs() const { return x_; }
  const std::vector<double>& Ys() const { return y_; }
  const std::vector<double>& Slopes() const { return slope_; }

  bool operator==(const Lut1dXY&) const = default;

 private:
  std::vector<double> x_;
  std::vector<double> y_;
  // slope_[i] belongs to the segment from node i to node i + 1.
  std::vector<double> slope_;
};

}  // namespace lumetra::colormath
