/*
 * Checks how LTM tuning is read from protobuf files, looked up by lux and nits, and turned into
 * tone-mapping control parameters. Data goes from a text or wire file through FromProto into a map
 * of modes; UpdateLtmControlParams then picks the active mode, finds and blends its rows, and
 * writes the result into the caller's parameters. The dirty flag and the last inputs decide
 * whether that work runs at all, so a test that changes state between updates must mark it as
 * changed first. Expected results are rebuilt with the class's own Create and CreateFromSR
 * helpers, which lets curves be compared exactly.
 */
#include "tavo/ltm/tavo_ltm_tuning_data.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "support/log_capture.h"
#include "support/panel_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::tavo {

// Sets what only the debug commands change.
struct TavoLtmTuningDataTestPeer {
  static void SetEnable(TavoLtmTuningData& t, bool enable) { t.enable_ = enable; }
  static void SetModes(TavoLtmTuningData& t, TavoLtmTuningData::ModeMap modes) {
    t.modes_ = std::move(modes);
    // A new map must be picked up even if lux, nits and ratio stay put. The other setters here
    // leave the flag alone, so after an earlier update their callers need NotifyStateChanged.
    t.dirty_ = true;
  }
  static void SetActiveMode(TavoLtmTuningData& t, TavoLtmTuningData::Mode mode) {
    t.active_mode_ = mode;
  }
  static void SetForcedLux(TavoLtmTuningData& t, std::optional<float> v) { t.forced_lux_ = v; }
  static void SetForcedNits(TavoLtmTuningData& t, std::optional<float> v) { t.forced_nits_ = v; }
  static void SetForcedLocal(TavoLtmTuningData& t, std::optional<float> v) {
    t.forced_local_intensity_ = v;
  }
  static void SetForcedGlobal(TavoLtmTuningData& t, std::optional<float> v) {
    t.forced_global_intensity_ = v;
  }
};

namespace {

namespace pb = ::lumetra::tavo::ltm::proto;
using Td = TavoLtmTuningData;
using Peer = TavoLtmTuningDataTestPeer;
using Params = Td::DispLtmControlAlgoParameters;
using Mode = Td::Mode;
using ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::ToneMappingCurve;
using Arr = std::array<float, 4>;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

pb::CorvoLtmTuningData Parse(const std::string& text) {
  pb::CorvoLtmTuningData m;
  // A failed parse is recorded but does not stop the test, because gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// SR parameters whose every value derives from `base`, so that blends can be
// checked point by point.
Td::SrCurveParams Sr(uint32_t threshold, float base) {
  Td::SrCurveParams p;
  // The x points are the same for each call, so two sets differ only in thresholds and y. Sr(576,
  // 0.9f) has thresholds 576, 676, 776, 876 and lowlight y of 0, 0.9, 0.95, 1.
  p.sr_apl_threshold = {threshold, threshold + 100, threshold + 200, threshold + 300};
  p.sr_lowlight_x = {0.0f, 0.1f, 0.7f, 1.0f};
  p.sr_lowlight_y = {0.0f, base, base + 0.05f, 1.0f};
  p.sr_normal_x = {0.0f, 0.1f, 0.6f, 1.0f};
  p.sr_normal_y = {0.0f, base - 0.1f, base - 0.05f, 1.0f};
  p.sr_highlight_x = {0.0f, 0.3f, 0.7f, 1.0f};
  p.sr_highlight_y = {0.0f, base - 0.3f, base - 0.1f, 1.0f};
  return p;
}

// Passing nullopt gives a row that exists at its lux but has no curve. With the default empty
// intensities, the look-ups treat the row's strength as 1.
Td::SrCurveIntensityAtLux Row(std::optional<Td::SrCurveParams> sr,
                              std::map<uint32_t, float> intensities = {}) {
  Td::SrCurveIntensityAtLux row;
  row.sr_params = std::move(sr);
  row.intensities = std::move(intensities);
  return row;
}

float Lerp(float a, float b, float t) { return a + (b - a) * t; }
// Position of k between lo and hi on a log scale: 100 between 10 and 1000 gives 0.5. Both bounds
// must be above zero and differ. The result is not limited to 0..1, so callers clamp it.
float LogT(double k, double lo, double hi) {
  return static_cast<float>((std::log10(k) - std::log10(lo)) / (std::log10(hi) - std::log10(lo)));
}

TEST(LtmTuningKeyTest, KeysAreThousandthsTruncatedIntoUnsigned) {
  // Each value is multiplied by 1000 and the fraction dropped: 0.0009 becomes 0.9, then 0.
  // Negative numbers and NaN end at 0, and 1e7 would need 1e10, beyond 32 bits, so it stops at the
  // maximum. Converting such values directly to unsigned would be undefined in C++.
  const struct {
    float value;
    uint32_t key;
  } cases[] = {
      {0.5f, 500},
      {100.0f, 100000},
      {0.0009f, 0},
      {-3.0f, 0},
      {kNan, 0},
      {1e7f, UINT32_MAX},
      {std::numeric_limits<float>::infinity(), UINT32_MAX},
      {-std::numeric_limits<float>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Td::KeyOf(c.value), c.key) << c.value;
}

TEST(LtmTuningFromProtoTest, ConvertsModesSwitchesRowsAndIntensities) {
  const pb::CorvoLtmTuningData m = Parse(R"pb(
    desc: "d"
    tuning_data {
      key: "default"
      value {
        enable_local_curve: ON
        enable_sr_curve: OFF
        global {
          sr_curve_params {
            lux: 0.5
            sr_apl_thresholds { d: 576 d: 128 }
            sr_lowlight {
              pt { x: 0 y: 0 }
              pt { x: 0.2 y: 0.5 }
            }
            sr_highlight {
              pt { x: 0 y: 0 }
              pt { x: 0.1 y: 0.2 }
              pt { x: 0.3 y: 0.4 }
              pt { x: 0.5 y: 0.6 }
              pt { x: 0.9 y: 0.9 }
            }
          }
          sr_curve_params {
            lux: -3
            sr_normal { pt { x: 0.25 y: 0.5 } }
          }
          sr_curve_params {
            lux: -1
            sr_apl_thresholds { d: 7 }
          }
          intensities {
            d { lux: 0.5 nits: 100 intensity: 0.75 }
            d { lux: 42 nits: 2.5 intensity: 0.5 }
            d { lux: 42 nits: 2.5 intensity: 0.25 }
          }
        }
        local {
          enable_hist_offset: ON
          hist_offset_valid: true
          hist_offset: 30
          enable_hist_redistribution: NA
          hist_redistribution_raio_valid: false
          hist_redistribution_ratio: 99
          enable_affine_grid_spatial_smooth: OFF
          intensities { d { lux: 10 nits: 200 intensity: 0.3 } }
        }
      }
    }
    tuning_data {
      key: "hdr"
      value { enable_local_curve: NA }
    }
    tuning_data {
      key: "HDR"
      value { enable_local_curve: ON }
    }
  )pb");
  const Td::ModeMap modes = Td::FromProto(m);
  // Three entries give two modes: keys are case-sensitive, so "HDR" names no mode. Its ON does not
  // reach kHdr either, as the unset switch below shows.
  ASSERT_EQ(modes.size(), 2u);
  ASSERT_TRUE(modes.count(Mode::kDefault));
  const Td::TuningData& hdr = modes.at(Mode::kHdr);
  // NA becomes an empty optional, which later leaves the caller's parameter untouched, unlike OFF,
  // which sets it to false.
  EXPECT_FALSE(hdr.enable_local_curve.has_value());
  EXPECT_EQ(hdr.enable_sr_curve, false);  // absent reads as OFF

  const Td::TuningData& td = modes.at(Mode::kDefault);
  EXPECT_EQ(td.enable_local_curve, true);
  EXPECT_EQ(td.enable_sr_curve, false);

  // Lux 0.5 -> key 500; lux -3 and -1 both -> key 0, the later replacing.
  ASSERT_EQ(td.global.size(), 3u);
  const Td::SrCurveIntensityAtLux& row500 = td.global.at(500);
  ASSERT_TRUE(row500.sr_params.has_value());
  // Two thresholds were given; the remaining slots are filled with zero. Curve points are padded
  // in the same way.
  EXPECT_EQ(row500.sr_params->sr_apl_threshold, (std::array<uint32_t, 4>{576, 128, 0, 0}));
  EXPECT_EQ(row500.sr_params->sr_lowlight_x, (Arr{0.0f, 0.2f, 0.0f, 0.0f}));
  EXPECT_EQ(row500.sr_params->sr_lowlight_y, (Arr{0.0f, 0.5f, 0.0f, 0.0f}));
  // Five points were given and only the first four fit, so the one at x 0.9 is dropped.
  EXPECT_EQ(row500.sr_params->sr_highlight_x, (Arr{0.0f, 0.1f, 0.3f, 0.5f}));
  EXPECT_EQ(row500.sr_params->sr_normal_x, (Arr{}));
  // The intensity at lux 0.5 joins the row that the SR parameters made, since both reduce to key
  // 500. Its own key comes from nits: 100 becomes 100000.
  EXPECT_EQ(row500.intensities, (std::map<uint32_t, float>{{100000, 0.75f}}));
  const Td::SrCurveIntensityAtLux& row0 = td.global.at(0);
  ASSERT_TRUE(row0.sr_params.has_value());
  EXPECT_EQ(row0.sr_params->sr_apl_threshold, (std::array<uint32_t, 4>{7, 0, 0, 0}));
  // Replacement is by whole parameter set, not by field: the point at x 0.25 from the lux -3 entry
  // is gone, although the lux -1 entry has no sr_normal.
  EXPECT_EQ(row0.sr_params->sr_normal_x, (Arr{}));
  // A global intensity at a lux without SR parameters makes a row without
  // them; the later of two equal keys wins.
  const Td::SrCurveIntensityAtLux& row42 = td.global.at(42000);
  EXPECT_FALSE(row42.sr_params.has_value());
  EXPECT_EQ(row42.intensities, (std::map<uint32_t, float>{{2500, 0.25f}}));

  EXPECT_EQ(td.local.enable_hist_offset, true);
  // The value is kept because its valid flag is true. The ratio of 99 below is dropped because its
  // flag is false, whatever number the file holds.
  EXPECT_EQ(td.local.hist_offset, 30u);
  EXPECT_FALSE(td.local.enable_hist_redistribution.has_value());
  EXPECT_FALSE(td.local.hist_redistribution_ratio.has_value());
  EXPECT_EQ(td.local.enable_affine_grid_spatial_smooth, false);
  // Local intensities are nested by lux first and nits second, so 10 lux and 200 nits are found
  // under 10000 and then 200000.
  EXPECT_EQ(td.local.intensities.at(10000).at(200000), 0.3f);
}

TEST(LtmTuningFromProtoTest, EmptyMessageGivesNoModes) {
  EXPECT_TRUE(Td::FromProto(pb::CorvoLtmTuningData{}).empty());
}

// ---- Loading ----

const std::string kPrefix = "/vendor/etc/displayconfig/ltm_td_p1";

// Writes `text` (a text-form message) at a device path as text or, with
// `binary`, in wire form.
void Write(const test::ScopedDeviceRoot& root, const std::string& device_path,
           const std::string& text, bool binary = false) {
  // Going through the message means that a misspelt field in a test's text shows up as a failure
  // here instead of as a puzzling load result.
  const pb::CorvoLtmTuningData m = Parse(text);
  const std::string host = root.Prepare(device_path);
  ASSERT_TRUE(binary ? test::WriteBinaryFile(m, host) : test::WriteTextFile(m, host));
}

// Writes the bytes as given, without parsing them, so a test can place content that is not a valid
// message.
void WriteRaw(const test::ScopedDeviceRoot& root, const std::string& device_path,
              const std::string& bytes) {
  FILE* f = fopen(root.Prepare(device_path).c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// What a new object holds before a load: a single default mode with nothing set. A load that finds
// no file or fails must leave exactly this.
const Td::ModeMap kBuiltInModes = {{Mode::kDefault, Td::TuningData{}}};

TEST(LtmTuningLoadTest, NoFileLoadsNothingAndKeepsTheBuiltInMode) {
  test::ScopedDeviceRoot root;
  test::LogCapture log;
  Td td;
  // A missing file is no error: the status is 0 and nothing is logged. The panel name is still
  // taken over.
  EXPECT_EQ(td.LoadColorData(kPrefix, "p1", true), 0);
  EXPECT_EQ(td.PanelName(), "p1");
  EXPECT_EQ(td.Modes(), kBuiltInModes);
  EXPECT_FALSE(td.IsDirty());
  EXPECT_TRUE(log.Messages().empty());
}

TEST(LtmTuningLoadTest, TextFileIsPreferredAndReplacesTheWholeModeMap) {
  test::ScopedDeviceRoot root;
  test::LogCapture log;
  Write(root, kPrefix + ".txt", R"pb(desc: "text"
                                     panel_name: "p1"
                                     tuning_data {
                                       key: "hdr"
                                       value { enable_sr_curve: ON }
                                     })pb");
  // Both files are valid and differ in desc, so the description read back tells which one was
  // used.
  Write(root, kPrefix + ".pb", R"pb(desc: "wire" panel_name: "p1")pb", true);
  Td td;
  EXPECT_EQ(td.LoadColorData(kPrefix, "p1", true), 0);
  EXPECT_EQ(td.Description(), "text");
  const Td::ModeMap modes = td.Modes();
  // The built-in default mode is gone as well, because the loaded map is not merged with the old
  // one.
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes.begin()->first, Mode::kHdr);
  // Loading marks the tuning as changed so that the next update derives from it even when lux and
  // nits have not moved.
  EXPECT_TRUE(td.IsDirty());
  EXPECT_TRUE(
      log.Contains(android::base::INFO, "LoadColorData: " + kPrefix + ".txt successfully loaded."));
}

TEST(LtmTuningLoadTest, WireFileIsReadWhenThereIsNoTextFile) {
  test::ScopedDeviceRoot root;
  test::LogCapture log;
  Write(root, kPrefix + ".pb", R"pb(desc: "wire" panel_name: "other")pb", true);
  Td td;
  // With false as the last argument, a file that names another panel is accepted. The mismatch
  // case below passes true and is refused.
  EXPECT_EQ(td.LoadColorData(kPrefix, "p1", false), 0);
  EXPECT_EQ(td.Description(), "wire");
  // A file with no tuning entries still counts as loaded and leaves no modes, not even the
  // built-in one. Later updates then work from an empty tuning.
  EXPECT_TRUE(td.Modes().empty());
  EXPECT_TRUE(
      log.Contains(android::base::INFO, "LoadColorData: " + kPrefix + ".pb successfully loaded."));
}

TEST(LtmTuningLoadTest, FailuresLeaveTheTuningUnchanged) {
  using Make = void (*)(const test::ScopedDeviceRoot&);
  // Bad content and a wrong panel give -22 (EINVAL), a failed read gives -5 (EIO). For the read
  // errors a directory stands at the file's path: it can be opened, but reading it fails with
  // errno 21, EISDIR.
  const struct {
    const char* name;
    Make make;
    int status;
    // The two read errors space the number differently, "errno: 21" for text and "errno:21" for
    // wire, so each case spells out its full message.
    std::string error;
  } cases[] = {
      {"unparsable text",
       [](const test::ScopedDeviceRoot& r) { WriteRaw(r, kPrefix + ".txt", "desc: {"); }, -22,
       "LoadColorData: invalid text format " + kPrefix + ".txt"},
      {"unparsable wire",
       [](const test::ScopedDeviceRoot& r) { WriteRaw(r, kPrefix + ".pb", "\xff\xff"); }, -22,
       "LoadColorData: invalid pb format " + kPrefix + ".pb"},
      {"panel mismatch",
       [](const test::ScopedDeviceRoot& r) {
         Write(r, kPrefix + ".txt", R"pb(panel_name: "p2")pb");
       },
       -22, "LoadColorData: device panel p1 and tuning data panel name p2 mismatch"},
      {"text unreadable",
       [](const test::ScopedDeviceRoot& r) { mkdir(r.Prepare(kPrefix + ".txt").c_str(), 0755); },
       -5, "LoadColorData: failed to read from " + kPrefix + ".txt errno: 21"},
      {"wire unreadable",
       [](const test::ScopedDeviceRoot& r) { mkdir(r.Prepare(kPrefix + ".pb").c_str(), 0755); }, -5,
       "LoadColorData: failed to read from " + kPrefix + ".pb errno:21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own root. Text is preferred over wire, so a .txt left by an earlier case
    // would hide the .pb of a later one.
    test::ScopedDeviceRoot root;
    c.make(root);
    test::LogCapture log;
    Td td;
    EXPECT_EQ(td.LoadColorData(kPrefix, "p1", true), c.status);
    EXPECT_TRUE(log.Contains(android::base::ERROR, c.error))
        << ::testing::PrintToString(log.Messages());
    EXPECT_EQ(td.Modes(), kBuiltInModes);
    // The panel name is stored even when the load is refused; only the tuning itself stays as it
    // was.
    EXPECT_EQ(td.PanelName(), "p1");
    EXPECT_FALSE(td.IsDirty());
  }
}

// ---- Look-ups ----

TEST(LtmTuningLookupTest, IntensityInterpolatesOverLogNits) {
  const std::map<uint32_t, float> m = {{Td::KeyOf(100), 0.2f}, {Td::KeyOf(1000), 0.8f}};
  // No entries means no answer, not a default. The callers decide that a missing intensity counts
  // as 1.
  EXPECT_FALSE(Td::GetIntensity({}, 100).has_value());
  // Outside the stored range the nearest end entry is used, with no extrapolation.
  EXPECT_EQ(Td::GetIntensity(m, 50), 0.2f);
  EXPECT_EQ(Td::GetIntensity(m, 100), 0.2f);
  EXPECT_EQ(Td::GetIntensity(m, 5000), 0.8f);
  // 316.2278 is 10 to the power 2.5, halfway between 100 and 1000 on the log scale, so the result
  // is midway between 0.2 and 0.8. The key drops a fraction, hence the tolerance.
  EXPECT_NEAR(*Td::GetIntensity(m, 316.2278f), 0.5f, 1e-5);
  EXPECT_EQ(Td::GetIntensity(m, 1000), 0.8f);
  // Keys within a tenth of a decade: the lower entry.
  const std::map<uint32_t, float> close = {{Td::KeyOf(100), 0.2f}, {Td::KeyOf(120), 0.8f}};
  // log10(120/100) is about 0.08, under the 0.1 limit, so no blending takes place even though 110
  // lies between the two.
  EXPECT_EQ(Td::GetIntensity(close, 110), 0.2f);
}

TEST(LtmTuningLookupTest, LocalIntensityInterpolatesOverLogLuxAndIsLimited) {
  Td::LtmTuningData local;
  // With no rows at all the local curve runs at full strength.
  EXPECT_EQ(local.GetLocalIntensity(100, 100), 1.0f);
  local.intensities[Td::KeyOf(10)] = {{Td::KeyOf(100), 0.0f}};
  local.intensities[Td::KeyOf(1000)] = {{Td::KeyOf(100), 1.0f}};
  // 100 lux is halfway between 10 and 1000 on the log scale, so 0 and 1 blend to 0.5. The next two
  // checks fall outside the rows and take the nearer one.
  EXPECT_NEAR(local.GetLocalIntensity(100, 100), 0.5f, 1e-6);
  EXPECT_EQ(local.GetLocalIntensity(1, 100), 0.0f);
  EXPECT_EQ(local.GetLocalIntensity(5000, 100), 1.0f);
  // A row without nits entries: the other row's value.
  local.intensities[Td::KeyOf(10)].clear();
  EXPECT_EQ(local.GetLocalIntensity(100, 100), 1.0f);

  const struct {
    float stored;
    float result;
  } limits[] = {{-0.5f, 0.0f}, {1.5f, 1.0f}, {0.25f, 0.25f}, {kNan, 1.0f}};
  for (const auto& c : limits) {
    Td::LtmTuningData one;
    // A single entry at key 0 for both lux and nits answers this look-up without blending, so only
    // the limiting to 0..1 can alter the stored value. NaN comes out as 1.
    one.intensities[0] = {{0, c.stored}};
    EXPECT_EQ(one.GetLocalIntensity(10, 10), c.result) << c.stored;
  }
}

TEST(LtmTuningLookupTest, SrParamsCreateWeakensAndBlends) {
  const Td::SrCurveParams p = Sr(576, 0.9f);
  EXPECT_FALSE(Td::SrCurveParams::Create(std::nullopt, 1.0f).has_value());
  EXPECT_EQ(Td::SrCurveParams::Create(p, 1.0f), p);
  // At intensity 0 each y equals its x, a curve that changes nothing. The thresholds are not
  // weakened.
  const auto identity = Td::SrCurveParams::Create(p, 0.0f);
  ASSERT_TRUE(identity.has_value());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(identity->sr_lowlight_y[i], p.sr_lowlight_x[i]);
    EXPECT_FLOAT_EQ(identity->sr_normal_y[i], p.sr_normal_x[i]);
    EXPECT_FLOAT_EQ(identity->sr_highlight_y[i], p.sr_highlight_x[i]);
  }
  EXPECT_EQ(identity->sr_apl_threshold, p.sr_apl_threshold);

  const Td::SrCurveParams q = Sr(128, 0.5f);
  // A blend needs both sides. Falling back to the one that exists is left to the callers.
  EXPECT_FALSE(Td::SrCurveParams::Create(p, std::nullopt, 0.5f).has_value());
  EXPECT_FALSE(Td::SrCurveParams::Create(std::nullopt, q, 0.5f).has_value());
  const auto mid = Td::SrCurveParams::Create(p, q, 0.5f);
  ASSERT_TRUE(mid.has_value());
  // Thresholds blend like the curve points: halfway between 576 and 128 is 352, and the other
  // three follow in steps of 100.
  EXPECT_EQ(mid->sr_apl_threshold, (std::array<uint32_t, 4>{352, 452, 552, 652}));
  // Lowlight y at index 1 is the base itself, so 0.9 and 0.5 meet at 0.7. Highlight y at index 2
  // is base - 0.1, so 0.8 and 0.4 meet at 0.6.
  EXPECT_FLOAT_EQ(mid->sr_lowlight_y[1], 0.7f);
  EXPECT_FLOAT_EQ(mid->sr_highlight_y[2], 0.6f);
}

TEST(LtmTuningLookupTest, GtmSrParamsPicksAndBlendsLuxRows) {
  test::LogCapture log;
  Td::TuningData td;
  // Without lux rows there are no parameters to return. UpdateLtmControlParams then keeps the
  // points already in the caller's parameters.
  EXPECT_FALSE(td.GetGtmSrParams(100, 100, std::nullopt).has_value());
  td.global[Td::KeyOf(10)] = Row(Sr(100, 0.9f), {{Td::KeyOf(100), 0.5f}});
  td.global[Td::KeyOf(1000)] = Row(Sr(300, 0.5f));

  // Below the first and above the last row: that row, weakened by its own
  // intensity (none: 1).
  EXPECT_EQ(td.GetGtmSrParams(1, 100, std::nullopt),
            Td::SrCurveParams::Create(Sr(100, 0.9f), 0.5f));
  EXPECT_EQ(td.GetGtmSrParams(5000, 100, std::nullopt), Sr(300, 0.5f));
  // A forced intensity replaces the rows' own.
  EXPECT_EQ(td.GetGtmSrParams(5000, 100, 0.0f), Td::SrCurveParams::Create(Sr(300, 0.5f), 0.0f));
  // An intensity that is not a number counts as full strength.
  EXPECT_EQ(td.GetGtmSrParams(5000, 100, kNan), Sr(300, 0.5f));
  td.global[Td::KeyOf(10)].intensities[Td::KeyOf(100)] = kNan;
  EXPECT_EQ(td.GetGtmSrParams(1, 100, std::nullopt), Sr(100, 0.9f));
  // The valid intensity is put back because the blend below expects the lower row at half
  // strength.
  td.global[Td::KeyOf(10)].intensities[Td::KeyOf(100)] = 0.5f;
  // Between: blended at the lux position on the log scale.
  const auto mid = td.GetGtmSrParams(100, 100, std::nullopt);
  // Each row is weakened by its own intensity before the two are blended. 100 lux is halfway
  // between 10 and 1000 on the log scale, and the last argument is the weight of the second set.
  EXPECT_EQ(mid, Td::SrCurveParams::Create(Td::SrCurveParams::Create(Sr(100, 0.9f), 0.5f),
                                           Sr(300, 0.5f), 0.5f));
  // Rows within a tenth of a decade: the lower row.
  Td::TuningData close;
  close.global[Td::KeyOf(100)] = Row(Sr(100, 0.9f));
  close.global[Td::KeyOf(120)] = Row(Sr(300, 0.5f));
  EXPECT_EQ(close.GetGtmSrParams(110, 100, std::nullopt), Sr(100, 0.9f));

  // A row without parameters: the other row, with a warning.
  close.global[Td::KeyOf(100)].sr_params.reset();
  EXPECT_EQ(close.GetGtmSrParams(110, 100, std::nullopt), Sr(300, 0.5f));
  // The message gives lux, not the stored key of 100000.
  EXPECT_TRUE(log.Contains(android::base::WARNING, "GetGtmSrParams: no sr at lux: 100"));
  close.global[Td::KeyOf(100)].sr_params = Sr(100, 0.9f);
  close.global[Td::KeyOf(120)].sr_params.reset();
  EXPECT_EQ(close.GetGtmSrParams(110, 100, std::nullopt), Sr(100, 0.9f));
  EXPECT_TRUE(log.Contains(android::base::WARNING, "GetGtmSrParams: no sr at lux: 120"));
}

// ---- Derivation ----

// The SR curves and the points they were built from, as SetSrWithIntensity
// leaves them for `p` at intensity 1.
void ExpectSr(const Params& params, const Td::SrCurveParams& p) {
  EXPECT_EQ(params.sr_apl_threshold, p.sr_apl_threshold);
  EXPECT_EQ(params.sr_lowlight_x, p.sr_lowlight_x);
  EXPECT_EQ(params.sr_lowlight_y, p.sr_lowlight_y);
  EXPECT_EQ(params.sr_normal_y, p.sr_normal_y);
  EXPECT_EQ(params.sr_highlight_y, p.sr_highlight_y);
  // The curves are built at intensity 1 because the rows' strength is already in the y points;
  // applying it again would weaken them twice. Normal and highlight x are checked only through
  // these curves.
  EXPECT_EQ(params.sr_lowlight_curve,
            ToneMappingCurve::CreateFromSR(p.sr_lowlight_x, p.sr_lowlight_y, 1.0f));
  EXPECT_EQ(params.sr_normal_curve,
            ToneMappingCurve::CreateFromSR(p.sr_normal_x, p.sr_normal_y, 1.0f));
  EXPECT_EQ(params.sr_highlight_curve,
            ToneMappingCurve::CreateFromSR(p.sr_highlight_x, p.sr_highlight_y, 1.0f));
}

// Two lux rows (10 and 1000 lux), SR intensities by nits in the lower row,
// local intensities by lux and nits.
Td::TuningData TwoRowTuning() {
  Td::TuningData td;
  // The lower row goes from identity at 10 nits to full strength at 1000, while the upper row has
  // no intensities and stays at full strength. Nits therefore affect the SR result only through
  // the lower row.
  td.global[Td::KeyOf(10)] = Row(Sr(100, 0.9f), {{Td::KeyOf(10), 0.0f}, {Td::KeyOf(1000), 1.0f}});
  td.global[Td::KeyOf(1000)] = Row(Sr(300, 0.5f));
  td.local.intensities[Td::KeyOf(10)] = {{Td::KeyOf(10), 0.2f}, {Td::KeyOf(1000), 0.6f}};
  td.local.intensities[Td::KeyOf(1000)] = {{Td::KeyOf(10), 0.4f}, {Td::KeyOf(1000), 1.0f}};
  return td;
}

TEST(LtmControlParamsTest, DerivationOverLuxAndNits) {
  const struct {
    float lux;
    float nits;
  } cases[] = {{1, 10}, {10, 100}, {100, 100}, {100, 1000}, {316.2278f, 31.62278f}, {5000, 1}};
  // Lux and nits fall below, on, between and above the stored entries. At 100 lux and 100 nits
  // both positions are 0.5: the local rows give 0.4 and 0.7, which blend to 0.55, a weight of
  // about 140.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lux " << c.lux << " nits " << c.nits);
    Td td;
    Peer::SetModes(td, {{Mode::kDefault, TwoRowTuning()}});
    Params params;
    // Ratio 1 means no transition, so the zeros passed as the transition pair have no effect.
    ASSERT_EQ(td.UpdateLtmControlParams(1.0f, params, c.lux, c.nits, 0, 0), 0);

    // SR: the lower row weakened by its intensity at these nits, blended
    // with the upper row at the lux position.
    const float nits_t =
        std::clamp(LogT(Td::KeyOf(c.nits), Td::KeyOf(10), Td::KeyOf(1000)), 0.0f, 1.0f);
    const float lux_t =
        std::clamp(LogT(Td::KeyOf(c.lux), Td::KeyOf(10), Td::KeyOf(1000)), 0.0f, 1.0f);
    const auto lower = Td::SrCurveParams::Create(Sr(100, 0.9f), Lerp(0.0f, 1.0f, nits_t));
    std::optional<Td::SrCurveParams> expected;
    // At or below the first row, and above the last, one row is used as it is. Running it through
    // a blend could change the last bits, and ExpectSr compares exactly.
    if (c.lux <= 10) {
      expected = lower;
    } else if (c.lux > 1000) {
      expected = Sr(300, 0.5f);
    } else {
      expected = Td::SrCurveParams::Create(lower, Sr(300, 0.5f), lux_t);
    }
    ExpectSr(params, *expected);

    // Local strength: both rows looked up by nits, blended by lux.
    const float a = Lerp(0.2f, 0.6f, nits_t);
    const float b = Lerp(0.4f, 1.0f, nits_t);
    const float v = c.lux <= 10 ? a : (c.lux > 1000 ? b : Lerp(a, b, lux_t));
    // The weight is a whole number with 256 as full strength and its fraction dropped, so a
    // difference of up to 1 is allowed.
    EXPECT_NEAR(params.local_curve_strength_weight, 256.0f * v, 1.0f);
  }
}

TEST(LtmControlParamsTest, TransitionBlendsTowardTheCurrentPairByRatio) {
  const struct {
    float ratio;
    float lux;
    float transition_lux;
    // Share of the current pair in the blend. In the first case the current local strength is 0
    // and the other is 1, so a share of 0.75 gives 0.25 and a weight of 64.
    float current_weight;
  } cases[] = {
      {0.25f, 10, 5000, 0.75f},  // lux below the transition lux: 1 - ratio
      {0.25f, 5000, 10, 0.25f},  // otherwise: ratio
      {0.25f, 5000, 5000, 0.25f}, {0.0f, 10, 5000, 1.0f},  // 0 and 1 are no transitions
      {1.0f, 10, 5000, 1.0f},
  };
  Td::TuningData tuning;
  tuning.global[Td::KeyOf(10)] = Row(Sr(100, 0.9f));
  tuning.global[Td::KeyOf(1000)] = Row(Sr(500, 0.5f));
  // One nits entry per row makes the local strength depend on lux alone: 0 at 10 lux, 1 from 1000
  // lux up.
  tuning.local.intensities[Td::KeyOf(10)] = {{0, 0.0f}};
  tuning.local.intensities[Td::KeyOf(1000)] = {{0, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ratio " << c.ratio << " lux " << c.lux);
    Td td;
    Peer::SetModes(td, {{Mode::kDefault, tuning}});
    Params params;
    td.UpdateLtmControlParams(c.ratio, params, c.lux, 100, c.transition_lux, 100);
    const Td::SrCurveParams current = c.lux <= 10 ? Sr(100, 0.9f) : Sr(500, 0.5f);
    const Td::SrCurveParams other = c.transition_lux <= 10 ? Sr(100, 0.9f) : Sr(500, 0.5f);
    // With a share of 1 the current row is expected untouched, not as the result of a blend.
    ExpectSr(params, c.current_weight == 1.0f
                         ? current
                         : *Td::SrCurveParams::Create(other, current, c.current_weight));
    const float v_current = c.lux <= 10 ? 0.0f : 1.0f;
    const float v_other = c.transition_lux <= 10 ? 0.0f : 1.0f;
    EXPECT_EQ(params.local_curve_strength_weight,
              static_cast<uint32_t>(256.0f * Lerp(v_other, v_current, c.current_weight)));
  }
}

TEST(LtmControlParamsTest, TransitionWithoutSrForOnePairKeepsTheCurrentResult) {
  test::LogCapture log;
  Td::TuningData tuning;
  // 2000 lux lies between the rows at 1000 and 10000; the upper has no curve, so the one at 1000
  // is used. 1 lux lies below the first row, which has none, and finds nothing. The ratio then
  // plays no part in the SR result.
  tuning.global[Td::KeyOf(10)] = Row(std::nullopt);
  tuning.global[Td::KeyOf(10000)] = Row(std::nullopt);
  tuning.global[Td::KeyOf(1000)] = Row(Sr(500, 0.5f));
  Td td;
  Peer::SetModes(td, {{Mode::kDefault, tuning}});
  Params params;
  td.UpdateLtmControlParams(0.5f, params, 2000, 100, 1, 200);
  ExpectSr(params, Sr(500, 0.5f));
  EXPECT_TRUE(log.Contains(android::base::WARNING,
                           "UpdateLtmControlParams: during transition could not find SR for [lux "
                           "2000, nits 100] or [lux 1 nits 200], check config file!"));
}

TEST(LtmControlParamsTest, WithoutLuxRowsTheRatioIsTheSrIntensity) {
  Td td;
  Params params;
  // The built-in tuning has no rows to supply points or a strength, so the curves are rebuilt from
  // the points already in params, using the ratio as intensity.
  td.UpdateLtmControlParams(0.5f, params, 0, 0, 0, 0);
  EXPECT_EQ(params.global_curve_intensity, 0.5f);
  EXPECT_EQ(params.sr_lowlight_curve,
            ToneMappingCurve::CreateFromSR(params.sr_lowlight_x, params.sr_lowlight_y, 0.5f));
  EXPECT_EQ(params.sr_highlight_curve,
            ToneMappingCurve::CreateFromSR(params.sr_highlight_x, params.sr_highlight_y, 0.5f));
  // The ratio weakens only the SR curves; the local weight stays at full strength because no local
  // rows exist.
  EXPECT_EQ(params.local_curve_strength_weight, 256u);
  // A change of at most 0.01 keeps the curves.
  const Params before = params;
  td.UpdateLtmControlParams(0.505f, params, 0, 0, 0, 0);
  EXPECT_EQ(params, before);
}

TEST(LtmControlParamsTest, RecomputesOnlyWhenInputsOrTuningMoved) {
  Td td;
  Params params;
  // A marker that the derivation would overwrite with 256. If it survives, nothing was recomputed.
  params.local_curve_strength_weight = 7;
  // The first derivation with the built-in tuning at lux 0, nits 0, ratio 1
  // finds nothing moved.
  td.UpdateLtmControlParams(1.0f, params, 0.05f, 0.05f, 0, 0);
  EXPECT_EQ(params.local_curve_strength_weight, 7u);
  // A move of 0.1 in lux is enough to recompute, while the 0.05 above was not.
  td.UpdateLtmControlParams(1.0f, params, 0.1f, 0.0f, 0, 0);
  EXPECT_EQ(params.local_curve_strength_weight, 256u);

  params.local_curve_strength_weight = 7;
  // Movement is measured from the last inputs used, 0.1 lux and 0 nits, so both differ by only
  // about 0.05 here.
  td.UpdateLtmControlParams(1.0f, params, 0.15f, 0.05f, 0, 0);
  EXPECT_EQ(params.local_curve_strength_weight, 7u);
  td.NotifyStateChanged();
  td.UpdateLtmControlParams(1.0f, params, 0.15f, 0.05f, 0, 0);
  EXPECT_EQ(params.local_curve_strength_weight, 256u);
  // A derivation clears the flag; otherwise each later call would recompute too.
  EXPECT_FALSE(td.IsDirty());

  // A NaN ratio never equals the last one: recomputed every time.
  params.local_curve_strength_weight = 7;
  td.UpdateLtmControlParams(kNan, params, 0.15f, 0.05f, 0, 0);
  EXPECT_EQ(params.local_curve_strength_weight, 256u);
}

TEST(LtmControlParamsTest, ForcedValuesReplaceMeasuredAndLookedUpOnes) {
  Td td;
  Peer::SetModes(td, {{Mode::kDefault, TwoRowTuning()}});
  Peer::SetForcedLux(td, 5000.0f);
  Peer::SetForcedNits(td, 1000.0f);
  Params params;
  // The measured 1 lux and 1 nit would give the lower row as an identity and a local strength of
  // 0.2. The forced pair gives the upper row and strength 1, so the two outcomes cannot be
  // confused.
  td.UpdateLtmControlParams(1.0f, params, 1, 1, 0, 0);
  ExpectSr(params, Sr(300, 0.5f));
  EXPECT_EQ(params.local_curve_strength_weight, 256u);

  // Forced global intensity 0: the SR rows become the identity of their x
  // points; forced local intensity replaces the looked-up one.
  Peer::SetForcedGlobal(td, 0.0f);
  Peer::SetForcedLocal(td, 0.25f);
  // Needed because the inputs are the same as in the last call and the peer's setters do not mark
  // a change.
  td.NotifyStateChanged();
  td.UpdateLtmControlParams(1.0f, params, 1, 1, 0, 0);
  ExpectSr(params, *Td::SrCurveParams::Create(Sr(300, 0.5f), 0.0f));
  EXPECT_EQ(params.local_curve_strength_weight, 64u);

  const struct {
    // Forced values are limited to 0..1 as well, with NaN counting as 1. The weight is cut, not
    // rounded: 0.999 times 256 is 255.7 and gives 255.
    float forced;
    uint32_t weight;
  } weights[] = {{-1.0f, 0}, {2.0f, 256}, {kNan, 256}, {0.999f, 255}};
  for (const auto& w : weights) {
    Peer::SetForcedLocal(td, w.forced);
    td.NotifyStateChanged();
    td.UpdateLtmControlParams(1.0f, params, 1, 1, 0, 0);
    EXPECT_EQ(params.local_curve_strength_weight, w.weight) << w.forced;
  }
}

TEST(LtmControlParamsTest, SwitchesAndLocalValuesAreCopiedWhenSet) {
  Td::TuningData hdr;
  hdr.enable_sr_curve = false;
  hdr.local.enable_hist_offset = false;
  hdr.local.hist_offset = 40;
  hdr.local.enable_affine_grid_spatial_smooth = false;
  Td::TuningData def;
  def.enable_local_curve = false;
  def.local.hist_redistribution_ratio = 60;
  def.local.enable_hist_redistribution = false;

  Td td;
  Peer::SetModes(td, {{Mode::kDefault, def}, {Mode::kHdr, hdr}});
  Peer::SetActiveMode(td, Mode::kHdr);
  Params params;
  td.UpdateLtmControlParams(1.0f, params, 5, 5, 0, 0);
  Params expected;
  expected.enable_sr_curve = false;
  expected.enable_hist_offset = false;
  expected.hist_offset = 40;
  expected.enable_affine_grid_spatial_smooth = false;
  // Only the fields that the hdr mode sets have moved. The default mode's values do not fill the
  // gaps, so its enable_local_curve has no effect yet.
  EXPECT_EQ(params, expected);

  // An active mode missing from the map falls back to "default".
  Peer::SetActiveMode(td, Mode::kAod);
  td.NotifyStateChanged();
  td.UpdateLtmControlParams(1.0f, params, 5, 5, 0, 0);
  // The expectation is extended, not restarted: the default mode says nothing about hist_offset or
  // enable_sr_curve, so the values written for hdr stay in the caller's parameters.
  expected.enable_local_curve = false;
  expected.hist_redistribution_ratio = 60;
  expected.enable_hist_redistribution = false;
  EXPECT_EQ(params, expected);

  // Neither the active mode nor "default": an empty tuning.
  Peer::SetModes(td, {{Mode::kHdr, Td::TuningData{}}});
  // Starting from fresh parameters removes what the earlier modes left, which an empty tuning
  // would not clear. The local weight is still derived, so the 3 must go back to the default.
  params = Params{};
  params.local_curve_strength_weight = 3;
  td.UpdateLtmControlParams(1.0f, params, 5, 5, 0, 0);
  EXPECT_EQ(params, Params{});
}

TEST(LtmControlParamsTest, DisabledTuningRestoresTheDefaultsOnceAfterAChange) {
  Td td;
  Peer::SetModes(td, {{Mode::kDefault, TwoRowTuning()}});
  Peer::SetEnable(td, false);
  Peer::SetForcedGlobal(td, 0.5f);
  Peer::SetForcedLocal(td, 0.5f);
  Params params;
  // Values the tuning does not set, written over here so that the reset to defaults can be seen.
  params.hist_offset = 99;
  params.enable = false;
  td.UpdateLtmControlParams(1.0f, params, 500, 500, 0, 0);
  Params expected;
  // Forced intensities apply even while the tuning is disabled. They act on the default points,
  // not on the rows in the map, and 0.5 gives a local weight of 128.
  expected.SetSrWithIntensity(expected.sr_lowlight_x, expected.sr_lowlight_y, expected.sr_normal_x,
                              expected.sr_normal_y, expected.sr_highlight_x,
                              expected.sr_highlight_y, 0.5f);
  expected.local_curve_strength_weight = 128;
  EXPECT_EQ(params, expected);
  EXPECT_FALSE(td.IsDirty());

  // Not dirty: the parameters stay exactly as they are.
  params.hist_offset = 99;
  // Ratio, lux and nits all change, yet nothing is rewritten: while the tuning is disabled only
  // the dirty flag counts, and the previous call cleared it.
  td.UpdateLtmControlParams(0.3f, params, 5000, 5, 1, 1);
  EXPECT_EQ(params.hist_offset, 99u);
}

}  // namespace
}  // namespace lumetra::tavo
