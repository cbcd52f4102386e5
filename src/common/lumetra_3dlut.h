// The 17x17x17 3D LUT in which all colour-gamut-correction math is done, and
// its composition with other LUTs, 4x4 colour matrices and per-channel
// functions.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace lumetra::colormath {

// The code that composes a LUT with a LUT. Every kernel gives bit-identical
// results (each value is computed with the same single-precision operations
// in the same order); they differ only in speed.
enum class Lut3dKernel {
  // Four floats at a time (SSE2), or the scalar code in a build without
  // vector paths: runs everywhere.
  kBaseline,
  // Two nodes at a time with AVX2, on processors that have it.
  kAvx2,
};
// The kernels this build can run on this processor, kBaseline first. The
// fastest of them is used unless SetLut3dKernel chose another.
std::vector<Lut3dKernel> AvailableLut3dKernels();
// Makes `kernel` the one every later composition uses (tests and benchmarks
// compare them); false, changing nothing, when it is not available.
bool SetLut3dKernel(Lut3dKernel kernel);
Lut3dKernel CurrentLut3dKernel();

// A cube of kNodes^3 nodes, each an RGB triple; inputs and outputs are
// normalised to [0, 1]. Node (r, g, b) is node number r*kNodes^2 + g*kNodes + b
// and stands for the input (r, g, b) * interval; its red, green and blue
// values are elements 3n, 3n + 1 and 3n + 2 of Data().
//
// Red plane p is the block of kNodes^2 nodes with r = p. Whole-LUT operations
// are computed in runs of a few green rows on the 3D-LUT worker pool when it
// is free and on the calling thread otherwise; the result is the same either
// way.
//
// The node values live on the heap (about 58 KB), so a LUT kept as a local
// variable costs a caller's stack only a few bytes. Copies are deep.
//
// Only Lut3d<float, 17> is instantiated.
template <typename T, size_t kNodes>
class Lut3d {
 public:
  static constexpr size_t kNodesPerAxis = kNodes;
  static constexpr size_t kPlaneCount = kNodes;
  static constexpr size_t kPlaneNodes = kNodes * kNodes;
  static constexpr size_t kNodeCount = kNodes * kNodes * kNodes;
  static constexpr size_t kValueCount = 3 * kNodeCount;

  // The composer's 4x4 layout: element 4c + r is row r, column c; elements
  // 12, 13, 14 are the offsets of output channels 0, 1, 2.
  using Matrix = std::array<float, 16>;
  using Function = std::function<T(T)>;

  // Every node value 0, interval 1/16.
  Lut3d();
  // Node (r, g, b) holds (f(r/16), f(g/16), f(b/16)), called in the order red,
  // green, blue. An empty function is refused with an error log and leaves
  // every node 0.
  explicit Lut3d(Function f);
  Lut3d(const Lut3d& other);
  Lut3d& operator=(const Lut3d& other);
  ~Lut3d() = default;

  bool operator==(const Lut3d& other) const;

  T* Data() { return nodes_.get(); }
  const T* Data() const { return nodes_.get(); }
  T Interval() const { return interval_; }
  void SetInterval(T interval) { interval_ = interval; }

  // Fills red plane `plane` as the function constructor does. 0, or -22 for
  // a plane index of kNodes or more or an empty function (nothing written).
  int ConstructRedPlane(size_t plane, const Function& f);

  // Composition, this LUT first, `other` second: out node n = `other` looked
  // up trilinearly at this node n's value. 0, or -22 when a value lies
  // outside the grid (nodes not yet computed are left as they were). `out`
  // may be this LUT; when it is `other`, the result is computed into a
  // separate buffer first.
  int Combine(const Lut3d& other, Lut3d& out) const;
  // One red plane of that composition; 0, or -22 at the first node that
  // fails (earlier nodes stay written) or for a plane index of kNodes or more.
  int CombineRedPlane(size_t plane, const Lut3d& other, Lut3d& out) const;

  // out node n = `matrix` applied to this node n's value, each channel
  // clamped to [0, 1] (a NaN stays NaN).
  void Combine(Matrix matrix, Lut3d& out) const;
  // One red plane of that composition; 0, or -22 for a plane index of kNodes
  // or more (nothing written).
  int CombineRedPlaneOpt(size_t plane, const Matrix& matrix, Lut3d& out) const;

  // out node n = (f(R), f(G), f(B)) of this node n's value (R, G, B), called
  // in the order red, green, blue. An empty function is refused with an
  // error log and leaves `out` unchanged.
  void Combine(Function f, Lut3d& out) const;
  // One red plane of that composition; 0, or -22 for a plane index of kNodes
  // or more or an empty function (nothing written).
  int CombineRedPlane(size_t plane, const Function& f, Lut3d& out) const;
  // Combine with the function powf(x, exponent), called directly rather
  // than through a function object: the same values.
  void CombinePower(T exponent, Lut3d& out) const;

  // Trilinear look-up of `in` (R, G, B). 0, or -22 with error logs when a
  // component is negative (other than -0), not finite, or kNodes/(kNodes-1)
  // or more.
  int LookUp(const T in[3], T out[3]) const;

 private:
  // The same operations on `rows` whole green rows from row `first_row` (row
  // r is nodes kNodes*r .. kNodes*r + kNodes - 1; rows kNodes*p .. make red
  // plane p), arguments unchecked. A run is what the pool hands out.
  void ConstructRows(size_t first_row, size_t rows, const Function& f);
  int CombineRows(size_t first_row, size_t rows, const Lut3d& other, Lut3d& out) const;
  void CombineRowsOpt(size_t first_row, size_t rows, const Matrix& matrix, Lut3d& out) const;
  void CombineRows(size_t first_row, size_t rows, const Function& f, Lut3d& out) const;

  struct FreeAligned {
    void operator()(T* p) const;
  };
  static std::unique_ptr<T[], FreeAligned> Allocate();

  std::unique_ptr<T[], FreeAligned> nodes_;
  T interval_;
};

extern template class Lut3d<float, 17>;

}  // namespace lumetra::colormath
