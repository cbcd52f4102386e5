// DTM tone-curve computations as the per-frame update runs them.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/ambient_tm_params.h"
#include "common/lumetra_lut1d_xy.h"
#include "stages/marl/marl_dpp_dtm.h"

namespace {

using lumetra::colormath::CorvoAmbientTmParams;
using lumetra::colormath::Lut1dXY;
using lumetra::marl::MarlDppDtm;

// Ambient tuning at 10, 100, 1000 and 10000 lux; the HDR10+ gain factor
// rises from 1 to `brightest` from the second entry on.
CorvoAmbientTmParams FourEntries(float second, float brightest) {
  CorvoAmbientTmParams ambient;
  const float third = (second + brightest) / 2;
  ambient.AddTuningLut(10, 200, 800, 1.0f, {0, 0.3f, 0.7f, 1.2f}, {0, 0.35f, 0.75f, 1.1f});
  ambient.AddTuningLut(100, 300, 900, second, {0, 0.3f, 0.7f, 1.2f}, {0, 0.4f, 0.8f, 1.1f});
  ambient.AddTuningLut(1000, 400, 1000, third, {0, 0.3f, 0.7f, 1.2f}, {0, 0.5f, 0.9f, 1.1f});
  ambient.AddTuningLut(10000, 500, 1000, brightest, {0, 0.3f, 0.7f, 1.2f}, {0, 0.6f, 0.95f, 1.1f});
  return ambient;
}

// A full HDR10 (ST 2084) recompute: sampling by the BT.2390 EETF, knot fit,
// register conversion and the 2049-entry high-precision LUT.
void BM_Hdr10ComputeConfig(benchmark::State& state) {
  const MarlDppDtm dtm(&MarlDppDtm::BuiltInDefaults(), 24, false);
  const Lut1dXY none;
  MarlDppDtm::DtmConfigType cfg;
  std::vector<float> hp(2049);
  float src = 4000;
  for (auto _ : state) {
    // A different mastering peak every frame defeats any caching.
    src = src >= 10000 ? 1000 : src + 1;
    const int status =
        dtm.ComputeConfig(lumetra::colormath::ST2084, src, 1000, cfg, none, none, &hp, 0, nullptr);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(cfg);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Hdr10ComputeConfig)->Unit(benchmark::kMicrosecond);

// The same with ambient tone mapping on the curve (and a lux that changes
// brackets every frame, so the bracketing curves are rebuilt).
void BM_Hdr10ComputeConfigAmbient(benchmark::State& state) {
  const MarlDppDtm dtm(&MarlDppDtm::BuiltInDefaults(), 24, false);
  const Lut1dXY none;
  CorvoAmbientTmParams ambient = FourEntries(1.0f, 1.0f);
  MarlDppDtm::DtmConfigType cfg;
  std::vector<float> hp(2049);
  bool bright = false;
  for (auto _ : state) {
    bright = !bright;
    const int status = dtm.ComputeConfig(lumetra::colormath::ST2084, 4000, 1000, cfg, none, none,
                                         &hp, bright ? 5000.0f : 50.0f, &ambient);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(cfg);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Hdr10ComputeConfigAmbient)->Unit(benchmark::kMicrosecond);

// HDR10+ with fresh dynamic metadata every frame.
void BM_Hdr10PlusComputeConfig(benchmark::State& state) {
  const MarlDppDtm dtm(&MarlDppDtm::BuiltInDefaults(), 24, false);
  MarlDppDtm::DtmConfigType cfg;
  std::vector<float> hp(2049);
  std::vector<uint16_t> anchors = {102, 205, 358, 512, 665, 768, 870, 921, 972};
  unsigned frame = 0;
  for (auto _ : state) {
    ++frame;
    const uint16_t knee_x = static_cast<uint16_t>(1024 + frame % 1024);
    anchors[0] = static_cast<uint16_t>(100 + frame % 50);
    anchors[4] = static_cast<uint16_t>(600 + frame % 100);
    const unsigned content_peak = 20000 + frame % 20000;
    const int status = dtm.ComputeHdr10PlusConfig(lumetra::colormath::ST2084, knee_x, 0, anchors,
                                                  1000, content_peak, 800, cfg, &hp, 0, nullptr);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(cfg);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Hdr10PlusComputeConfig)->Unit(benchmark::kMicrosecond);

// The same with ambient tone mapping on the curve, every sample looked up
// (the lux changes brackets every frame, so the bracketing curves are
// rebuilt).
void BM_Hdr10PlusComputeConfigAmbient(benchmark::State& state) {
  const MarlDppDtm dtm(&MarlDppDtm::BuiltInDefaults(), 24, false);
  CorvoAmbientTmParams ambient = FourEntries(1.05f, 1.3f);
  MarlDppDtm::DtmConfigType cfg;
  std::vector<float> hp(2049);
  const std::vector<uint16_t> anchors = {102, 205, 358, 512, 665, 768, 870, 921, 972};
  bool bright = false;
  for (auto _ : state) {
    bright = !bright;
    const int status =
        dtm.ComputeHdr10PlusConfig(lumetra::colormath::ST2084, 1500, 0, anchors, 1000, 20000, 800,
                                   cfg, &hp, bright ? 5000.0f : 50.0f, &ambient);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(cfg);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Hdr10PlusComputeConfigAmbient)->Unit(benchmark::kMicrosecond);

// One ambient-curve look-up (the generators look every sample up in one
// batch).
void BM_AmbientLookup(benchmark::State& state) {
  CorvoAmbientTmParams ambient;
  ambient.AddTuningLut(100, 200, 800, 1.0f, {0, 0.3f, 0.7f, 1.2f}, {0, 0.4f, 0.8f, 1.1f});
  ambient.AddTuningLut(1000, 400, 1000, 1.0f, {0, 0.3f, 0.7f, 1.2f}, {0, 0.5f, 0.9f, 1.1f});
  float target = 1000;
  ambient.GenerateAmbientRangeCurves(500, target);
  float nits = 0;
  for (auto _ : state) {
    nits = nits >= 1000 ? 0.5f : nits + 0.37f;
    benchmark::DoNotOptimize(ambient.Lookup(nits, target, 0));
  }
}
BENCHMARK(BM_AmbientLookup);

}  // namespace
