// The panel data used from the composer's thread and the calibration
// service's binder thread at once. Meant to run under ThreadSanitizer as
// well: the per-frame look-ups race with the service's and the loader's
// writes unless the shared values are atomic or locked.
#include <android-base/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "common/display_data.h"
#include "common/lumetra.pb.h"

namespace lumetra {
namespace {

using Ranges = std::map<BrightnessMode, DisplayBrightnessRange>;
using GamutType = svc::DisplayGamut::GamutType;

// Nominal: 2 to 1000 nits over DBV 2 to 1000.
Ranges Nominal() { return {{BM_NOMINAL, {2.0f, 1000.0f, 2, 1000, false, 0.0f, 1.0f}}}; }

class QuietLog {
 public:
  QuietLog() : previous_(android::base::SetMinimumLogSeverity(android::base::ERROR)) {}
  ~QuietLog() { android::base::SetMinimumLogSeverity(previous_); }

 private:
  android::base::LogSeverity previous_;
};

// A post-calibration white of `white_y` nits measured at the top DBV: the
// calibrated peak becomes white_y.
int SetPostCalWhite(DisplayData& data, float white_y) {
  std::vector<double> values(12, 0.5);
  values[10] = white_y;  // w.y
  svc::DisplayGamut gamut;
  gamut.values = svc::SubArray(values, 0, 12);
  gamut.dbv = 0;
  return data.PopulateFromService(BM_NOMINAL, GamutType::kPostCalibration, gamut);
}

TEST(DisplayDataConcurrencyTest, PostCalLuminanceWhileTheServiceSetsTheGamut) {
  QuietLog quiet;
  DisplayData data(Nominal());
  ASSERT_EQ(SetPostCalWhite(data, 800.0f), 0);

  std::atomic<bool> done{false};
  std::thread service([&] {
    for (int i = 0; i < 2000; ++i) {
      EXPECT_EQ(SetPostCalWhite(data, i % 2 == 0 ? 900.0f : 800.0f), 0);
    }
    done.store(true);
  });
  // The top DBV's calibrated luminance is always one of the two peaks.
  size_t reads = 0;
  while (!done.load() || reads < 100) {
    const std::optional<float> nits = data.GetPostCalNits(BM_NOMINAL, 1000);
    ++reads;
    if (!nits || !(*nits == 800.0f || *nits == 900.0f)) {
      ADD_FAILURE() << "read " << reads << ": " << nits.value_or(-1.0f);
      break;
    }
  }
  service.join();
}

TEST(DisplayDataConcurrencyTest, LhbmLookupWhileAFileLoads) {
  QuietLog quiet;
  DisplayData data(Nominal());
  proto::Display display;
  for (uint32_t dbv = 1000; dbv >= 100; dbv -= 100) {
    auto* e = display.add_lhbm_nits();
    e->set_refresh_rate(120);
    e->set_dbv(dbv);
    e->set_cond1_nit(400.0f);
    e->set_adj_nit(400.0f);
  }

  std::atomic<bool> done{false};
  std::thread loader([&] {
    for (int i = 0; i < 200; ++i) data.PopulateFromProto(display, CalFileSourceType::ColorData);
    done.store(true);
  });
  // Equal normal and adjusted luminance: the DBV comes back unchanged, or
  // unchanged for want of a list before the first load.
  size_t reads = 0;
  while (!done.load() || reads < 100) {
    const uint32_t dbv = data.AdjustLhbmDbv(BM_NOMINAL, 0, 120, 500);
    ++reads;
    if (dbv != 500u) {
      ADD_FAILURE() << "read " << reads << ": " << dbv;
      break;
    }
  }
  loader.join();
  EXPECT_EQ((data.lhbm_nits_[{0, 120}]).size(), 10u);
}

}  // namespace
}  // namespace lumetra
