// Construction of a tavo pipeline: its stage sets and records, the frame
// settings, the standard-display calibration, the file list, the stage
// locking operation and the display queries.
#include "tavo/tavo_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/log_capture.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Holds for a stage record that nothing has computed yet: disabled, not dirty, without a config
// and without an accessed callback. The LTM records are checked separately because their config is
// set from creation.
template <typename Record>
void ExpectPristine(const Record& record) {
  EXPECT_FALSE(record.enable);
  EXPECT_FALSE(record.dirty);
  EXPECT_EQ(record.config, nullptr);
  EXPECT_FALSE(static_cast<bool>(record.accessed_callback));
}

// Members are built in declaration order, so the device root exists before the library is
// constructed and outlives it on teardown. Each test creates its own pipeline from the library.
class TavoPipelineTest : public ::testing::Test {
 protected:
  // Sample panel's display info under the given id, marked as a standard display. The tests below
  // rely on that flag to get a pipeline that starts without reading calibration files.
  DisplayInfo Standard(int64_t id) {
    DisplayInfo info = ModelDisplayInfo(PanelModel::Sample(), id);
    info.is_standard_display = true;
    return info;
  }

  ScopedDeviceRoot root_;
  TavoLibrary library_{{}};
};

TEST_F(TavoPipelineTest, NewPipelineHasPristineStagesAndCreationSettings) {
  auto pipeline = library_.CreatePipeline(0, Standard(0));
  ASSERT_NE(pipeline, nullptr);
  const ILumetraTavo::IPipelineData& data = *pipeline;
  std::vector<const ILumetraTavo::IDpp*> dpp = data.Dpp();
  ASSERT_EQ(dpp.size(), 20u);
  for (size_t i = 0; i < dpp.size(); ++i) {
    // The interface list must follow channel order and point at the pipeline's own channels, not
    // at copies.
    EXPECT_EQ(dpp[i], &pipeline->DppChannel(i));
    ExpectPristine(dpp[i]->EotfLut());
    ExpectPristine(dpp[i]->Gm());
    ExpectPristine(dpp[i]->Dtm());
    ExpectPristine(dpp[i]->OetfLut());
    EXPECT_EQ(dpp[i]->SolidColor(), 0u);
    // Starts at -1 so that the 0 expected below can only have been written by GetHpLut.
    int64_t generation = -1;
    auto hp = dpp[i]->GetHpLut(generation);
    ASSERT_NE(hp, nullptr);
    EXPECT_TRUE(hp->empty());
    EXPECT_EQ(generation, 0);
  }
  const ILumetraTavo::IDqe* dqe = data.Dqe();
  ASSERT_NE(dqe, nullptr);
  ExpectPristine(dqe->DqeControl());
  ExpectPristine(dqe->GammaMatrix());
  ExpectPristine(dqe->DegammaLut());
  ExpectPristine(dqe->LinearMatrix());
  ExpectPristine(dqe->Cgc());
  ExpectPristine(dqe->RegammaLut());
  // The LTM records point at their images from the start.
  EXPECT_EQ(dqe->LtmHistogramConfig().config, &pipeline->DqeStages().ltm.histogram.GetImage());
  EXPECT_EQ(dqe->LtmRenderingConfig().config, &pipeline->DqeStages().ltm.rendering.GetImage());
  ASSERT_NE(data.Panel(), nullptr);
  EXPECT_EQ(data.Panel()->GetAdjustedBrightnessLevel(), 0u);

  const auto& settings = pipeline->Settings();
  EXPECT_TRUE(settings.ambient_tm);
  EXPECT_TRUE(settings.adaptive_sat);
  EXPECT_FALSE(settings.gamma22_dtm);
  EXPECT_TRUE(settings.gamma22_3dlut);
  EXPECT_EQ(settings.min_hlg_nits_cap, 400.0f);
  EXPECT_EQ(settings.max_st2084_nits_cap, 10000.0f);
  const DisplayScene& last = pipeline->LastScene();
  EXPECT_EQ(last.refresh_rate, 60.0f);
  EXPECT_EQ(last.operation_rate, 120u);
  EXPECT_EQ(last.temperature, 0xFFFFFFFFu);
  EXPECT_TRUE(last.ltm_sr_in_gtm);
  EXPECT_EQ(last.dpu_bit_depth, DPU_BIT_DEPTH_10);
  EXPECT_EQ(pipeline->GetCalibrationInfo(), CalibrationInfo{});
}

TEST_F(TavoPipelineTest, SecondaryInterfacesReachTheSameStages) {
  auto pipeline = library_.CreatePipeline(0, Standard(0));
  const ILumetraTavo::IDpp* dpp = pipeline->Dpp()[3];
  // Each implicit conversion selects another base interface of the same object, which may shift
  // the pointer. Comparing record addresses rather than values proves that a call through any of
  // these bases ends at the one record the stage owns, even while all records still hold equal
  // defaults.
  const ILumetraTavo::IDppData::IGmData* gm = dpp;
  const ILumetraMARL::IDppData::IDtmData* dtm = dpp;
  const ILumetraTavo::IDppData::IOetfLutData* oetf = dpp;
  EXPECT_EQ(&gm->Gm(), &pipeline->DppChannel(3).gm.Record());
  EXPECT_EQ(&dtm->Dtm(), &pipeline->DppChannel(3).dtm.Record());
  EXPECT_EQ(&oetf->OetfLut(), &pipeline->DppChannel(3).oetf.Record());
  const ILumetraTavo::IDqe* dqe = pipeline->Dqe();
  const ILumetraMARL::IDqeData::ICgcData* cgc = dqe;
  const ILumetraTavo::IDqeData::IRegammaLutData* regamma = dqe;
  EXPECT_EQ(&cgc->Cgc(), &pipeline->DqeStages().cgc.Record());
  EXPECT_EQ(&regamma->RegammaLut(), &pipeline->DqeStages().regamma.Record());
}

TEST_F(TavoPipelineTest, StandardDisplayOffersNaturalModesAndALinearCgc) {
  LogCapture log;
  auto pipeline = library_.CreatePipeline(4, Standard(4));
  const std::vector<RenderIntent> colorimetric{RenderIntent::COLORIMETRIC};
  EXPECT_THAT(
      pipeline->ColorModesAndRenderIntents(),
      ElementsAre(Pair(ColorMode::NATIVE, colorimetric), Pair(ColorMode::SRGB, colorimetric),
                  Pair(ColorMode::DISPLAY_P3, colorimetric)));
  auto store = pipeline->GetCalData();
  // The store hands out a weak reference; the shared pointer from lock() keeps the table alive for
  // the comparison.
  auto cgc = store->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE).lock();
  ASSERT_NE(cgc, nullptr);
  marl::CgcConfigType identity;
  // The stage's own linear table is the reference, so the test does not depend on the table's size
  // or number format.
  pipeline->CgcStage().PopulateLinear(identity);
  EXPECT_EQ(*cgc, identity);
  // The tables are inspected under the store's mutex, which stays held until the test ends.
  std::lock_guard<std::mutex> lock(store->Mutex());
  // One outer and one inner entry mean that the table fetched above is the only one for the
  // nominal mode.
  EXPECT_EQ(store->CgcTable(BM_NOMINAL).size(), 1u);
  EXPECT_EQ(store->CgcTable(BM_NOMINAL).begin()->second.size(), 1u);
  EXPECT_TRUE(store->CgcTable(BM_HBM).empty());
  // No calibration file is read.
  EXPECT_FALSE(log.ContainsSubstr(android::base::INFO, "loading "));
}

TEST_F(TavoPipelineTest, FileListsShareCommonPrefixesAndNamePanelOnes) {
  DisplayInfo a = Standard(0);
  DisplayInfo b = Standard(1);
  // Only the panel name matters for the prefixes; the differing ids play no part until GetPath is
  // given one.
  b.panel_name = "other";
  auto fa = library_.BuildPipelineFiles(a);
  auto fb = library_.BuildPipelineFiles(b);
  const std::vector<std::string> expected_a = {
      "/mnt/vendor/persist/display/factory_cal",
      "/vendor/etc/display_golden_cal",
      "/vendor/etc/display_golden_" + a.panel_name + "_cal",
      "/vendor/etc/lumetradata_cal",
      "/vendor/etc/lumetradata_dev_cal",
      "/vendor/etc/lumetradata_" + a.panel_name + "_cal",
      "/vendor/etc/panel_config_" + a.panel_name + "_cal"};
  // The list is indexable in a fixed order and also has named members, such as factory and
  // panel_config, that the checks after the loop use.
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fa[i].prefix, expected_a[i]);
    EXPECT_EQ(fa[i].is_factory, i == 0);
    // These three entries contain the panel name, so they differ between the two displays; the
    // other four must be identical.
    const bool per_panel = i == 2 || i == 5 || i == 6;
    EXPECT_EQ(fa[i].prefix == fb[i].prefix, !per_panel);
  }
  EXPECT_EQ(fb.panel_config.prefix, "/vendor/etc/panel_config_other_cal");
  EXPECT_EQ(fa.factory.source, CalFileSourceType::Factory);
  EXPECT_EQ(fa.panel_golden.source, CalFileSourceType::Golden);
  EXPECT_EQ(fa.panel_color_data.source, CalFileSourceType::ColorData);
  EXPECT_EQ(fa.panel_config.source, CalFileSourceType::PanelConfig);
  // The id is appended without a separator, sign included: "factory_cal" and -1 give
  // "factory_cal-1".
  EXPECT_EQ(fa.factory.GetPath(-1), "/mnt/vendor/persist/display/factory_cal-1");
}

TEST_F(TavoPipelineTest, LockingAStageRaisesThePendingUpdate) {
  auto pipeline = library_.CreatePipeline(0, Standard(0));
  DisplayScene scene;
  // Baseline: a default scene alone asks for no update, so the true result for the same scene
  // further down comes from the lock.
  EXPECT_FALSE(pipeline->CheckUpdateNeeded(scene));
  auto locked = std::make_shared<const marl::CgcConfigType>();
  auto& cgc = pipeline->DqeStages().cgc;
  // Locking goes through the pipeline rather than the stage, because the pipeline also has to mark
  // its locked data dirty for CheckUpdateNeeded to see the change.
  pipeline->SetLockedConfig(cgc, locked);
  EXPECT_EQ(cgc.LockedConfig(), locked);
  EXPECT_TRUE(pipeline->LockedDataDirty());
  EXPECT_TRUE(pipeline->CheckUpdateNeeded(scene));
  // A null config releases the lock.
  pipeline->SetLockedConfig(cgc, nullptr);
  EXPECT_EQ(cgc.LockedConfig(), nullptr);
}

TEST_F(TavoPipelineTest, LtmComputationRefusesAnEmptyHistogram) {
  auto pipeline = library_.CreatePipeline(0, Standard(0));
  // make_unique value-initializes the struct, so every histogram bin is zero.
  auto histogram = std::make_unique<drm_vs_ltm_histogram_data>();
  auto filter = std::make_unique<drm_vs_ltm_af_filter_v2>();
  auto tone = std::make_unique<drm_vs_ltm_tone_adj>();
  // The refusal is reported as a negative return value.
  EXPECT_EQ(pipeline->Dqe()->ComputeLtmTmData(*histogram, 1.0f, *filter, *tone), -61);
}

TEST_F(TavoPipelineTest, BlendingPropertyBeforeTheFirstFrame) {
  auto pipeline = library_.CreatePipeline(0, Standard(0));
  // The outputs start from zero values and false, so the flag checked below must have been set by
  // the call. No scene has been applied yet, which makes these the pipeline's initial blending
  // answers.
  PixelFormat format{};
  Dataspace dataspace{};
  bool flag = false;
  EXPECT_EQ(pipeline->GetBlendingProperty(format, dataspace, flag), 0);
  EXPECT_EQ(dataspace,
            Dataspace::STANDARD_BT709 | Dataspace::TRANSFER_SRGB | Dataspace::RANGE_FULL);
  EXPECT_EQ(format, PixelFormat::RGBA_8888);
  EXPECT_TRUE(flag);
}

TEST_F(TavoPipelineTest, BrightnessTableIsAFreshCopyEachTime) {
  auto pipeline = library_.CreatePipeline(0, Standard(0));
  std::unique_ptr<const IBrightnessTable> table;
  ASSERT_EQ(pipeline->GetBrightnessTable(table), 0);
  // Kept for its address only. The second call replaces the table this points to, so it must not
  // be dereferenced afterwards.
  const IBrightnessTable* first = table.get();
  auto dbv = table->BrightnessToDbv(0.25f);
  ASSERT_EQ(pipeline->GetBrightnessTable(table), 0);
  // The addresses are sure to differ only because the new table is created while the old one is
  // still owned by the unique_ptr; freeing first could let the allocator reuse the address.
  EXPECT_NE(table.get(), first);
  // The copies are distinct objects but must map the same brightness to the same level. The
  // has_value check rules out two empty results comparing equal.
  EXPECT_EQ(table->BrightnessToDbv(0.25f), dbv);
  EXPECT_TRUE(dbv.has_value());
}

TEST_F(TavoPipelineTest, RefreshRateCompensationFollowsTheCurrentStore) {
  // The factory file is on disk before the pipeline is created, yet compensation is still off
  // afterwards: creating a standard display does not pick the file up.
  WriteSamplePanelOrFail(root_.root(), 0);
  auto pipeline = library_.CreatePipeline(0, Standard(0));
  EXPECT_FALSE(pipeline->IsRrCompensationEnabled());
  // The service loads the factory file, which carries compensation
  // regammas: a new store is swapped in.
  ASSERT_EQ(pipeline->LoadCal(library_.FactoryDesc()), 0);
  // Asked through the pipeline again after the load, so the answer must come from the store now in
  // place and not from a value remembered at creation.
  EXPECT_TRUE(pipeline->IsRrCompensationEnabled());
  EXPECT_EQ(pipeline->GetCalibratedSerialNumber(), PanelModel::Sample().serial);
}

}  // namespace
}  // namespace lumetra::test
