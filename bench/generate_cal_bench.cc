// One whole on-device calibration generation of a display on the simulated
// panel: the cross-calibration (measured colours, parameter file, three pools,
// three model runs, checks, anchoring, peaks) and the smooth calibration
// (LUT file, DDIC gamma tables, offsets, export), both written into a fresh
// store. Creating the display runs the generation once, which persists the
// panel's DDIC data; every measured run reads it back from that file. A
// second case runs it for the bundled sample panel's second display, a third
// the run of that display once its saved calibration is current.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <system_error>

#include "kest/incal/ddic_reader.h"
#include "kest/incal/kest_rgbw_ddic_reader.h"
#include "peak_rss.h"
#include "support/ddic_fixture.h"
#include "support/ddic_simulator.h"
#include "support/pipeline_fixture.h"
#include "support/proto_test_util.h"
#include "support/second_display_fixture.h"
#include "support/smooth_cal_fixture.h"
#include "support/temp_dir.h"
#include "support/xcal_fixture.h"

namespace {

using lumetra::kest::CalGenResult;
namespace test = lumetra::test;

// Whole generations of the display into a fresh store each, or with
// `skipped` the run of a display whose saved calibration is current (the
// serial and versions it recorded): both steps SKIPPED. The counter
// peak_rss_MiB is the process's peak resident set during the runs.
template <typename Pipeline>
void MeasureGenerateCal(benchmark::State& state, const Pipeline& pipeline, bool skipped = false) {
  if (pipeline == nullptr) {
    state.SkipWithError("no pipeline");
    return;
  }
  const CalGenResult expected = skipped ? CalGenResult::SKIPPED : CalGenResult::SUCCESSFUL;
  // Creating the pipeline generated and saved its calibration; these are
  // the versions that calibration recorded.
  const auto versions = pipeline->CalGenVersions();
  const std::string serial = skipped ? pipeline->GetDisplayInfo().panel_serial : "";
  lumetra::bench::ResetPeakRss();
  for (auto _ : state) {
    auto store = pipeline->NewCalData();
    const auto [xcal, scal] = skipped
                                  ? pipeline->GenerateCal(store, serial, versions[1], versions[0],
                                                          versions[2], versions[3], false)
                                  : pipeline->GenerateCal(store, "", "", "", "", "", false);
    if (xcal != expected || scal != expected) {
      state.SkipWithError("GenerateCal did not give the expected results");
      return;
    }
    benchmark::DoNotOptimize(store);
  }
  state.counters["peak_rss_MiB"] = lumetra::bench::PeakRssMiB();
}

void BM_GenerateCal(benchmark::State& state) {
  test::ScopedDeviceRoot root;
  test::DdicSimulator sim;
  test::PanelModel model = test::PanelModel::Sample();
  model.name = "kalvor-gen";
  const test::RgbwTextLayout layout;
  sim.SetExtinfo(false, test::DdicSimulator::ExtinfoText(68, 17));
  sim.SetRgbwFromModel(false, model, layout);
  sim.SetGammaFromModel(false, test::GammaFamily::kSdc, test::SampleSmoothCalDescriptor(), model,
                        {{120, {{500, 0.01}}}});
  root.Prepare(lumetra::kest::DdicReader::GetDdicDataPbFile(false));
  const lumetra::kest::DdicReaderInterface::PanelData panel(model.name, model.serial);
  if (!test::WriteTextFile(
          test::BuildXcalDesc(test::MeasureRgbw(model), layout),
          root.Prepare(lumetra::kest::KestRgbwDdicReader::DescriptorPath(panel, true))) ||
      !test::WriteXcalData(root.root(), model) ||
      test::WriteSampleSmoothCalLut(root.root(), model) != 0) {
    state.SkipWithError("cannot write the generation inputs");
    return;
  }
  test::TavoLibrary library({});
  MeasureGenerateCal(state, library.CreatePipeline(0, test::ModelDisplayInfo(model, 0)));
}
BENCHMARK(BM_GenerateCal)->Unit(benchmark::kMillisecond);

// The same for the bundled sample panel's second display, with no simulated
// panel: its checked-in files (the persisted DDIC data among them) and the
// cross-calibration data the build generates for it.
void BM_GenerateCalSampleSecondDisplay(benchmark::State& state, bool skipped) {
  test::ScopedDeviceRoot root;
  std::error_code ec;
  std::filesystem::copy(LUMETRA_SOURCE_DIR "/data/sample_panel", root.root(),
                        std::filesystem::copy_options::recursive, ec);
  const test::PanelModel model = test::SecondDisplayModel();
  if (ec || !test::WriteXcalData(root.root(), model)) {
    state.SkipWithError("cannot set up the sample panel");
    return;
  }
  test::TavoLibrary library({});
  MeasureGenerateCal(
      state,
      library.CreatePipeline(1, test::ModelDisplayInfo(model, 1, lumetra::DISPLAY_SECONDARY)),
      skipped);
}
BENCHMARK_CAPTURE(BM_GenerateCalSampleSecondDisplay, Generated, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenerateCalSampleSecondDisplay, SavedSkipped, true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
