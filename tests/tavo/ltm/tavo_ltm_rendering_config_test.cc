/*
 * Runs the LTM rendering config through its whole use: defaults, loading a tuning file, computing
 * a frame and dumping its state as text. Most tests build a synthetic histogram with Counts, pass
 * it to Compute and inspect the filter and tone adjustment collected in an Output. The tuning
 * tests first write files under a temporary device root, which must exist before LoadColorData is
 * called. A run also stores the control parameters it derives in the config, so the tests read
 * them back afterwards.
 */
#include "tavo/ltm/tavo_ltm_rendering_config.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/log_capture.h"
#include "support/ltm_frames.h"
#include "support/panel_fixture.h"
#include "support/temp_dir.h"
#include "tavo/ltm/tavo_ltm_templates.h"

namespace lumetra::tavo {
namespace {

namespace pb = ::lumetra::tavo::ltm::proto;
using Config = TavoLtmRenderingConfig;

// A frame whose cells spread their 19 x 42 samples over the bins [lo, hi).
std::vector<uint16_t> Counts(int lo, int hi) {
  // Integer division sets the count per bin: 230 / 12 = 19 and 512 / 12 = 42 give 798 samples, so
  // Counts(0, 64) puts 798 / 64 = 12 in each bin, 768 in total. hi must be greater than lo, or the
  // division fails.
  return test::BandLtmHistogram(lo, hi, static_cast<uint16_t>((230 / 12) * (512 / 12) / (hi - lo)));
}

// Holds both results of a run, prefilled with a byte pattern so that a test can tell whether the
// run wrote to them.
struct Output {
  drm_vs_ltm_af_filter_v2 filter;
  drm_vs_ltm_tone_adj tone_adj;

  Output() {
    // memset sets the padding bytes as well, which lets Untouched compare whole structures with
    // memcmp.
    std::memset(&filter, 0x5A, sizeof(filter));
    std::memset(&tone_adj, 0x5A, sizeof(tone_adj));
  }
  // Compares with a newly patterned Output. A write that happened to store 0x5A again would go
  // unnoticed.
  bool Untouched() const {
    Output fresh;
    return std::memcmp(&filter, &fresh.filter, sizeof(filter)) == 0 &&
           std::memcmp(&tone_adj, &fresh.tone_adj, sizeof(tone_adj)) == 0;
  }
};

// Runs one frame and returns its status. Null counts become a null histogram pointer. The hardware
// parameters are rebuilt on each call and then dropped, so a test that needs what the run writes
// into them has to call ComputeLtmTmData itself.
int Compute(const Config& config, std::vector<uint16_t>* counts, Output& out, uint16_t apl = 600,
            float ratio = 1.0f) {
  drm_vs_ltm_histogram_data hist{};
  hist.apl = apl;
  hist.hist = counts != nullptr ? counts->data() : nullptr;
  Config::AlgoParameters hw = test::FullGridLtmParameters();
  return config.ComputeLtmTmData(hw, ratio, hist, out.filter, out.tone_adj);
}

TEST(LtmRenderingConfigTest, StartsFromTheTemplateWithBuiltInParameters) {
  Config config;
  EXPECT_EQ(std::memcmp(&config.GetImage(), &kLtmRenderingConfigTemplate,
                        sizeof(drm_vs_ltm_rendering_config_v2)),
            0);
  EXPECT_EQ(config.DisplayStage().Record().config, &config.GetImage());
  EXPECT_EQ(config.ControlParams(), Config::ControlParameters{});
  EXPECT_EQ(config.FilterWeight(), 512u);
  EXPECT_FALSE(config.ForcedLumaAverage().has_value());
  EXPECT_EQ(config.GridRows(), 12);
  EXPECT_TRUE(config.LastBlock().ltm_sr_in_gtm);
}

TEST(LtmRenderingConfigTest, HistogramWithoutCountsLeavesTheOutputsUntouched) {
  Config config;
  test::LogCapture log;
  std::vector<uint16_t> zeros(kLtmHistogramCounts, 0);
  // The cast is needed because a braced list in a range-for must have elements of one type, and
  // nullptr alone would not match &zeros.
  for (std::vector<uint16_t>* counts : {static_cast<std::vector<uint16_t>*>(nullptr), &zeros}) {
    log.Clear();
    Output out;
    // A missing count array and one holding only zeros end the same way: status -61, one error
    // message and no write to either output.
    EXPECT_EQ(Compute(config, counts, out), -61);
    EXPECT_TRUE(out.Untouched());
    EXPECT_EQ(log.Messages(android::base::ERROR),
              std::vector<std::string>{"ComputeLtmTmData: no histogram data provided"});
  }
}

TEST(LtmRenderingConfigTest, SuccessfulRunFillsFilterAndMarksToneAdjustment) {
  Config config;
  std::vector<uint16_t> counts = Counts(0, 64);
  drm_vs_ltm_histogram_data hist{};
  hist.apl = 600;
  hist.hist = counts.data();
  Config::AlgoParameters hw = test::FullGridLtmParameters();
  Output out;
  ASSERT_EQ(config.ComputeLtmTmData(hw, 1.0f, hist, out.filter, out.tone_adj), 0);
  // The run reports through the parameters passed in, which is why this test does not go through
  // Compute.
  EXPECT_EQ(hw.flag1, 1);
  EXPECT_EQ(hw.flag2, 1);
  EXPECT_EQ(out.tone_adj.enable, 1);
  EXPECT_EQ(out.tone_adj.lut_count, 129u);
  EXPECT_EQ(out.filter.weight, 512);
  // The identity of a flat frame is near 1.0 in gain bits 10 and the tone
  // adjustment runs from 0 up.
  EXPECT_NEAR(out.filter.gains[0], 1024, 128);
  EXPECT_EQ(out.tone_adj.lut[0], 0u);
  // The table must never fall from one entry to the next; equal neighbours are allowed.
  for (size_t i = 1; i < 129; ++i) EXPECT_GE(out.tone_adj.lut[i], out.tone_adj.lut[i - 1]);

  // Only the low 16 bits of the weight reach the filter.
  config.FilterWeight() = 0x10203;
  ASSERT_EQ(Compute(config, &counts, out), 0);
  EXPECT_EQ(out.filter.weight, 0x0203);
}

TEST(LtmRenderingConfigTest, ForcedLumaAverageReplacesTheHistogramApl) {
  std::vector<uint16_t> counts = Counts(0, 64);
  Config reference;
  Output at300, at3000;
  ASSERT_EQ(Compute(reference, &counts, at300, 300), 0);
  ASSERT_EQ(Compute(reference, &counts, at3000, 3000), 0);
  // Guards the comparison below: if an APL of 300 and one of 3000 gave the same table, a match
  // would not show which of them was used.
  ASSERT_NE(std::memcmp(at300.tone_adj.lut, at3000.tone_adj.lut, sizeof(at300.tone_adj.lut)), 0);

  Config forced;
  forced.ForcedLumaAverage() = 0x1012C;  // low 16 bits: 300
  Output out;
  // The histogram says 3000, yet the results must equal those of the 300 run. The forced value
  // 0x1012C is 65536 + 300, so its upper bits must be dropped.
  ASSERT_EQ(Compute(forced, &counts, out, 3000), 0);
  EXPECT_EQ(std::memcmp(out.tone_adj.lut, at300.tone_adj.lut, sizeof(out.tone_adj.lut)), 0);
  EXPECT_EQ(std::memcmp(out.filter.gains, at300.filter.gains, sizeof(out.filter.gains)), 0);
}

// ---- Tuning file and the derivation inputs ----

const std::string kDir = "/vendor/etc/displayconfig/";

// Parsing the text first catches mistakes in a test's own data. An ASSERT that fails here leaves
// only this helper, not the calling test.
void WriteTuning(const test::ScopedDeviceRoot& root, const std::string& name,
                 const std::string& text) {
  pb::CorvoLtmTuningData m;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  ASSERT_TRUE(test::WriteTextFile(m, root.Prepare(kDir + name)));
}

TEST(LtmRenderingConfigTest, RunDerivesControlParametersFromLuxNitsAndTransitionPair) {
  test::ScopedDeviceRoot root;
  // The file name joins the panel name "p1" and the display id 0, matching the arguments of
  // LoadColorData below.
  WriteTuning(root, "ltm_td_p10.txt", R"pb(
    panel_name: "p1"
    tuning_data {
      key: "default"
      value {
        enable_local_curve: ON
        enable_sr_curve: ON
        local {
          intensities {
            d { lux: 10 nits: 100 intensity: 0 }
            d { lux: 1000 nits: 100 intensity: 1 }
          }
        }
      }
    })pb");
  Config config;
  ASSERT_EQ(config.LoadColorData("p1", 0), 0);
  std::vector<uint16_t> counts = Counts(0, 64);
  Output out;

  config.Lux() = 100;
  config.Nits() = 100;
  ASSERT_EQ(Compute(config, &counts, out), 0);
  // 100 lux lies midway between 10 and 1000 on a logarithmic scale, so the intensity is 0.5 and
  // the weight 0.5 * 256 = 128. Linear interpolation would give about 23.
  EXPECT_EQ(config.ControlParams().local_curve_strength_weight, 128u);

  // A transition from 1000 lux: below the transition lux the current pair
  // weighs 1 - ratio.
  config.LastBlock().transition_lux = 1000;
  // This pair falls on the upper table point, whose intensity is 1. The blended 0.625 then becomes
  // 0.625 * 256 = 160.
  config.LastBlock().transition_nits = 100;
  ASSERT_EQ(Compute(config, &counts, out, 600, 0.25f), 0);
  // 0.75 * 0.5 + 0.25 * 1 = 0.625.
  EXPECT_EQ(config.ControlParams().local_curve_strength_weight, 160u);
}

// A usable panel file wins over the common one. A file that is absent is no error, even when both
// are, but one that is present and unusable costs a warning and leads on to the common file. The
// load fails with -22 when both are unusable. A common file is accepted although its panel name
// differs from the device's.
TEST(LtmRenderingConfigTest, TuningFilePanelSpecificFirstThenCommon) {
  const std::string kPanelFile = R"pb(desc: "panel" panel_name: "p1")pb";
  const std::string kCommonFile = R"pb(desc: "common" panel_name: "any")pb";
  const struct {
    const char* name;
    int64_t id;
    std::vector<std::pair<std::string, std::string>> files;
    int status;
    std::string desc;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
  } cases[] = {
      {"panel file",
       0,
       {{"ltm_td_p10.txt", kPanelFile}, {"ltm_td_common.txt", kCommonFile}},
       0,
       "panel",
       {},
       {}},
      {"negative id", -1, {{"ltm_td_p1-1.txt", kPanelFile}}, 0, "panel", {}, {}},
      {"common only", 0, {{"ltm_td_common.txt", kCommonFile}}, 0, "common", {}, {}},
      {"nothing", 0, {}, 0, "", {}, {}},
      {"panel file of another panel",
       0,
       {{"ltm_td_p10.txt", R"pb(desc: "other" panel_name: "p2")pb"},
        {"ltm_td_common.txt", kCommonFile}},
       0,
       "common",
       {"LoadColorData: failed to load panel specific LTM data"},
       {"LoadColorData: device panel p1 and tuning data panel name p2 mismatch"}},
      {"both unusable",
       0,
       {{"ltm_td_p10.txt", R"pb(panel_name: "p2")pb"}, {"ltm_td_common.pb", "garbage"}},
       -22,
       "",
       {"LoadColorData: failed to load panel specific LTM data",
        "LoadColorData: failed to load common LTM data"},
       {"LoadColorData: device panel p1 and tuning data panel name p2 mismatch",
        "LoadColorData: invalid pb format /vendor/etc/displayconfig/ltm_td_common.pb",
        "failed to load ltm color data error: -22"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps the files of one case from being found by the next.
    test::ScopedDeviceRoot root;
    for (const auto& [name, text] : c.files) {
      // The .pb content is deliberately not a valid message, so it is written raw; WriteTuning
      // would reject it while parsing.
      if (name.ends_with(".pb")) {
        FILE* f = fopen(root.Prepare(kDir + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
      } else {
        WriteTuning(root, name, text);
      }
    }
    // Capture begins after the files are written, so the expected lists need to cover only what
    // the load logs.
    test::LogCapture log;
    Config config;
    EXPECT_EQ(config.LoadColorData("p1", c.id), c.status);
    EXPECT_EQ(config.TuningData().Description(), c.desc);
    // The device's panel name is kept in every case, including after a common file naming "any"
    // and after a failed load.
    EXPECT_EQ(config.TuningData().PanelName(), "p1");
    EXPECT_EQ(log.Messages(android::base::WARNING), c.warnings);
    EXPECT_EQ(log.Messages(android::base::ERROR), c.errors);
    if (c.files.empty()) {
      EXPECT_TRUE(log.Messages().empty());
    }
  }
}

// ---- State text ----

TEST(LtmRenderingConfigTest, DumpStateShowsStageInputsAndControlParameters) {
  Config config;
  // The whole text is compared, separators and spaces included. No forced luma average appears
  // while none is set.
  EXPECT_EQ(config.DumpState(0),
            "enable:0 lux:0 nits:0\n"
            "  algo_ctl:{\n"
            "    enable_local_curve:1 enable_sr_curve:1 enable_sr_in_gtm:1 enable_hist_offset:1 "
            "hist_offset:20 enable_hist_redistribution:1 hist_redistribution_ratio:25\n"
            "    enable_affine_grid_spatial_smooth:1 hist_grid_depth_bit:6 "
            "local_curve_strength_weight:256 sr_apl_threshold:[128 576 1600 2560]\n"
            "    internal:{sr_lowlight_x:[0 0.1 0.7 1] sr_lowlight_y:[0 0.9 0.96 1] "
            "sr_normal_x:[0 0.1 0.6 1] sr_normal_y:[0 0.6 0.6 1] sr_highlight_x:[0,0.3 0.7,1] "
            "sr_highlight_y:[0 0.35 0.75 1] global_curve_intensity:1}\n"
            "  }");

  config.ForcedLumaAverage() = 300;
  config.Lux() = 123.5f;
  config.ControlParams().enable_hist_offset = false;
  const std::string text = config.DumpState(2);
  // The argument indents the nested lines but not the first one: algo_ctl moves from two spaces at
  // 0 to four at 2.
  EXPECT_TRUE(
      text.starts_with("enable:0 lux:123.5 nits:0 force_luma_ave:300\n    algo_ctl:{\n"
                       "      enable_local_curve:1"))
      << text;
  EXPECT_NE(text.find(" enable_hist_offset:0 "), std::string::npos);
  EXPECT_TRUE(text.ends_with("global_curve_intensity:1}\n    }")) << text;
}

}  // namespace
}  // namespace lumetra::tavo
