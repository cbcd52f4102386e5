/*
 * Tests how the service's flat lists of doubles become native regamma and CGC tables and back, and
 * how a panel's parameter file and pool files are loaded. The service form tests stay in memory:
 * they set the geometry, store a table with a populate call and turn it back into a list with a
 * fetch call. The file tests write protobuf or raw float files below a temporary device root and
 * read them by device path. Failures are negative errno values, such as -22 for refused input and
 * -2 for a table that was not stored.
 */
#include <android-base/logging.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kest/incal/kest_xcal_inference.h"
#include "support/log_capture.h"
#include "support/proto_test_util.h"
#include "support/temp_dir.h"

namespace lumetra::kest {
namespace {

using android::base::ERROR;
using android::base::WARNING;
using android::base::INFO;
using XCalInfo::RegammaLut;

std::vector<unsigned> StagePositions() {
  const auto& x = XCalInfo::RegammaXTable();
  return std::vector<unsigned>(x.begin(), x.end());
}

// A 257-point service regamma: positions, then value v(i) per channel.
std::vector<double> ServiceRegamma(double (*v)(int, int)) {
  std::vector<double> svc;
  // Six blocks of 257 follow, positions then values for each channel, 1542 numbers in all. Value i
  // of channel c is at (2c + 1) · 257 + i, so the last blue value is at 5 · 257 + 256 = 1541.
  const auto x = StagePositions();
  for (int c = 0; c < 3; ++c) {
    for (unsigned p : x) svc.push_back(p);
    for (int i = 0; i < 257; ++i) svc.push_back(v(c, i));
  }
  return svc;
}

KestXCalInference::Geometry Geometry(float regamma_len = 257) {
  KestXCalInference::Geometry g;
  g.regamma_len = regamma_len;
  return g;
}

TEST(XcalServiceForm, RegammaInAndOut) {
  KestXCalInference x;
  x.SetGeometry(Geometry());
  std::vector<double> svc = ServiceRegamma([](int c, int i) { return 60.0 * i + c; });
  // The bool picks one of two tables; the check on Regamma(false) below shows that the other one
  // is left alone.
  ASSERT_EQ(x.PopulateRegammaFromService(svc, true), 0);
  // 16383 full scale becomes 16384.
  EXPECT_FLOAT_EQ(x.Regamma(true).r[10], 600.0f * 16384 / 16383);
  EXPECT_FLOAT_EQ(x.Regamma(true).b[256], (60.0f * 256 + 2) * 16384 / 16383);
  EXPECT_EQ(x.Regamma(false), RegammaLut{});

  // Back out at the 257 stage positions: positions, then the values
  // truncated, no grey-tracking table.
  x.SetGeometry({.regamma_max_out = 16384});
  std::vector<double> native, grey;
  ASSERT_EQ(x.FetchRegammaServiceLut(native, grey, StagePositions(), 16384, true), 0);
  ASSERT_EQ(native.size(), 1542u);
  EXPECT_TRUE(grey.empty());
  // Values are cut, not rounded: 600 · 16384 / 16383 is about 600.04 and gives 600, while the last
  // blue value, about 15362.94, gives 15362.
  EXPECT_EQ(native[257 + 10], std::trunc(600.0 * 16384 / 16383));
  EXPECT_EQ(native[5 * 257 + 256], std::trunc((60.0 * 256 + 2) * 16384 / 16383));
  EXPECT_EQ(native[2 * 257 + 256], 16384.0);  // green positions
}

TEST(XcalServiceForm, RegammaStepFormAndSizes) {
  KestXCalInference x;
  x.SetGeometry(Geometry());
  // Red positions ending with 16384 - 512 and the step 512.
  std::vector<double> svc = ServiceRegamma([](int, int i) { return 10.0 * i; });
  for (int blk = 0; blk < 6; ++blk) {
    // Position and value blocks are changed alike: the last position becomes 16384 - 15872 = 512
    // and the last value 2560 - 2550 = 10. Populate has to add the entry before it to get 2560
    // back, as the check on g[256] confirms.
    double& last = svc[blk * 257 + 256];
    last = last - svc[blk * 257 + 255];
  }
  ASSERT_EQ(svc[256], 512.0);
  const std::vector<double> before = svc;
  ASSERT_EQ(x.PopulateRegammaFromService(svc, false), 0);
  EXPECT_EQ(svc, before);
  EXPECT_FLOAT_EQ(x.Regamma(false).g[256], 2560.0f * 16384 / 16383);

  std::vector<double> short_svc(1541, 0.0);
  test::LogCapture log;
  EXPECT_EQ(x.PopulateRegammaFromService(short_svc, true), -22);
  EXPECT_TRUE(log.Contains(ERROR, "service regamma LUT size mismatch"));

  std::vector<double> native, grey;
  std::vector<unsigned> pos = StagePositions();
  pos[256] = 512;  // step form (16384 - 512, 512)
  EXPECT_EQ(x.FetchRegammaServiceLut(native, grey, pos, 16384, true), 0);
  // Neither form fits: an absolute end must be 16384, and a step must be 16384 - 15872 = 512.
  pos[256] = 16383;
  EXPECT_EQ(x.FetchRegammaServiceLut(native, grey, pos, 16384, true), -22);
  EXPECT_TRUE(log.Contains(ERROR, "regamma LUT range mismatch"));
  // The accepted call above used the same vector, so a refused call must not leave its numbers
  // behind.
  EXPECT_TRUE(native.empty());
  pos.pop_back();
  EXPECT_EQ(x.FetchRegammaServiceLut(native, grey, pos, 16384, true), -22);
  EXPECT_TRUE(log.Contains(ERROR, "regamma LUT size mismatch"));
}

TEST(XcalServiceForm, ShortStageGetsAGreyTrackingTable) {
  KestXCalInference x;
  x.SetGeometry(Geometry());
  std::vector<double> svc = ServiceRegamma([](int, int i) {
    // Encodes each position with the exponent 1 / 2.2, so that a grey table which inverts the
    // encoding can be compared with a straight line.
    return 16383.0 * std::pow(XCalInfo::RegammaXTable()[i] / 16384.0, 1 / 2.2);
  });
  ASSERT_EQ(x.PopulateRegammaFromService(svc, true), 0);
  // A 65-point stage: 64 steps of 256, the last as a step.
  x.SetGeometry(Geometry(65));
  std::vector<unsigned> pos;
  for (int k = 0; k < 64; ++k) pos.push_back(k * 256);
  // 63 · 256 = 16128, so this step is 256 and the positions still end at 16384.
  pos.push_back(16384 - 63 * 256);
  std::vector<double> native, grey;
  ASSERT_EQ(x.FetchRegammaServiceLut(native, grey, pos, 16384, true), 0);
  ASSERT_EQ(native.size(), 6u * 65);
  ASSERT_EQ(grey.size(), 6u * 65);
  // Grey tracking undoes the 2.2 encoding: close to linear codes.
  for (int k : {16, 32, 48}) EXPECT_NEAR(grey[65 + k], k * 256 * 16383.0 / 16384, 40) << k;
  // The last code is a step.
  EXPECT_NEAR(grey[65 + 64], 256, 40);
}

TEST(XcalServiceForm, CgcInAndOut) {
  KestXCalInference x;
  x.SetGeometry(Geometry());
  std::vector<double> out;
  test::LogCapture log;
  EXPECT_EQ(x.FetchCgcServiceLut(out, true, Dataspace::STANDARD_DCI_P3), -2);
  EXPECT_TRUE(log.Contains(INFO, "FetchCgcServiceLut no LUT found for ds 0xa0000"));
  EXPECT_TRUE(out.empty());
  std::vector<double> svc(3 * 4913, 100.0);
  // A negative input comes back as 0, and the 1000.9 below is cut to 1000.
  svc[0] = -3.5;
  svc[4913 + 7] = 1000.9;
  ASSERT_EQ(x.PopulateCgcFromService(svc, false), 0);
  EXPECT_EQ(x.FetchCgcServiceLut(out, true, Dataspace::STANDARD_DCI_P3), -2);
  ASSERT_EQ(x.FetchCgcServiceLut(out, false, Dataspace::STANDARD_DCI_P3), 0);
  ASSERT_EQ(out.size(), 14739u);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[4913 + 7], 1000.0);
  EXPECT_EQ(out[14738], 100.0);
  // The slot is filled, but what PopulateCgcFromService stored there is not returned for BT.709.
  EXPECT_EQ(x.FetchCgcServiceLut(out, false, Dataspace::STANDARD_BT709), -2);
  std::vector<double> too_short(3 * 4913 - 1, 0.0);
  EXPECT_EQ(x.PopulateCgcFromService(too_short, true), -22);
  EXPECT_EQ(x.Cgc(true), nullptr);
}

// Gives each test a device root of its own. Files are written with the root in front of the path,
// while the object under test gets the plain device path and has to resolve it below the root.
class XcalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.Prepare("/vendor/etc/displayconfig/x"); }
  // Rewrites the same file on each call, so a test can load several parameter sets in turn, each
  // into a new object.
  int Load(const aical::proto::AiCalibrationParameters& p, KestXCalInference& x) {
    std::string bytes;
    p.SerializeToString(&bytes);
    test::WriteWholeFile(root_.root() + XCalInfo::GetAiCalParamFile("p"), bytes);
    return x.FetchAiCalParams(XCalInfo::GetAiCalParamFile("p"));
  }
  test::ScopedDeviceRoot root_;
};

TEST_F(XcalFilesTest, ParameterFile) {
  {
    KestXCalInference x;
    aical::proto::AiCalibrationParameters p;
    p.mutable_xcal_inference_caps()->set_version("v2");
    p.mutable_xcal_inference_caps()->mutable_validation_params()->set_regamma_prediction_threshold(
        0.9f);
    EXPECT_EQ(Load(p, x), 0);
    EXPECT_EQ(x.XcalVersion(), "v2");
    EXPECT_FLOAT_EQ(x.RegammaPredictionThreshold(), 0.9f);
    EXPECT_FLOAT_EQ(x.RegammaSlopeInterval(), 0.0625f);
  }
  {
    KestXCalInference x;
    EXPECT_EQ(x.XcalVersion(), "1.0");
    EXPECT_EQ(Load({}, x), 0);
    // Unlike the slope interval, which keeps its default when unset, the version is replaced: a
    // file without one turns 1.0 into an empty string.
    EXPECT_EQ(x.XcalVersion(), "");
  }
  // Slope intervals the check cannot step by keep the default; one beyond
  // the table is kept and checks no slope, as an interval of 1 does.
  for (const float interval : {std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(), 1e-9f}) {
    KestXCalInference x;
    aical::proto::AiCalibrationParameters p;
    p.mutable_xcal_inference_caps()->mutable_validation_params()->set_regamma_slope_interval(
        interval);
    test::LogCapture log;
    EXPECT_EQ(Load(p, x), 0);
    EXPECT_FLOAT_EQ(x.RegammaSlopeInterval(), 0.0625f) << interval;
    EXPECT_TRUE(log.ContainsSubstr(WARNING, "ignored, keeping 0.0625")) << interval;
  }
  {
    // Falls by 10 at each point, from 16383 to 13823, so a slope check that did run would meet
    // negative slopes throughout.
    XCalInfo::RegammaLut falling;
    for (int i = 0; i < XCalInfo::kRegammaPoints; ++i) {
      falling.r[i] = falling.g[i] = falling.b[i] = 16383.0f - 10.0f * i;
    }
    int results[2];
    for (int k = 0; k < 2; ++k) {
      KestXCalInference x;
      aical::proto::AiCalibrationParameters p;
      p.mutable_xcal_inference_caps()->mutable_validation_params()->set_regamma_slope_interval(
          k == 0 ? 1.0f : 1e30f);
      ASSERT_EQ(Load(p, x), 0);
      results[k] = x.ValidateRegammaPrediction(falling);
    }
    EXPECT_EQ(results[1], results[0]);
  }
  // A golden regamma whose g channel is short: the NBM r channel is copied,
  // nothing is marked loaded.
  KestXCalInference x;
  aical::proto::AiCalibrationParameters p;
  auto* nbm = p.mutable_golden_regamma()->mutable_regamma_nbm();
  for (int i = 0; i < 257; ++i) nbm->add_r(i);
  for (int i = 0; i < 256; ++i) nbm->add_g(i);
  test::LogCapture log;
  EXPECT_EQ(Load(p, x), -22);
  EXPECT_TRUE(
      log.Contains(ERROR, "operator(): invalid g channel size 256 found in golden regamma"));
  // A failed load can leave part of the table filled, so callers have to go by GoldenRegammaLoaded
  // and not by the values.
  EXPECT_EQ(x.GoldenRegamma(true).r[200], 200.0f);
  EXPECT_FALSE(x.GoldenRegammaLoaded());
  {
    KestXCalInference y;
    test::LogCapture log2;
    EXPECT_EQ(y.FetchAiCalParams("/vendor/etc/displayconfig/none.pb"), -22);
    EXPECT_TRUE(log2.ContainsSubstr(ERROR, "Error opening aical param file"));
  }
}

// Writes raw floats of four bytes in host order without a header, the form in which the pool files
// are read.
void WriteFloats(const std::string& file, const std::vector<float>& v) {
  test::WriteWholeFile(file, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
}

TEST_F(XcalFilesTest, PoolRecords) {
  // Two records only: 500 entries, the rest zero, also when the object read
  // a full pool of other values before (its read buffer is reused).
  const std::string full = "/vendor/etc/displayconfig/full.bin";
  WriteFloats(root_.root() + full, std::vector<float>(500 * 783, 3.5f));
  // A record is 12 colour floats and 3 · 257 table floats, 783 in all.
  std::vector<float> recs(2 * 783, 0.0f);
  // The colours are interleaved by four: w takes floats 0, 4 and 8, here 1, 5, 9, and b takes 3, 7
  // and 11, here 4, 8, 12.
  for (int i = 0; i < 12; ++i) recs[783 + i] = static_cast<float>(i + 1);
  recs[783 + 12 + 257] = 77;  // record 1, g[0]
  const std::string path = "/vendor/etc/displayconfig/pool.bin";
  WriteFloats(root_.root() + path, recs);
  KestXCalInference x;
  std::vector<XCalInfo::RegammaPoolEntry> first;
  ASSERT_EQ(x.FetchRegammaPoolData(full.c_str(), first), 0);
  EXPECT_EQ(first[499].lut.b[256], 3.5f);
  std::vector<XCalInfo::RegammaPoolEntry> pool;
  ASSERT_EQ(x.FetchRegammaPoolData(path.c_str(), pool), 0);
  // Record 2 lies past the end of the short file, so it must be zero and not the 3.5 that the full
  // pool left in the buffer.
  EXPECT_EQ(pool[2].lut, XCalInfo::RegammaLut{});
  EXPECT_EQ(pool[1].lut.b[256], 0.0f);
  ASSERT_EQ(pool.size(), 500u);
  EXPECT_EQ(pool[499].id, 499);
  EXPECT_EQ(pool[1].rgbw.w, (colormath::Vec3f{1, 5, 9}));
  EXPECT_EQ(pool[1].rgbw.b, (colormath::Vec3f{4, 8, 12}));
  EXPECT_EQ(pool[1].lut.g[0], 77.0f);
  EXPECT_EQ(pool[499].rgbw.w, (colormath::Vec3f{0, 0, 0}));
  test::LogCapture log;
  EXPECT_EQ(x.FetchRegammaPoolData("/vendor/etc/displayconfig/missing.bin", pool), -22);
  EXPECT_TRUE(log.Contains(ERROR, "Error opening regamma pool file!"));
  EXPECT_EQ(pool.size(), 500u);
}

// The CGC pool keeps each record's colours; a table is read from the file
// for the entries ranked 0..3 only, and reads zero past a short file's end.
TEST_F(XcalFilesTest, CgcPoolColoursAndNeighbourTables) {
  constexpr size_t kRecord = 14751;
  // Of its 5000 floats, 12 are colours and 4988 belong to the table: all 4913 of R, the first 75
  // of G and none of B.
  std::vector<float> recs(2 * kRecord + 5000, 0.0f);  // record 2 ends early
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 0; i < 12; ++i) recs[k * kRecord + i] = static_cast<float>(10 * k + i + 1);
    for (size_t i = 12; i < kRecord && k * kRecord + i < recs.size(); ++i) {
      // These sums are exact in a float and differ at each place of a table, so the checks below
      // can ask for equality and would show a read from a wrong offset.
      recs[k * kRecord + i] = static_cast<float>(k) + static_cast<float>(i) / 65536.0f;
    }
  }
  WriteFloats(root_.root() + XCalInfo::GetCgcPoolFile("p"), recs);
  KestXCalInference x;
  // FetchCgcPoolData takes no path; the panel name set here picks the file, so this has to come
  // first.
  x.SetPanel("p", {}, {});
  test::LogCapture log;
  EXPECT_EQ(x.CgcNeighbour(0), nullptr);  // no pool yet
  ASSERT_EQ(x.FetchCgcPoolData(), 0);
  EXPECT_TRUE(log.Contains(INFO, "Loaded cgc pool data successfully"));
  const auto& pool = x.CgcPool();
  ASSERT_EQ(pool.size(), 500u);
  EXPECT_EQ(pool[1].id, 1);
  EXPECT_EQ(pool[1].rgbw.w, (colormath::Vec3f{11, 15, 19}));
  EXPECT_EQ(pool[2].rgbw.b, (colormath::Vec3f{24, 28, 32}));
  EXPECT_EQ(pool[3].rgbw.w, (colormath::Vec3f{0, 0, 0}));
  for (int rank : {1, 2, 3}) {
    SCOPED_TRACE(rank);
    const XCalInfo::CgcLut* table = x.CgcNeighbour(rank);
    ASSERT_NE(table, nullptr);
    const auto value = [&](size_t i) {  // float i of the record's table
      const size_t at = rank * kRecord + 12 + i;
      return at < recs.size() ? recs[at] : 0.0f;
    };
    for (size_t n = 0; n < 4913; ++n) {
      ASSERT_EQ(table->R[n], value(n)) << n;
      ASSERT_EQ(table->G[n], value(4913 + n)) << n;
      ASSERT_EQ(table->B[n], value(2 * 4913 + n)) << n;
    }
  }
  // The pool has an entry 4, so the refusal comes from the limit on ranks and not from the pool's
  // size.
  EXPECT_EQ(x.CgcNeighbour(4), nullptr);
  EXPECT_TRUE(log.Contains(ERROR, "no cgc pool entry 4"));
  KestXCalInference missing;
  missing.SetPanel("none", {}, {});
  EXPECT_EQ(missing.FetchCgcPoolData(), -22);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "Error opening cgc pool file "));
}

}  // namespace
}  // namespace lumetra::kest
