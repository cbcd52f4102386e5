// One whole cross-calibration of the sample panel: the measured colours, the
// parameter file, the three pools (about 32 MB), the neighbour searches, the
// three model runs through the inference layer, the checks, the anchoring
// and the peaks. The inputs are written once by the fixture library below a
// temporary device root.
#include <benchmark/benchmark.h>

#include <vector>

#include "kest/incal/kest_rgbw_ddic_reader.h"
#include "kest/incal/kest_xcal_inference.h"
#include "support/ddic_fixture.h"
#include "support/temp_dir.h"
#include "support/xcal_fixture.h"

namespace {

void BM_GenerateXCal(benchmark::State& state) {
  lumetra::test::ScopedDeviceRoot root;
  const lumetra::test::PanelModel model = lumetra::test::PanelModel::Sample();
  root.Prepare("/mnt/vendor/persist/display/ddic_data0.pb");
  if (!lumetra::test::WriteXcalData(root.root(), model)) {
    state.SkipWithError("cannot write the cross-calibration data");
    return;
  }
  const lumetra::test::MeasuredRgbw m = lumetra::test::MeasureRgbw(model);
  std::vector<double> values;
  for (const lumetra::test::RgbwXyz* mode : {&m.nbm, &m.hbm}) {
    for (int c = 0; c < 4; ++c) {
      for (int axis = 0; axis < 3; ++axis) values.push_back((*mode)[c][axis]);
    }
  }
  const lumetra::kest::DdicReaderInterface::PanelData panel(model.name, model.serial);
  if (lumetra::kest::KestRgbwDdicReader::InjectAiCalRgbwOverwrite(panel, values) != 0) {
    state.SkipWithError("cannot store the measured colours");
    return;
  }
  for (auto _ : state) {
    lumetra::kest::KestXCalInference x;
    int status = x.GenerateXCal(model.name, model.serial, 16383, 257, 16383, 4913);
    if (status != 0) {
      state.SkipWithError("GenerateXCal failed");
      return;
    }
    benchmark::DoNotOptimize(x.Peak(true));
  }
}
BENCHMARK(BM_GenerateXCal)->Unit(benchmark::kMillisecond);

}  // namespace
