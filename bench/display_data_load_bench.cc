// Time the panel data needs to take in a Display message with many LHBM or
// refresh-rate nits entries, the part of a calibration-file load that holds
// the panel data's mutex. The entries come in falling DBV order, the worst
// order for one-by-one sorted insertion.
#include <android-base/logging.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>

#include "common/display_data.h"
#include "common/lumetra.pb.h"

namespace {

lumetra::proto::Display LhbmDisplay(int64_t count) {
  lumetra::proto::Display display;
  for (int64_t i = 0; i < count; ++i) {
    auto* e = display.add_lhbm_nits();
    e->set_operation_rate(120);
    e->set_refresh_rate(120);
    e->set_dbv(static_cast<uint32_t>(count - i));
    e->set_grey_level(static_cast<uint32_t>(i % 4));
    e->set_cond1_nit(100.0f);
    e->set_cond2_nit(200.0f);
    e->set_adj_nit(150.0f);
  }
  return display;
}

lumetra::proto::Display RefreshRateDisplay(int64_t count) {
  lumetra::proto::Display display;
  for (int64_t i = 0; i < count; ++i) {
    auto* e = display.add_refresh_rate_nits();
    e->set_refresh_rate1(120);
    e->set_refresh_rate2(60);
    auto* b = e->mutable_brightness();
    b->set_dbv(static_cast<uint32_t>(count - i));
    b->set_grey_level(static_cast<uint32_t>(i % 4));
    b->set_cond1_nit(100.0f);
  }
  return display;
}

template <lumetra::proto::Display (*Build)(int64_t)>
void BM_PopulateFromProto(benchmark::State& state) {
  android::base::SetMinimumLogSeverity(android::base::FATAL);
  const lumetra::proto::Display display = Build(state.range(0));
  const std::map<lumetra::BrightnessMode, lumetra::DisplayBrightnessRange> ranges;
  for (auto _ : state) {
    state.PauseTiming();
    {
      lumetra::DisplayData data(ranges);
      state.ResumeTiming();
      data.PopulateFromProto(display, lumetra::CalFileSourceType::Factory);
      benchmark::DoNotOptimize(data.lhbm_nits_);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_TEMPLATE(BM_PopulateFromProto, LhbmDisplay)
    ->Arg(1000)
    ->Arg(175000)
    ->Arg(350000)
    ->Arg(700000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PopulateFromProto, RefreshRateDisplay)
    ->Arg(1000)
    ->Arg(700000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
