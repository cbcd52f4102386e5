#include "common/lumetra_3dlut.h"

#include <android-base/logging.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define LUMETRA_LUT3D_AVX2 1
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <sstream>

#include "common/lumetra_3dlut_threadpool.h"

namespace lumetra::colormath {
namespace {

// Four floats; arithmetic on it is lane-wise IEEE single precision, exactly
// like the scalar operations (no contraction into fused multiply-adds).
typedef float V4 __attribute__((vector_size(16)));

inline V4 Load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Three floats; lane 3 is 0. Used where the fourth float may belong to
// another task's plane.
inline V4 Load3(const float* p) {
  float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  std::memcpy(lanes, p, 3 * sizeof(float));
  return Load4(lanes);
}

inline void Store3(float* p, V4 v) {
  std::memcpy(p, &v, 2 * sizeof(float));
  p[2] = v[2];
}

inline V4 Splat(float x) { return V4{x, x, x, x}; }

// Values past the last node, so that a 4-float load of the last node stays
// inside the buffer.
constexpr size_t kPadding = 16;

// Sixteen times the largest index plus one: inputs at or above are off the grid.
template <size_t kNodes>
constexpr float kLimit = static_cast<float>(kNodes);

}  // namespace

template <typename T, size_t kNodes>
void Lut3d<T, kNodes>::FreeAligned::operator()(T* p) const {
  ::operator delete[](p, std::align_val_t(64));
}

template <typename T, size_t kNodes>
std::unique_ptr<T[], typename Lut3d<T, kNodes>::FreeAligned> Lut3d<T, kNodes>::Allocate() {
  constexpr size_t kBytes = (kValueCount + kPadding) * sizeof(T);
  T* p = static_cast<T*>(::operator new[](kBytes, std::align_val_t(64)));
  std::memset(p, 0, kBytes);
  return std::unique_ptr<T[], FreeAligned>(p);
}

template <typename T, size_t kNodes>
Lut3d<T, kNodes>::Lut3d() : nodes_(Allocate()), interval_(static_cast<T>(1) / (kNodes - 1)) {}

template <typename T, size_t kNodes>
Lut3d<T, kNodes>::Lut3d(Function f) : Lut3d() {
  if (!f) {
    LOG(ERROR) << "lut3d: empty function, LUT left zero";
    return;
  }
  Lut3dThreadPool::RunRows([this, &f](size_t first_row, size_t rows) {
    ConstructRows(first_row, rows, f);
    return 0;
  });
}

template <typename T, size_t kNodes>
Lut3d<T, kNodes>::Lut3d(const Lut3d& other) : nodes_(Allocate()), interval_(other.interval_) {
  std::memcpy(nodes_.get(), other.nodes_.get(), kValueCount * sizeof(T));
}

template <typename T, size_t kNodes>
Lut3d<T, kNodes>& Lut3d<T, kNodes>::operator=(const Lut3d& other) {
  if (this != &other) {
    std::memcpy(nodes_.get(), other.nodes_.get(), kValueCount * sizeof(T));
    interval_ = other.interval_;
  }
  return *this;
}

template <typename T, size_t kNodes>
bool Lut3d<T, kNodes>::operator==(const Lut3d& other) const {
  if (!(interval_ == other.interval_)) return false;
  for (size_t i = 0; i < kValueCount; ++i) {
    if (!(nodes_[i] == other.nodes_[i])) return false;
  }
  return true;
}

namespace {

bool ValidPlane(size_t plane, size_t planes, const char* op) {
  if (plane < planes) return true;
  LOG(ERROR) << "lut3d " << op << ": invalid red plane " << plane;
  return false;
}

// Logs why (R, G, B) cannot be looked up; `x`, `y`, `z` are the inputs
// scaled by 16. Each is split like modff. A negative integer part with a
// fraction counts as index 0, so such an input is named by its negative
// fraction ("wrong offset"); an integer part beyond the last node, a negative
// whole number, a NaN or an infinity is named as a wrong position.
template <size_t kNodes>
void LogLookUpError(const float in[3], float x, float y, float z, float interval) {
  const float scaled[3] = {x, y, z};
  float ipart[3];
  float fpart[3];
  bool pos_ok = true;
  std::ostringstream pos;
  for (int c = 0; c < 3; ++c) {
    fpart[c] = std::modf(scaled[c], &ipart[c]);
    if (c > 0) pos << ",";
    if (ipart[c] >= 0.0f && ipart[c] <= static_cast<float>(kNodes - 1)) {
      pos << static_cast<unsigned>(ipart[c]);
    } else if (ipart[c] < 0.0f && fpart[c] != 0.0f) {
      pos << 0u;
    } else {
      pos_ok = false;
      if (ipart[c] > 0.0f && ipart[c] < 4294967296.0f) {
        pos << static_cast<unsigned>(ipart[c]);
      } else {
        pos << ipart[c];
      }
    }
  }
  if (!pos_ok) {
    LOG(ERROR) << "cgc lookup wrong pos (" << pos.str() << ")";
  } else {
    LOG(ERROR) << "cgc lookup wrong offset (" << fpart[0] << "," << fpart[1] << "," << fpart[2]
               << ")"
               << " interval " << interval;
  }
  LOG(ERROR) << "lut3d lookup error: in(" << in[0] << "," << in[1] << "," << in[2] << ")";
}

// The cell of the grid an input falls in: the lower corner node, the offsets
// to the upper neighbours along red and green (0 on the top node), whether
// the input is on the top blue node, and the fractions in lanes 0..2.
struct Cell {
  const float* corner;
  size_t red_step;
  size_t green_step;
  bool top_blue;
  V4 frac;
};

// Finds the cell of the input (R, G, B) at `in` in the LUT whose node values
// start at `lut`. With kReadFour, four floats are read at `in` and the fourth
// is ignored; otherwise exactly three. Returns false (after logging) when the
// input is off the grid.
template <size_t kNodes, bool kReadFour = true>
__attribute__((always_inline)) inline bool Locate(const float* lut, float interval, const float* in,
                                                  Cell& cell) {
  constexpr unsigned kLast = kNodes - 1;
  constexpr float kScale = static_cast<float>(kNodes - 1);
  const V4 scaled = (kReadFour ? Load4(in) : Load3(in)) * Splat(kScale);
#if defined(__SSE2__)
  {
    // The integer part must be 0..kLast: -1 < v < kNodes. -0 and values in
    // (-1, 0) have the integer part -0 (index 0); the latter fail below on
    // their negative fraction. NaN fails here. Lane 3 is not looked at.
    const __m128 lanes = static_cast<__m128>(scaled);
    const __m128i index = _mm_cvttps_epi32(lanes);
    // Same values as modff for every input accepted below.
    const __m128 f = _mm_sub_ps(lanes, _mm_cvtepi32_ps(index));
    // Inside and with a fraction that is not negative; a NaN fails every
    // comparison.
    const __m128 ok = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(lanes, _mm_set1_ps(-1.0f)),
                                            _mm_cmplt_ps(lanes, _mm_set1_ps(kLimit<kNodes>))),
                                 _mm_cmpge_ps(f, _mm_setzero_ps()));
    if (__builtin_expect((_mm_movemask_ps(ok) & 7) != 7, 0)) {
      LogLookUpError<kNodes>(in, scaled[0], scaled[1], scaled[2], interval);
      return false;
    }
    // The node number i * kNodes^2 + j * kNodes + k, times three, from the
    // indices as 16-bit lanes: (3 kNodes^2 i + 3 kNodes j, 3 k) summed.
    const __m128i packed = _mm_packs_epi32(index, index);
    const __m128i products =
        _mm_madd_epi16(packed, _mm_setr_epi16(static_cast<int16_t>(3 * kNodes * kNodes),
                                              static_cast<int16_t>(3 * kNodes), 3, 0, 0, 0, 0, 0));
    const __m128i offset = _mm_add_epi32(products, _mm_srli_epi64(products, 32));
    // Bit c set: index c is below the last node.
    const int below = _mm_movemask_ps(
        _mm_castsi128_ps(_mm_cmplt_epi32(index, _mm_set1_epi32(static_cast<int>(kLast)))));
    cell.frac = static_cast<V4>(f);
    cell.corner = lut + _mm_cvtsi128_si32(offset);
    cell.red_step = (below & 1) != 0 ? 3 * kNodes * kNodes : 0;
    cell.green_step = (below & 2) != 0 ? 3 * kNodes : 0;
    cell.top_blue = (below & 4) == 0;
    return true;
  }
#else
  unsigned i;
  unsigned j;
  unsigned k;
  {
    const float x = scaled[0];
    const float y = scaled[1];
    const float z = scaled[2];
    bool ok = x > -1.0f && x < kLimit<kNodes> && y > -1.0f && y < kLimit<kNodes> && z > -1.0f &&
              z < kLimit<kNodes>;
    if (ok) {
      i = static_cast<unsigned>(static_cast<int>(x));
      j = static_cast<unsigned>(static_cast<int>(y));
      k = static_cast<unsigned>(static_cast<int>(z));
      cell.frac =
          V4{x - static_cast<float>(i), y - static_cast<float>(j), z - static_cast<float>(k), 0.0f};
      ok = !(cell.frac[0] < 0.0f || cell.frac[1] < 0.0f || cell.frac[2] < 0.0f);
    }
    if (!ok) {
      LogLookUpError<kNodes>(in, x, y, z, interval);
      return false;
    }
  }
  cell.corner = lut + 3 * ((i * kNodes + j) * kNodes + k);
  cell.red_step = i < kLast ? 3 * kNodes * kNodes : 0;
  cell.green_step = j < kLast ? 3 * kNodes : 0;
  cell.top_blue = k == kLast;
  return true;
#endif
}

// The trilinear blend of the eight nodes around `cell`, written as three
// floats to `out`. Every step is lower * (1 - f) + upper * f: two rounded
// products and a rounded sum.
__attribute__((always_inline)) inline void Blend(const Cell& cell, float* out) {
  const float* p = cell.corner;
  const size_t di = cell.red_step;
  const size_t dj = cell.green_step;
  const V4 frac = cell.frac;
  const V4 weight0 = Splat(1.0f) - frac;
  const V4 wx0 = __builtin_shufflevector(weight0, weight0, 0, 0, 0, 0);
  const V4 wx1 = __builtin_shufflevector(frac, frac, 0, 0, 0, 0);
  const V4 wy0 = __builtin_shufflevector(weight0, weight0, 1, 1, 1, 1);
  const V4 wy1 = __builtin_shufflevector(frac, frac, 1, 1, 1, 1);
  const V4 wz0 = __builtin_shufflevector(weight0, weight0, 2, 2, 2, 2);
  const V4 wz1 = __builtin_shufflevector(frac, frac, 2, 2, 2, 2);
  const V4 a000 = Load4(p);
  const V4 a010 = Load4(p + dj);
  const V4 a100 = Load4(p + di);
  const V4 a110 = Load4(p + di + dj);
  V4 result;
  if (__builtin_expect(!cell.top_blue, 1)) {
    // Along green, then red, then blue.
    const V4 a001 = Load4(p + 3);
    const V4 a011 = Load4(p + dj + 3);
    const V4 a101 = Load4(p + di + 3);
    const V4 a111 = Load4(p + di + dj + 3);
    const V4 g00 = a000 * wy0 + a010 * wy1;
    const V4 g10 = a100 * wy0 + a110 * wy1;
    const V4 r0 = g00 * wx0 + g10 * wx1;
    const V4 g01 = a001 * wy0 + a011 * wy1;
    const V4 g11 = a101 * wy0 + a111 * wy1;
    const V4 r1 = g01 * wx0 + g11 * wx1;
    result = r0 * wz0 + r1 * wz1;
  } else {
    // Top blue node: along red, then green, then blue with itself.
    const V4 b0 = a000 * wx0 + a100 * wx1;
    const V4 b1 = a010 * wx0 + a110 * wx1;
    const V4 c0 = b0 * wy0 + b1 * wy1;
    result = c0 * wz0 + c0 * wz1;
  }
  Store3(out, result);
}

// Trilinear look-up of the input at `in` (four floats readable) in the LUT
// whose node values start at `lut` (a buffer with padding after the last
// node); see Locate and Blend.
template <size_t kNodes>
inline bool Trilinear(const float* lut, float interval, const float* in, float* out) {
  Cell cell;
  if (!Locate<kNodes>(lut, interval, in, cell)) return false;
  Blend(cell, out);
  return true;
}

// `count` consecutive nodes (at least 2, a plane or a run of whole rows) of a
// LUT-with-LUT composition. Node n + 1 is located while node n is blended,
// which keeps two independent chains in flight. Every input is loaded before
// the result of the node before it is stored, and a result is stored only
// over its own node, so `dst` may be `src`. At the first node that fails the
// run stops (earlier nodes are written).
template <size_t kNodes>
bool CombineNodes(const float* src, float* dst, size_t count, const float* lut, float interval) {
  Cell current;
  if (!Locate<kNodes>(lut, interval, src, current)) return false;
  for (size_t n = 0; n + 2 < count; ++n, src += 3, dst += 3) {
    Cell next;
    const bool next_ok = Locate<kNodes>(lut, interval, src + 3, next);
    Blend(current, dst);
    if (!next_ok) return false;
    current = next;
  }
  // The run's last node: its input is read as three floats, since the next
  // value belongs to the next run, which another thread may be writing.
  Cell last;
  const bool last_ok = Locate<kNodes, false>(lut, interval, src + 3, last);
  Blend(current, dst);
  if (!last_ok) return false;
  Blend(last, dst + 3);
  return true;
}

#if defined(LUMETRA_LUT3D_AVX2)
// Blend with AVX2: each 256-bit load takes a node and its upper blue
// neighbour (node k in the low, node k + 1 in the high half), so the green and
// red steps run on both at once and the blue step mixes the two halves. Every
// lane sees exactly Blend's operations in Blend's order, so the result is
// bit-identical; the top blue node (another order) is left to Blend.
__attribute__((target("avx2"), always_inline)) inline __m256 LoadBluePair(const float* p,
                                                                          __m256i order) {
  return _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), order);
}

__attribute__((target("avx2"), always_inline)) inline __m256 Mix(__m256 lower, __m256 w_lower,
                                                                 __m256 upper, __m256 w_upper) {
  return _mm256_add_ps(_mm256_mul_ps(lower, w_lower), _mm256_mul_ps(upper, w_upper));
}

// With kStoreFour the result is stored as four floats, the fourth landing on
// the next node's red value (which is written later, and whose input must
// already be read when `out` is the input).
template <bool kStoreFour>
__attribute__((target("avx2"), always_inline)) inline void BlendAvx2(const Cell& cell, float* out) {
  if (__builtin_expect(cell.top_blue, 0)) {
    Blend(cell, out);
    return;
  }
  const float* p = cell.corner;
  const size_t di = cell.red_step;
  const size_t dj = cell.green_step;
  // Eight floats from the corner: lanes 0..2 node k, 3..5 node k + 1.
  const __m256i order = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
  const __m128 frac = static_cast<__m128>(cell.frac);
  const __m128 weight0 = _mm_sub_ps(_mm_set1_ps(1.0f), frac);
  const __m256 wx0 = _mm256_broadcastss_ps(weight0);
  const __m256 wx1 = _mm256_broadcastss_ps(frac);
  const __m256 wy0 = _mm256_broadcastss_ps(_mm_shuffle_ps(weight0, weight0, 0x55));
  const __m256 wy1 = _mm256_broadcastss_ps(_mm_shuffle_ps(frac, frac, 0x55));
  const __m128 wz0 = _mm_shuffle_ps(weight0, weight0, 0xAA);
  const __m128 wz1 = _mm_shuffle_ps(frac, frac, 0xAA);
  const __m256 a00 = LoadBluePair(p, order);
  const __m256 a01 = LoadBluePair(p + dj, order);
  const __m256 a10 = LoadBluePair(p + di, order);
  const __m256 a11 = LoadBluePair(p + di + dj, order);
  // Along green (g00 | g01, g10 | g11), then red (r0 | r1), then blue.
  const __m256 g0 = Mix(a00, wy0, a01, wy1);
  const __m256 g1 = Mix(a10, wy0, a11, wy1);
  const __m256 r = Mix(g0, wx0, g1, wx1);
  const __m128 r0 = _mm256_castps256_ps128(r);
  const __m128 r1 = _mm256_extractf128_ps(r, 1);
  const __m128 result = _mm_add_ps(_mm_mul_ps(r0, wz0), _mm_mul_ps(r1, wz1));
  if (kStoreFour) {
    _mm_storeu_ps(out, result);
  } else {
    Store3(out, static_cast<V4>(result));
  }
}

// CombineNodes with BlendAvx2.
template <size_t kNodes>
__attribute__((target("avx2"))) bool CombineNodesAvx2(const float* src, float* dst, size_t count,
                                                      const float* lut, float interval) {
  Cell current;
  if (!Locate<kNodes>(lut, interval, src, current)) return false;
  for (size_t n = 0; n + 2 < count; ++n, src += 3, dst += 3) {
    Cell next;
    const bool next_ok = Locate<kNodes>(lut, interval, src + 3, next);
    // The next node's input is read and it will be written: four floats may
    // be stored.
    if (__builtin_expect(!next_ok, 0)) {
      BlendAvx2<false>(current, dst);
      return false;
    }
    BlendAvx2<true>(current, dst);
    current = next;
  }
  // The run's last node: its input is read as three floats, since the next
  // value belongs to the next run, which another thread may be writing.
  Cell last;
  if (!Locate<kNodes, false>(lut, interval, src + 3, last)) {
    BlendAvx2<false>(current, dst);
    return false;
  }
  BlendAvx2<true>(current, dst);
  BlendAvx2<false>(last, dst + 3);
  return true;
}

bool CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// The kernel every LUT-with-LUT composition uses; the best one available
// unless a test or benchmark chose another.
std::atomic<Lut3dKernel>& ChosenKernel() {
#if defined(LUMETRA_LUT3D_AVX2)
  static std::atomic<Lut3dKernel> kernel{CpuHasAvx2() ? Lut3dKernel::kAvx2
                                                      : Lut3dKernel::kBaseline};
#else
  static std::atomic<Lut3dKernel> kernel{Lut3dKernel::kBaseline};
#endif
  return kernel;
}

template <size_t kNodes>
bool CombineNodesWith(Lut3dKernel kernel, const float* src, float* dst, size_t count,
                      const float* lut, float interval) {
#if defined(LUMETRA_LUT3D_AVX2)
  if (kernel == Lut3dKernel::kAvx2) {
    return CombineNodesAvx2<kNodes>(src, dst, count, lut, interval);
  }
#else
  (void)kernel;
#endif
  return CombineNodes<kNodes>(src, dst, count, lut, interval);
}

}  // namespace

std::vector<Lut3dKernel> AvailableLut3dKernels() {
  std::vector<Lut3dKernel> kernels{Lut3dKernel::kBaseline};
#if defined(LUMETRA_LUT3D_AVX2)
  if (CpuHasAvx2()) kernels.push_back(Lut3dKernel::kAvx2);
#endif
  return kernels;
}

bool SetLut3dKernel(Lut3dKernel kernel) {
  const std::vector<Lut3dKernel> available = AvailableLut3dKernels();
  if (std::find(available.begin(), available.end(), kernel) == available.end()) return false;
  ChosenKernel().store(kernel, std::memory_order_relaxed);
  return true;
}

Lut3dKernel CurrentLut3dKernel() { return ChosenKernel().load(std::memory_order_relaxed); }

template <typename T, size_t kNodes>
int Lut3d<T, kNodes>::LookUp(const T in[3], T out[3]) const {
  const float values[4] = {in[0], in[1], in[2], 0.0f};
  return Trilinear<kNodes>(nodes_.get(), interval_, values, out) ? 0 : -22;
}

template <typename T, size_t kNodes>
int Lut3d<T, kNodes>::ConstructRedPlane(size_t plane, const Function& f) {
  if (!ValidPlane(plane, kPlaneCount, "ConstructRedPlane")) return -22;
  if (!f) {
    LOG(ERROR) << "lut3d ConstructRedPlane: empty function";
    return -22;
  }
  ConstructRows(plane * kNodes, kNodes, f);
  return 0;
}

template <typename T, size_t kNodes>
void Lut3d<T, kNodes>::ConstructRows(size_t first_row, size_t rows, const Function& f) {
  constexpr T kStep = static_cast<T>(0.0625);
  T* node = nodes_.get() + 3 * first_row * kNodes;
  for (size_t row = first_row; row < first_row + rows; ++row) {
    const T red_in = static_cast<T>(row / kNodes) * kStep;
    const T green_in = static_cast<T>(row % kNodes) * kStep;
    for (size_t b = 0; b < kNodes; ++b, node += 3) {
      const T blue_in = static_cast<T>(b) * kStep;
      node[0] = f(red_in);
      node[1] = f(green_in);
      node[2] = f(blue_in);
    }
  }
}

template <typename T, size_t kNodes>
int Lut3d<T, kNodes>::CombineRedPlane(size_t plane, const Lut3d& other, Lut3d& out) const {
  if (!ValidPlane(plane, kPlaneCount, "CombineRedPlane")) return -22;
  if (&out == &other) {
    LOG(ERROR) << "lut3d CombineRedPlane: output is the LUT looked up";
    return -22;
  }
  return CombineRows(plane * kNodes, kNodes, other, out);
}

template <typename T, size_t kNodes>
int Lut3d<T, kNodes>::CombineRows(size_t first_row, size_t rows, const Lut3d& other,
                                  Lut3d& out) const {
  const T* src = nodes_.get() + 3 * first_row * kNodes;
  T* dst = out.nodes_.get() + 3 * first_row * kNodes;
  const T* lut = other.nodes_.get();
  // Every input node is loaded before its result is stored, so `out` may be
  // this LUT.
  return CombineNodesWith<kNodes>(CurrentLut3dKernel(), src, dst, rows * kNodes, lut,
                                  other.interval_)
             ? 0
             : -22;
}

template <typename T, size_t kNodes>
int Lut3d<T, kNodes>::Combine(const Lut3d& other, Lut3d& out) const {
  if (&out == &other) {
    // `other` is read from every plane while planes of the output are
    // written: compute into a separate LUT that starts as the old output.
    Lut3d result(out);
    const int status = Combine(other, result);
    out = result;
    return status;
  }
  return Lut3dThreadPool::RunRows([this, &other, &out](size_t first_row, size_t rows) {
    return CombineRows(first_row, rows, other, out);
  });
}

template <typename T, size_t kNodes>
int Lut3d<T, kNodes>::CombineRedPlaneOpt(size_t plane, const Matrix& m, Lut3d& out) const {
  if (!ValidPlane(plane, kPlaneCount, "CombineRedPlaneOpt")) return -22;
  CombineRowsOpt(plane * kNodes, kNodes, m, out);
  return 0;
}

template <typename T, size_t kNodes>
void Lut3d<T, kNodes>::CombineRowsOpt(size_t first_row, size_t rows, const Matrix& m,
                                      Lut3d& out) const {
  // Column c of the matrix, rows 0..2, as one vector: the weights of input
  // channel c in the three outputs.
  const V4 red = {m[0], m[1], m[2], 0.0f};
  const V4 green = {m[4], m[5], m[6], 0.0f};
  const V4 blue = {m[8], m[9], m[10], 0.0f};
  const V4 offset = {m[12], m[13], m[14], 0.0f};
  const V4 one = Splat(1.0f);
  const V4 zero = Splat(0.0f);
  const T* src = nodes_.get() + 3 * first_row * kNodes;
  T* dst = out.nodes_.get() + 3 * first_row * kNodes;
  const size_t count = rows * kNodes;
  const auto apply = [&](V4 in) {
    V4 v = offset + red * __builtin_shufflevector(in, in, 0, 0, 0, 0);
    v = v + green * __builtin_shufflevector(in, in, 1, 1, 1, 1);
    v = v + blue * __builtin_shufflevector(in, in, 2, 2, 2, 2);
    // Minimum with 1, then maximum with 0; a NaN stays NaN.
#if defined(__SSE2__)
    // minps(a, b) is a < b ? a : b and maxps(a, b) is a > b ? a : b.
    return static_cast<V4>(_mm_max_ps(
        static_cast<__m128>(zero), _mm_min_ps(static_cast<__m128>(one), static_cast<__m128>(v))));
#else
    v = one < v ? one : v;
    return v < zero ? zero : v;
#endif
  };
  // Node n + 1 is loaded before node n is stored, so all four lanes of node
  // n can be stored: the fourth lands on node n + 1's red value, which is
  // rewritten next. This also holds when `out` is this LUT. The run's last
  // node is stored as three values, leaving the next run alone.
  // Likewise the last node is loaded as three values.
  V4 next = Load4(src);
  for (size_t n = 0; n + 2 < count; ++n, src += 3, dst += 3) {
    const V4 in = next;
    next = Load4(src + 3);
    const V4 v = apply(in);
    std::memcpy(dst, &v, sizeof(v));
  }
  const V4 last = Load3(src + 3);
  const V4 v = apply(next);
  std::memcpy(dst, &v, sizeof(v));
  Store3(dst + 3, apply(last));
}

template <typename T, size_t kNodes>
void Lut3d<T, kNodes>::Combine(Matrix matrix, Lut3d& out) const {
  // A few microseconds of work: worth the pool only while a worker is awake.
  Lut3dThreadPool::RunRows(
      [this, &matrix, &out](size_t first_row, size_t rows) {
        CombineRowsOpt(first_row, rows, matrix, out);
        return 0;
      },
      Lut3dThreadPool::Pool(), /*small=*/true);
}

template <typename T, size_t kNodes>
int Lut3d<T, kNodes>::CombineRedPlane(size_t plane, const Function& f, Lut3d& out) const {
  if (!ValidPlane(plane, kPlaneCount, "CombineRedPlane")) return -22;
  if (!f) {
    LOG(ERROR) << "lut3d CombineRedPlane: empty function";
    return -22;
  }
  CombineRows(plane * kNodes, kNodes, f, out);
  return 0;
}

template <typename T, size_t kNodes>
void Lut3d<T, kNodes>::CombineRows(size_t first_row, size_t rows, const Function& f,
                                   Lut3d& out) const {
  const T* src = nodes_.get() + 3 * first_row * kNodes;
  T* dst = out.nodes_.get() + 3 * first_row * kNodes;
  for (size_t n = 0; n < rows * kNodes; ++n, src += 3, dst += 3) {
    const T r = src[0];
    const T g = src[1];
    const T b = src[2];
    dst[0] = f(r);
    dst[1] = f(g);
    dst[2] = f(b);
  }
}

template <typename T, size_t kNodes>
void Lut3d<T, kNodes>::Combine(Function f, Lut3d& out) const {
  if (!f) {
    LOG(ERROR) << "lut3d Combine: empty function, output left unchanged";
    return;
  }
  Lut3dThreadPool::RunRows([this, &f, &out](size_t first_row, size_t rows) {
    CombineRows(first_row, rows, f, out);
    return 0;
  });
}

template <typename T, size_t kNodes>
void Lut3d<T, kNodes>::CombinePower(T exponent, Lut3d& out) const {
  Lut3dThreadPool::RunRows([this, exponent, &out](size_t first_row, size_t rows) {
    const T* src = nodes_.get() + 3 * first_row * kNodes;
    T* dst = out.nodes_.get() + 3 * first_row * kNodes;
    for (size_t i = 0; i < 3 * rows * kNodes; ++i) dst[i] = powf(src[i], exponent);
    return 0;
  });
}

template class Lut3d<float, 17>;

}  // namespace lumetra::colormath
