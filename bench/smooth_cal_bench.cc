// Time of one smooth-calibration run for the sample panel: its LUT file, its
// DDIC gamma tables at 60 and 120 Hz read from the persisted DDIC data file
// (four bands of the SDC layout of panel type 68 from revision 17, served by
// the simulated panel once to fill the file), all bands computed and
// exported in service form.
//
// "Generate": construction, Init (the LUT file's six sections), Run and
// ExportRegamma, as calibration generation calls them. "Run": Run and
// ExportRegamma of an object that was initialised once. Logging is off.
#include <android-base/file.h>
#include <android-base/logging.h>
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "kest/incal/ddic_reader.h"
#include "kest/incal/kest_smooth_cal.h"
#include "support/ddic_simulator.h"
#include "support/panel_fixture.h"
#include "support/smooth_cal_fixture.h"
#include "support/temp_dir.h"

namespace {

using lumetra::kest::smoothcal::KestSmoothCal;

constexpr const char* kPanel = "kalvor-sample-oled-a1";

struct Setup {
  Setup() {
    android::base::SetMinimumLogSeverity(android::base::FATAL);
    const lumetra::test::PanelModel model = lumetra::test::PanelModel::Sample();
    serial = model.serial;
    sim.SetExtinfo(false, lumetra::test::DdicSimulator::ExtinfoText(68, 17));
    sim.SetGammaFromModel(false, lumetra::test::GammaFamily::kSdc,
                          lumetra::test::SampleSmoothCalDescriptor(), model,
                          {{120, {{365, 0.01}, {500, -0.01}, {938, 0.02}}}});
    ok = android::base::WriteStringToFile(
        lumetra::test::BuildSampleSmoothCalLut(),
        root.Prepare(lumetra::test::SmoothCalLutDevicePath(kPanel)));
    // The RGBW acquisition creates the persisted file; a first run adds the
    // gamma lines to it.
    root.Prepare(lumetra::kest::DdicReader::GetDdicDataPbFile(false));
    lumetra::kest::DdicReaderInterface::PanelData panel(kPanel, serial);
    ddic_data::proto::Data data;
    data.set_rgbw_data(std::string(96, '1'));
    ok = ok && lumetra::kest::DdicReader::WriteProtoData(panel, data) == 0;
    std::map<uint32_t, std::vector<double>> out;
    ok = ok && Generate(out) == 0 && out.size() == 4;
    commands = sim.Commands(false).size();
  }

  int Generate(std::map<uint32_t, std::vector<double>>& out) const {
    KestSmoothCal cal(lumetra::test::RegammaPositions(), 16384, 16383);
    int status = cal.Init(kPanel, serial);
    if (status == 0) status = cal.Run(false);
    if (status == 0) status = cal.ExportRegamma(out);
    return status;
  }

  lumetra::test::ScopedDeviceRoot root;
  lumetra::test::DdicSimulator sim;
  std::string serial;
  size_t commands = 0;
  bool ok = false;
};

Setup& Get() {
  static Setup* setup = new Setup();
  return *setup;
}

// Fails the benchmark when a run went to the panel instead of the file.
bool FromFileOnly(benchmark::State& state) {
  if (Get().sim.Commands(false).size() == Get().commands) return true;
  state.SkipWithError("the gamma tables were read from the panel");
  return false;
}

void BM_Generate(benchmark::State& state) {
  Setup& s = Get();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  std::map<uint32_t, std::vector<double>> out;
  for (auto _ : state) {
    if (s.Generate(out) != 0) {
      state.SkipWithError("smooth calibration failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  FromFileOnly(state);
}
BENCHMARK(BM_Generate)->Unit(benchmark::kMillisecond);

void BM_Run(benchmark::State& state) {
  Setup& s = Get();
  KestSmoothCal cal(lumetra::test::RegammaPositions(), 16384, 16383);
  if (!s.ok || cal.Init(kPanel, s.serial) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  std::map<uint32_t, std::vector<double>> out;
  for (auto _ : state) {
    if (cal.Run(false) != 0 || cal.ExportRegamma(out) != 0) {
      state.SkipWithError("smooth calibration failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  FromFileOnly(state);
}
BENCHMARK(BM_Run)->Unit(benchmark::kMillisecond);

}  // namespace
