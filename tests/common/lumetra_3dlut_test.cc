#include "common/lumetra_3dlut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/lumetra_3dlut_threadpool.h"
#include "support/log_capture.h"

namespace lumetra::colormath {
namespace {

using Lut = Lut3d<float, 17>;
using android::base::ERROR;

constexpr size_t kNodes = Lut::kNodeCount;

// Holds the 3D LUT pool while alive, so that jobs compute on this thread.
class PoolHeld {
 public:
  PoolHeld() { EXPECT_TRUE(Lut3dThreadPool::TryAcquire(Lut3dThreadPool::Pool())); }
  ~PoolHeld() { Lut3dThreadPool::Join(Lut3dThreadPool::Pool()); }
};

float* Node(Lut& lut, size_t r, size_t g, size_t b) {
  return lut.Data() + 3 * (r * 289 + g * 17 + b);
}

// A LUT with random values in [lo, hi).
std::unique_ptr<Lut> RandomLut(uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  auto lut = std::make_unique<Lut>();
  for (size_t i = 0; i < Lut::kValueCount; ++i) lut->Data()[i] = dist(rng);
  return lut;
}

void FillAll(Lut& lut, float value) {
  for (size_t i = 0; i < Lut::kValueCount; ++i) lut.Data()[i] = value;
}

bool SameBits(const Lut& a, const Lut& b) {
  return std::memcmp(a.Data(), b.Data(), Lut::kValueCount * sizeof(float)) == 0;
}

// The look-up written out step by step as the library documents it: modff
// split, neighbours clamped to 16, green/red/blue blend order below the top
// blue node and red/green/blue with the blue step blending the value with
// itself on it. Inputs must be on the grid.
void ReferenceLookUp(const Lut& lut, const float in[3], float out[3]) {
  float ip[3];
  float f[3];
  unsigned idx[3];
  for (int c = 0; c < 3; ++c) {
    f[c] = std::modf(in[c] * 16.0f, &ip[c]);
    idx[c] = static_cast<unsigned>(ip[c]);
  }
  const unsigned i = idx[0], j = idx[1], k = idx[2];
  const unsigned i1 = std::min(i + 1, 16u), j1 = std::min(j + 1, 16u), k1 = std::min(k + 1, 16u);
  auto at = [&](unsigned r, unsigned g, unsigned b, int c) {
    return lut.Data()[3 * (r * 289 + g * 17 + b) + c];
  };
  auto blend = [](float lower, float upper, float t) {
    const float a = lower * (1.0f - t);
    const float b = upper * t;
    return a + b;
  };
  for (int c = 0; c < 3; ++c) {
    if (k < 16) {
      const float r0 = blend(blend(at(i, j, k, c), at(i, j1, k, c), f[1]),
                             blend(at(i1, j, k, c), at(i1, j1, k, c), f[1]), f[0]);
      const float r1 = blend(blend(at(i, j, k1, c), at(i, j1, k1, c), f[1]),
                             blend(at(i1, j, k1, c), at(i1, j1, k1, c), f[1]), f[0]);
      out[c] = blend(r0, r1, f[2]);
    } else {
      const float c0 = blend(blend(at(i, j, k, c), at(i1, j, k, c), f[0]),
                             blend(at(i, j1, k, c), at(i1, j1, k, c), f[0]), f[1]);
      out[c] = blend(c0, c0, f[2]);
    }
  }
}

TEST(Lut3dTest, DefaultIsZeroWithSixteenthInterval) {
  Lut lut;
  EXPECT_EQ(lut.Interval(), 0.0625f);
  for (size_t i = 0; i < Lut::kValueCount; ++i) ASSERT_EQ(lut.Data()[i], 0.0f);
  // The nodes live on the heap.
  EXPECT_LT(sizeof(Lut), 64u);
}

TEST(Lut3dTest, CopiesAreDeep) {
  auto a = RandomLut(1);
  Lut b(*a);
  EXPECT_TRUE(b == *a);
  b.Data()[5] = 2.0f;
  EXPECT_FALSE(b == *a);
  b = *a;
  EXPECT_TRUE(b == *a);
}

TEST(Lut3dTest, FunctionConstructionCallsRedGreenBlue) {
  PoolHeld held;  // serial, so the calls can be recorded in order
  std::vector<float> calls;
  Lut lut([&calls](float x) {
    calls.push_back(x);
    return x * 2.0f;
  });
  ASSERT_EQ(calls.size(), 3 * kNodes);
  // Node (0, 0, 1), then node (0, 1, 0): red, green, blue inputs.
  EXPECT_EQ(calls[3], 0.0f);
  EXPECT_EQ(calls[4], 0.0f);
  EXPECT_EQ(calls[5], 0.0625f);
  EXPECT_EQ(calls[3 * 17 + 1], 0.0625f);
  for (size_t r = 0; r < 17; ++r) {
    for (size_t g = 0; g < 17; ++g) {
      for (size_t b = 0; b < 17; ++b) {
        const float* n = Node(lut, r, g, b);
        ASSERT_EQ(n[0], 2.0f * (r * 0.0625f));
        ASSERT_EQ(n[1], 2.0f * (g * 0.0625f));
        ASSERT_EQ(n[2], 2.0f * (b * 0.0625f));
      }
    }
  }
}

TEST(Lut3dTest, IdentityCompositionGivesInputBack) {
  const Lut identity([](float x) { return x; });
  auto input = RandomLut(2);
  // Corner cases: exactly 1.0 and 0.
  Node(*input, 3, 4, 5)[0] = 1.0f;
  Node(*input, 3, 4, 5)[1] = 1.0f;
  Node(*input, 3, 4, 5)[2] = 1.0f;
  Node(*input, 3, 4, 6)[0] = 0.0f;
  Lut out;
  ASSERT_EQ(input->Combine(identity, out), 0);
  for (size_t i = 0; i < Lut::kValueCount; ++i) {
    ASSERT_NEAR(out.Data()[i], input->Data()[i], 2e-7f) << i;
  }
  EXPECT_EQ(Node(out, 3, 4, 5)[0], 1.0f);
  EXPECT_EQ(Node(out, 3, 4, 5)[1], 1.0f);
  EXPECT_EQ(Node(out, 3, 4, 5)[2], 1.0f);
  EXPECT_EQ(Node(out, 3, 4, 6)[0], 0.0f);
}

TEST(Lut3dTest, ExactlyReproducedLuts) {
  // Inputs on the 1/32 lattice have fractions 0 or 1/2, for which LUTs that
  // are linear in their inputs (channel swap, per-channel power-of-two
  // scale) give the exact expected value.
  Lut input;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> step(0, 32);
  for (size_t i = 0; i < Lut::kValueCount; ++i) input.Data()[i] = step(rng) / 32.0f;

  Lut swap;
  Lut scale;
  for (size_t r = 0; r < 17; ++r) {
    for (size_t g = 0; g < 17; ++g) {
      for (size_t b = 0; b < 17; ++b) {
        float* s = Node(swap, r, g, b);
        s[0] = g / 16.0f, s[1] = b / 16.0f, s[2] = r / 16.0f;
        float* c = Node(scale, r, g, b);
        c[0] = 0.5f * (r / 16.0f), c[1] = 0.25f * (g / 16.0f), c[2] = b / 16.0f;
      }
    }
  }
  Lut swapped;
  Lut scaled;
  ASSERT_EQ(input.Combine(swap, swapped), 0);
  ASSERT_EQ(input.Combine(scale, scaled), 0);
  for (size_t n = 0; n < kNodes; ++n) {
    const float* in = input.Data() + 3 * n;
    const float* s = swapped.Data() + 3 * n;
    const float* c = scaled.Data() + 3 * n;
    ASSERT_EQ(s[0], in[1]) << n;
    ASSERT_EQ(s[1], in[2]) << n;
    ASSERT_EQ(s[2], in[0]) << n;
    ASSERT_EQ(c[0], 0.5f * in[0]) << n;
    ASSERT_EQ(c[1], 0.25f * in[1]) << n;
    ASSERT_EQ(c[2], in[2]) << n;
  }
}

TEST(Lut3dTest, CompositionMatchesStepByStepLookUpBitForBit) {
  auto other = RandomLut(4, -0.5f, 1.5f);
  // Inputs over the whole grid, including values above 1 (top nodes) and a
  // share of exact 1.0 blue inputs (the top blue node order).
  auto input = RandomLut(5, 0.0f, 1.06f);
  for (size_t n = 0; n < kNodes; n += 7) input->Data()[3 * n + 2] = 1.0f;
  for (size_t n = 3; n < kNodes; n += 11) input->Data()[3 * n] = 1.0f;
  Lut out;
  ASSERT_EQ(input->Combine(*other, out), 0);
  size_t top_blue = 0;
  for (size_t n = 0; n < kNodes; ++n) {
    float expected[3];
    ReferenceLookUp(*other, input->Data() + 3 * n, expected);
    if (input->Data()[3 * n + 2] * 16.0f >= 16.0f) ++top_blue;
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(std::memcmp(&expected[c], out.Data() + 3 * n + c, sizeof(float)), 0)
          << "node " << n << " channel " << c << ": " << expected[c] << " vs "
          << out.Data()[3 * n + c];
    }
  }
  EXPECT_GT(top_blue, 700u);
}

// Restores the kernel chosen for the process when it goes.
class KernelChoice {
 public:
  KernelChoice() : saved_(CurrentLut3dKernel()) {}
  ~KernelChoice() { SetLut3dKernel(saved_); }

 private:
  Lut3dKernel saved_;
};

// Every kernel this machine runs gives the reference's bits on every node:
// inside the grid, on the top nodes of each axis (values of 1.0 and up to
// 17/16), at -0.0, composed in place, and when a node fails (the same lines,
// the same nodes written before it).
TEST(Lut3dTest, EveryKernelMatchesTheReferenceBitForBit) {
  const KernelChoice restore;
  auto other = RandomLut(21, -0.5f, 1.5f);
  auto input = RandomLut(22, 0.0f, 1.06f);
  for (size_t n = 0; n < kNodes; n += 5) input->Data()[3 * n + 2] = 1.0f;
  for (size_t n = 1; n < kNodes; n += 9) input->Data()[3 * n + 1] = 1.0f;
  for (size_t n = 2; n < kNodes; n += 13) input->Data()[3 * n] = -0.0f;
  for (size_t n = 3; n < kNodes; n += 17) input->Data()[3 * n + 2] = 1.0624999f;
  auto failing = RandomLut(23);
  Node(*failing, 7, 16, 15)[2] = -0.01f;

  const std::vector<Lut3dKernel> kernels = AvailableLut3dKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front(), Lut3dKernel::kBaseline);
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_EQ(kernels.back(), Lut3dKernel::kAvx2);
  }
#else
  EXPECT_EQ(kernels.size(), 1u);
#endif
  Lut baseline_failed;
  std::vector<std::string> baseline_lines;
  for (Lut3dKernel kernel : kernels) {
    SCOPED_TRACE(static_cast<int>(kernel));
    ASSERT_TRUE(SetLut3dKernel(kernel));
    EXPECT_EQ(CurrentLut3dKernel(), kernel);
    Lut out;
    ASSERT_EQ(input->Combine(*other, out), 0);
    Lut in_place(*input);
    ASSERT_EQ(in_place.Combine(*other, in_place), 0);
    EXPECT_TRUE(SameBits(in_place, out));
    for (size_t n = 0; n < kNodes; ++n) {
      float expected[3];
      ReferenceLookUp(*other, input->Data() + 3 * n, expected);
      ASSERT_EQ(std::memcmp(expected, out.Data() + 3 * n, sizeof(expected)), 0) << "node " << n;
    }

    Lut failed;
    FillAll(failed, -7.0f);
    test::LogCapture logs;
    {
      PoolHeld held;
      EXPECT_EQ(failing->Combine(*other, failed), -22);
    }
    if (kernel == Lut3dKernel::kBaseline) {
      baseline_failed = failed;
      baseline_lines = logs.Messages(ERROR);
      EXPECT_EQ(baseline_lines.size(), 2u);
      EXPECT_EQ(Node(failed, 7, 16, 15)[0], -7.0f);
      EXPECT_NE(Node(failed, 7, 16, 14)[0], -7.0f);
    } else {
      EXPECT_TRUE(SameBits(failed, baseline_failed));
      EXPECT_EQ(logs.Messages(ERROR), baseline_lines);
    }
  }
}

TEST(Lut3dTest, PoolAndSerialAreBitIdentical) {
  auto a = RandomLut(6);
  auto b = RandomLut(7, -1.0f, 2.0f);
  const std::array<float, 16> matrix = {0.9f, 0.05f, 0.1f, 0, 0.2f,  0.8f,   0.05f, 0,
                                        0.1f, 0.1f,  1.2f, 0, 0.01f, -0.02f, 0.03f, 1};
  const auto f = [](float x) { return std::pow(x, 1 / 2.2f); };
  Lut pool_lut, pool_matrix, pool_function;
  ASSERT_EQ(a->Combine(*b, pool_lut), 0);
  a->Combine(matrix, pool_matrix);
  a->Combine(f, pool_function);
  const Lut pool_constructed(f);

  PoolHeld held;
  Lut serial_lut, serial_matrix, serial_function;
  ASSERT_EQ(a->Combine(*b, serial_lut), 0);
  a->Combine(matrix, serial_matrix);
  a->Combine(f, serial_function);
  const Lut serial_constructed(f);
  EXPECT_TRUE(SameBits(pool_lut, serial_lut));
  EXPECT_TRUE(SameBits(pool_matrix, serial_matrix));
  EXPECT_TRUE(SameBits(pool_function, serial_function));
  EXPECT_TRUE(SameBits(pool_constructed, serial_constructed));
}

struct LookUpCase {
  const char* name;
  float value;  // the red input; green and blue are 0.5
  bool ok;
  const char* first_error;  // the first ERROR line when refused
  float blue = 0.5f;
};

TEST(Lut3dTest, LookUpInputs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const LookUpCase cases[] = {
      {"zero", 0.0f, true, nullptr},
      {"negative zero", -0.0f, true, nullptr},
      {"one", 1.0f, true, nullptr},
      {"above one, top nodes", 1.03f, true, nullptr},
      {"17/16", 1.0625f, false, "cgc lookup wrong pos (17,8,8)"},
      {"small negative", -0.01f, false, "cgc lookup wrong offset (-0.16,0,0) interval 0.0625"},
      {"minus one", -1.0f, false, "cgc lookup wrong pos (-16,8,8)"},
      {"minus one sixteenth", -0.0625f, false, "cgc lookup wrong pos (-1,8,8)"},
      {"NaN", nan, false, "cgc lookup wrong pos (nan,8,8)"},
      {"infinity", inf, false, "cgc lookup wrong pos (inf,8,8)"},
      {"huge", 1e30f, false, "cgc lookup wrong pos (1.6e+31,8,8)"},
      // Integer parts beyond the grid are named as unsigned numbers.
      {"five", 5.0f, false, "cgc lookup wrong pos (80,8,8)"},
      {"large", 77160.0f, false, "cgc lookup wrong pos (1234560,8,8)"},
      // A negative input with a fraction has index 0 and fails on its
      // fraction, also below -1/16.
      {"minus a tenth", -0.1f, false, "cgc lookup wrong offset (-0.6,0,0) interval 0.0625"},
      {"minus a tenth, blue beyond the grid", -0.1f, false, "cgc lookup wrong pos (0,8,32)", 2.0f},
  };
  const Lut identity([](float x) { return x; });
  for (const LookUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    const float in[3] = {c.value, 0.5f, c.blue};
    float out[3] = {-5.0f, -5.0f, -5.0f};
    const int status = identity.LookUp(in, out);
    if (c.ok) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(out[0], std::min(1.0f, std::fabs(c.value)));
      EXPECT_EQ(out[1], 0.5f);
      EXPECT_TRUE(logs.Lines().empty());
    } else {
      EXPECT_EQ(status, -22);
      EXPECT_EQ(out[0], -5.0f);
      const std::vector<std::string> errors = logs.Messages(ERROR);
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_EQ(errors[0], c.first_error);
      EXPECT_EQ(errors[1].rfind("lut3d lookup error: in(", 0), 0u) << errors[1];
    }
  }
  // The second line names the input as given, red, green, blue. Red and
  // blue on the top node are inside the grid: only green's offset is wrong.
  const struct {
    float in[3];
    const char* input_line;
  } negative_green[] = {
      {{0.25f, -0.01f, 0.5f}, "lut3d lookup error: in(0.25,-0.01,0.5)"},
      {{1.0f, -0.01f, 1.0f}, "lut3d lookup error: in(1,-0.01,1)"},
  };
  for (const auto& c : negative_green) {
    SCOPED_TRACE(c.input_line);
    test::LogCapture logs;
    float out[3];
    EXPECT_EQ(identity.LookUp(c.in, out), -22);
    EXPECT_EQ(logs.Messages(ERROR),
              (std::vector<std::string>{"cgc lookup wrong offset (0,-0.16,0) interval 0.0625",
                                        c.input_line}));
  }
}

TEST(Lut3dTest, FailingPlaneStopsAtFirstBadNodeSerial) {
  auto input = RandomLut(8);
  Node(*input, 5, 3, 2)[1] = 1.0625f;
  const Lut identity([](float x) { return x; });
  Lut out;
  FillAll(out, -7.0f);
  test::LogCapture logs;
  {
    PoolHeld held;
    EXPECT_EQ(input->Combine(identity, out), -22);
  }
  EXPECT_TRUE(logs.Contains(
      ERROR, "cgc lookup wrong pos (" +
                 std::to_string(static_cast<unsigned>(Node(*input, 5, 3, 2)[0] * 16)) + ",17," +
                 std::to_string(static_cast<unsigned>(Node(*input, 5, 3, 2)[2] * 16)) + ")"));
  // Planes 0..4 and plane 5 up to the bad node are written; the rest is not.
  const size_t bad = 5 * 289 + 3 * 17 + 2;
  for (size_t n = 0; n < kNodes; ++n) {
    if (n < bad) {
      ASSERT_NE(out.Data()[3 * n], -7.0f) << n;
    } else {
      ASSERT_EQ(out.Data()[3 * n], -7.0f) << n;
    }
  }
}

TEST(Lut3dTest, FailingPlaneOnPoolReportsFailure) {
  auto input = RandomLut(9);
  Node(*input, 9, 16, 16)[0] = -0.01f;
  const Lut identity([](float x) { return x; });
  Lut out;
  FillAll(out, -7.0f);
  EXPECT_EQ(input->Combine(identity, out), -22);
  // The failing node is the last of its plane: nothing after it in plane 9
  // is written, and the node itself keeps its old value.
  EXPECT_EQ(Node(out, 9, 16, 16)[0], -7.0f);
  EXPECT_NE(Node(out, 9, 16, 15)[0], -7.0f);
}

TEST(Lut3dTest, PlaneIndexBeyondLastIsRefused) {
  auto input = RandomLut(10);
  const Lut identity([](float x) { return x; });
  const std::array<float, 16> matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const auto f = [](float x) { return x; };
  Lut out;
  FillAll(out, -7.0f);
  const Lut before(out);
  test::LogCapture logs;
  for (size_t plane : {size_t{17}, size_t{100}}) {
    EXPECT_EQ(input->CombineRedPlane(plane, identity, out), -22);
    EXPECT_EQ(input->CombineRedPlaneOpt(plane, matrix, out), -22);
    EXPECT_EQ(input->CombineRedPlane(plane, f, out), -22);
    EXPECT_EQ(out.ConstructRedPlane(plane, f), -22);
  }
  EXPECT_TRUE(out == before);
  EXPECT_TRUE(logs.ContainsSubstr(ERROR, "invalid red plane 17"));
  // Plane 16 is the last valid one.
  EXPECT_EQ(input->CombineRedPlane(16, identity, out), 0);
}

TEST(Lut3dTest, OutputMayAliasEitherInput) {
  auto a = RandomLut(11);
  auto b = RandomLut(12);
  Lut expected;
  ASSERT_EQ(a->Combine(*b, expected), 0);
  Lut in_place(*a);
  ASSERT_EQ(in_place.Combine(*b, in_place), 0);
  EXPECT_TRUE(SameBits(in_place, expected));
  Lut other_out(*b);
  ASSERT_EQ(a->Combine(other_out, other_out), 0);
  EXPECT_TRUE(SameBits(other_out, expected));

  const std::array<float, 16> matrix = {0.5f, 0.2f, 0.1f, 0, 0.3f, 0.6f, 0.1f, 0,
                                        0.2f, 0.2f, 0.8f, 0, 0.1f, 0.0f, 0.0f, 1};
  Lut matrix_expected;
  a->Combine(matrix, matrix_expected);
  Lut matrix_in_place(*a);
  matrix_in_place.Combine(matrix, matrix_in_place);
  EXPECT_TRUE(SameBits(matrix_in_place, matrix_expected));
}

TEST(Lut3dTest, MatrixCompositionClampsAndSumsFromTheLeft) {
  Lut input;
  Node(input, 0, 0, 1)[0] = 0.85f;  // times 2 -> 1.7 -> 1
  Node(input, 0, 0, 2)[0] = -0.1f;  // times 2 -> -0.2 -> 0
  Node(input, 0, 0, 3)[0] = std::numeric_limits<float>::quiet_NaN();
  Node(input, 0, 0, 4)[1] = 0.25f;
  std::array<float, 16> doubling{};
  doubling[0] = 2.0f, doubling[5] = 1.0f, doubling[10] = 1.0f, doubling[15] = 1.0f;
  Lut out;
  input.Combine(doubling, out);
  EXPECT_EQ(Node(out, 0, 0, 1)[0], 1.0f);
  EXPECT_EQ(Node(out, 0, 0, 2)[0], 0.0f);
  EXPECT_TRUE(std::isnan(Node(out, 0, 0, 3)[0]));
  EXPECT_EQ(Node(out, 0, 0, 4)[1], 0.25f);

  // Identity with zero offsets: the input clamped to [0, 1].
  auto wide = RandomLut(13, -0.5f, 1.5f);
  const std::array<float, 16> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  wide->Combine(identity, out);
  for (size_t i = 0; i < Lut::kValueCount; ++i) {
    ASSERT_EQ(out.Data()[i], std::max(0.0f, std::min(1.0f, wide->Data()[i])));
  }

  // A general matrix, bit for bit: offset + red term, then green, then blue.
  const std::array<float, 16> m = {0.8225f, 0.0332f, 0.0171f, 0.3f,  0.1774f, 0.9669f,
                                   0.0724f, 0.1f,    0.0f,    0.01f, 0.9108f, 0.2f,
                                   0.013f,  -0.01f,  0.002f,  1.0f};
  auto a = RandomLut(14);
  a->Combine(m, out);
  for (size_t n = 0; n < kNodes; ++n) {
    const float* v = a->Data() + 3 * n;
    for (int c = 0; c < 3; ++c) {
      float sum = m[12 + c] + m[c] * v[0];
      sum = sum + m[4 + c] * v[1];
      sum = sum + m[8 + c] * v[2];
      const float expected = std::max(std::min(sum, 1.0f), 0.0f);
      ASSERT_EQ(out.Data()[3 * n + c], expected) << n;
    }
  }
}

TEST(Lut3dTest, FunctionCompositionUndoesDegamma) {
  const Lut degamma([](float x) { return powf(x, 2.2); });
  Lut out;
  degamma.Combine([](float x) { return powf(x, 1 / 2.2); }, out);
  for (size_t r = 0; r < 17; ++r) {
    for (size_t g = 0; g < 17; ++g) {
      for (size_t b = 0; b < 17; ++b) {
        const float* n = Node(out, r, g, b);
        ASSERT_NEAR(n[0], r / 16.0f, 1e-6f);
        ASSERT_NEAR(n[1], g / 16.0f, 1e-6f);
        ASSERT_NEAR(n[2], b / 16.0f, 1e-6f);
      }
    }
  }
}

// The power composition gives the bits of composing with the function
// powf(x, exponent), on the pool and on one thread, NaN and values outside
// [0, 1] included.
TEST(Lut3dTest, PowerCompositionIsThePowfFunction) {
  auto input = RandomLut(31, -0.2f, 1.3f);
  input->Data()[5] = std::numeric_limits<float>::quiet_NaN();
  input->Data()[6] = -0.0f;
  input->Data()[7] = 0.0f;
  input->Data()[8] = 1.0f;
  for (float exponent : {static_cast<float>(1.0 / 2.2), 2.2f}) {
    Lut expected;
    input->Combine([exponent](float x) { return powf(x, exponent); }, expected);
    Lut on_pool;
    input->CombinePower(exponent, on_pool);
    EXPECT_TRUE(SameBits(on_pool, expected));
    PoolHeld held;
    Lut serial;
    input->CombinePower(exponent, serial);
    EXPECT_TRUE(SameBits(serial, expected));
  }
}

TEST(Lut3dTest, EmptyFunctionIsRefused) {
  test::LogCapture logs;
  const Lut lut{Lut::Function()};
  for (size_t i = 0; i < Lut::kValueCount; ++i) ASSERT_EQ(lut.Data()[i], 0.0f);
  auto input = RandomLut(15);
  Lut out;
  FillAll(out, -7.0f);
  input->Combine(Lut::Function(), out);
  EXPECT_EQ(out.Data()[0], -7.0f);
  EXPECT_GE(logs.Count(ERROR), 2u);
}

}  // namespace
}  // namespace lumetra::colormath
