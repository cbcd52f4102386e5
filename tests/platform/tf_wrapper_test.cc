#include "platform/tf_wrapper.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/peak_resident.h"
#include "support/temp_dir.h"
#include "support/xcal_fixture.h"

namespace {

using lumetra::test::XcalModelFault;
using lumetra::test::XcalModelSpec;

class TfWrapperTest : public ::testing::Test {
 protected:
  std::string Write(const XcalModelSpec& spec, const std::string& name = "m.tflite") {
    const std::string path = dir_.path() + "/" + name;
    lumetra::test::WriteWholeFile(path, lumetra::test::BuildXcalModel(spec));
    return path;
  }
  lumetra::test::TempDir dir_;
};

TEST_F(TfWrapperTest, RunsAModelAndReportsItsTensorsFromTheFile) {
  XcalModelSpec spec = lumetra::test::RegammaModelSpec();
  spec.table_floats = 5;
  spec.weights = {0.1f, 0.2f, 0.3f, 0.4f};
  spec.bias = -0.5f;
  spec.rgbw_weight = 0.01f;
  spec.neighbour_input_first = true;
  corvo::display::TfWrapper w;
  TfWrapperHandle* h = w.Handle();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(TfWrapperInit(h, Write(spec).c_str()), 0);
  ASSERT_EQ(TfWrapperGetInputTensorCount(h), 2);
  ASSERT_EQ(TfWrapperGetOutputTensorCount(h), 1);
  int32_t in[2] = {-1, -1}, out[1] = {-1};
  ASSERT_EQ(TfWrapperGetInputTensorIndices(h, in, 2), 0);
  ASSERT_EQ(TfWrapperGetOutputTensorIndices(h, out, 1), 0);
  // The model file lists the neighbour input (tensor 0) first.
  EXPECT_EQ(in[0], 0);
  EXPECT_EQ(in[1], 1);
  EXPECT_EQ(TfWrapperGetTensorSize(h, in[0]), 4u * 5 * 4);
  EXPECT_EQ(TfWrapperGetTensorSize(h, in[1]), 60u * 4);
  EXPECT_EQ(TfWrapperGetTensorSize(h, out[0]), 5u * 4);
  EXPECT_EQ(TfWrapperGetTensorSize(h, 2), 0u);  // an inner tensor
  EXPECT_EQ(TfWrapperGetInputTensorData(h, out[0]), nullptr);

  float* nb = TfWrapperGetInputTensorData(h, in[0]);
  float* rgbw = TfWrapperGetInputTensorData(h, in[1]);
  ASSERT_NE(nb, nullptr);
  ASSERT_NE(rgbw, nullptr);
  for (int e = 0; e < 4; ++e)
    for (int i = 0; i < 5; ++i) nb[e * 5 + i] = static_cast<float>(e + i);
  for (int i = 0; i < 60; ++i) rgbw[i] = 1.0f;
  ASSERT_EQ(TfWrapperRun(h), 0);
  const float* o = TfWrapperGetOutputTensorData(h, out[0]);
  ASSERT_NE(o, nullptr);
  for (int i = 0; i < 5; ++i) {
    // relu(sum w_e (e + i) - 0.5) + relu(0.01 * 60)
    float mix = 0.1f * i + 0.2f * (1 + i) + 0.3f * (2 + i) + 0.4f * (3 + i) - 0.5f;
    EXPECT_NEAR(o[i], std::max(mix, 0.0f) + 0.6f, 1e-5) << i;
  }
}

// The models loaded at one time run in one runtime, each with its own
// tensors; a model replaced by another or destroyed leaves it, and the
// runtime goes with the last model.
TEST_F(TfWrapperTest, ModelsLoadedTogetherShareOneRuntime) {
  const size_t before = corvo::display::InferenceRuntimesCreated();
  std::vector<std::unique_ptr<corvo::display::TfWrapper>> wrappers;
  for (int m = 0; m < 3; ++m) {
    XcalModelSpec spec = lumetra::test::RegammaModelSpec();
    spec.table_floats = 3;
    spec.weights = {static_cast<float>(m + 1), 0, 0, 0};
    spec.bias = 0;
    spec.rgbw_weight = 0;
    wrappers.push_back(std::make_unique<corvo::display::TfWrapper>());
    ASSERT_EQ(TfWrapperInit(wrappers.back()->Handle(),
                            Write(spec, "m" + std::to_string(m) + ".tflite").c_str()),
              0);
  }
  // Loading one handle again replaces its model in the same runtime.
  XcalModelSpec again = lumetra::test::RegammaModelSpec();
  again.table_floats = 3;
  again.weights = {4, 0, 0, 0};
  again.bias = 0;
  again.rgbw_weight = 0;
  ASSERT_EQ(TfWrapperInit(wrappers[2]->Handle(), Write(again, "again.tflite").c_str()), 0);
  EXPECT_EQ(corvo::display::InferenceRuntimesCreated(), before + 1);
  for (int m = 0; m < 3; ++m) {
    TfWrapperHandle* h = wrappers[m]->Handle();
    int32_t in[2] = {-1, -1}, out[1] = {-1};
    ASSERT_EQ(TfWrapperGetInputTensorIndices(h, in, 2), 0);
    ASSERT_EQ(TfWrapperGetOutputTensorIndices(h, out, 1), 0);
    const int nb = TfWrapperGetTensorSize(h, in[0]) == 60 * 4 ? in[1] : in[0];
    float* values = TfWrapperGetInputTensorData(h, nb);
    for (int i = 0; i < 12; ++i) values[i] = 1.0f + static_cast<float>(i % 3);
  }
  for (int m = 2; m >= 0; --m) {
    TfWrapperHandle* h = wrappers[m]->Handle();
    ASSERT_EQ(TfWrapperRun(h), 0);
    int32_t out[1] = {-1};
    ASSERT_EQ(TfWrapperGetOutputTensorIndices(h, out, 1), 0);
    const float* o = TfWrapperGetOutputTensorData(h, out[0]);
    const float weight = m == 2 ? 4.0f : static_cast<float>(m + 1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(o[i], weight * (1 + i), 1e-5) << m << " " << i;
  }
  wrappers.clear();
  corvo::display::TfWrapper next;
  ASSERT_EQ(TfWrapperInit(next.Handle(), Write(again, "again.tflite").c_str()), 0);
  EXPECT_EQ(corvo::display::InferenceRuntimesCreated(), before + 2);
}

TEST_F(TfWrapperTest, ModelsThatDoNotLoad) {
  const std::string garbage = dir_.path() + "/garbage.tflite";
  lumetra::test::WriteWholeFile(garbage, "TFL3 is not enough");
  struct Case {
    std::string path;
    int status;
  } cases[] = {{garbage, -EINVAL}, {dir_.path() + "/missing.tflite", -ENOENT}};
  for (const Case& c : cases) {
    corvo::display::TfWrapper w;
    EXPECT_EQ(TfWrapperInit(w.Handle(), c.path.c_str()), c.status) << c.path;
    EXPECT_EQ(TfWrapperGetInputTensorCount(w.Handle()), 0);
    EXPECT_EQ(TfWrapperRun(w.Handle()), -EINVAL);
  }
}

// Each fault is one field changed in a model that loads. Opcode index, tensor
// index, huge permutation and ADD shapes each took the process down inside
// the runtime (a segmentation fault, an allocation of terabytes, a read of a
// gigabyte past a buffer, an assertion); the huge input made the loader
// allocate a gigabyte and then crashed the run. The loader refuses them itself,
// saying why, and the handle then holds no model; the same handle still
// loads and runs a good model afterwards.
TEST_F(TfWrapperTest, RefusesModelsTheRuntimeCannotTakeAndRunsAGoodOneAfter) {
  struct Case {
    XcalModelFault fault;
    const char* problem;  // what the refusal names
  } cases[] = {
      {XcalModelFault::kBiasAbsent, nullptr},  // refused by the runtime itself
      {XcalModelFault::kOneDimensionInput, "operator 4: FULLY_CONNECTED of [60]"},
      {XcalModelFault::kOpcodeOutOfRange, "operator 0: opcode index 4 of 4 operator codes"},
      {XcalModelFault::kTensorOutOfRange, "operator 4: input 1 is tensor 99 of 13"},
      {XcalModelFault::kHugePermutation, "tensor 3: shape [268435456]"},
      {XcalModelFault::kShortBuffer, "tensor 3: buffer 1 holds 8 bytes, the shape [3] needs 12"},
      {XcalModelFault::kAddShapeMismatch, "operator 5: ADD of [1, 771] and [1, 60]"},
      {XcalModelFault::kHugeInput, "tensor 0: shape [1, 268435456]"},
  };
  corvo::display::TfWrapper w;
  for (const Case& c : cases) {
    SCOPED_TRACE(lumetra::test::XcalModelFaultName(c.fault));
    XcalModelSpec spec = lumetra::test::RegammaModelSpec();
    spec.fault = c.fault;
    const std::string path = Write(spec);
    lumetra::test::LogCapture log;
    EXPECT_EQ(TfWrapperInit(w.Handle(), path.c_str()), -EINVAL);
    if (c.problem != nullptr) {
      EXPECT_TRUE(log.ContainsSubstr(android::base::ERROR,
                                     "inference: " + path + " is refused: " + c.problem))
          << ::testing::PrintToString(log.Messages());
    }
    EXPECT_EQ(TfWrapperGetInputTensorCount(w.Handle()), 0);
    EXPECT_EQ(TfWrapperGetTensorSize(w.Handle(), 0), 0u);
    EXPECT_EQ(TfWrapperRun(w.Handle()), -EINVAL);
  }
  for (const XcalModelSpec& spec :
       {lumetra::test::RegammaModelSpec(), lumetra::test::CgcModelSpec()}) {
    ASSERT_EQ(TfWrapperInit(w.Handle(), Write(spec).c_str()), 0);
    EXPECT_EQ(TfWrapperRun(w.Handle()), 0);
  }
}

// The loader sized its buffers from the declared shapes before anything
// checked them: an input of [1, 268435456] cost a gigabyte before the
// refusal.
TEST_F(TfWrapperTest, AHugeDeclaredInputIsRefusedWithoutBeingAllocated) {
  XcalModelSpec spec = lumetra::test::RegammaModelSpec();
  spec.fault = XcalModelFault::kHugeInput;
  const std::string path = Write(spec);
  const lumetra::test::PeakResident peak = lumetra::test::MeasurePeakResident([&] {
    corvo::display::TfWrapper w;
    return static_cast<long>(TfWrapperInit(w.Handle(), path.c_str()));
  });
  EXPECT_EQ(peak.result, -EINVAL);
  ASSERT_GT(peak.peak_kib, 0);
  EXPECT_LT(peak.peak_kib, 256 * 1024);
}

TEST_F(TfWrapperTest, NullAndEmptyHandles) {
  EXPECT_EQ(TfWrapperInit(nullptr, "x"), -EINVAL);
  EXPECT_EQ(TfWrapperGetInputTensorCount(nullptr), 0);
  EXPECT_EQ(TfWrapperGetTensorSize(nullptr, 0), 0u);
  EXPECT_EQ(TfWrapperGetOutputTensorData(nullptr, 0), nullptr);
  EXPECT_EQ(TfWrapperRun(nullptr), -EINVAL);
  TfWrapperDestroy(nullptr);
  corvo::display::TfWrapper w;
  int32_t idx[2];
  EXPECT_EQ(TfWrapperGetInputTensorIndices(w.Handle(), idx, 2), -EINVAL);
  EXPECT_EQ(TfWrapperInit(w.Handle(), nullptr), -EINVAL);
}

}  // namespace
