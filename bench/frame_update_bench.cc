// Per-frame costs on the bundled sample panel: Update of an unchanged
// 20-layer scene (with heap allocations counted by a replaced global
// operator new), a 20-layer scene where one SDR layer changed, an HDR10
// layer whose HDR10+ metadata changed (DTM recomputed), a full update after a
// brightness-mode change, and UpdatePresent unchanged and after a
// refresh-rate change.
#include <android-base/logging.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "kest/service/kest_intf_impl.h"
#include "tavo/tavo_pipeline.h"

namespace {

// Counts for the whole process and never resets; a benchmark reads it before and after its loop
// and uses the difference. It is atomic because operator new can run on any thread.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  // Relaxed order is enough: only the total matters, and no other data is published through the
  // counter.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failed allocation here, so a request for
  // zero bytes asks for one.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// GCC sees the replaced operator new's malloc behind a delete that it
// inlines and takes the pair for a mismatch; the two replacements match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form instead of the plain one, so both have to release with
// free what operator new took from malloc.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Library = lumetra::kest::LumetraKestImpl<lumetra::ILumetraTavo, lumetra::tavo::TavoPipeline>;
using namespace lumetra;

// The two brightness ranges meet without overlap, 4 to 3199 and 3200 to 4095; the dbv values used
// by the scenes below are chosen to fall inside the range of their mode.
DisplayInfo SampleDisplay() {
  DisplayInfo info;
  info.display_id = 0;
  info.panel_name = "sample-oled-a1";
  info.panel_serial = "SA1A0C4F7B2E91D60035";
  info.brightness_ranges[BM_NOMINAL] = {2.0f, 800.0f, 4, 3199, false, 0.0f, 0.5f};
  info.brightness_ranges[BM_HBM] = {800.5f, 1600.0f, 3200, 4095, true, 0.5f, 1.0f};
  return info;
}

// One library serves all benchmarks and is never destroyed, so the state one benchmark leaves
// behind is what the next one starts from. The environment variable is set before the library is
// constructed.
Library& SampleLibrary() {
  static Library* library = [] {
    android::base::SetMinimumLogSeverity(android::base::FATAL);
    setenv("LUMETRA_DEVICE_ROOT", LUMETRA_SOURCE_DIR "/data/sample_panel", 1);
    return new Library({SampleDisplay()});
  }();
  return *library;
}

DisplayScene TwentyLayers() {
  DisplayScene scene;
  scene.color_mode = ColorMode::SRGB;
  scene.dbv = 1000;
  scene.refresh_rate = 60;
  scene.operation_rate = 120;
  scene.temperature = 0xFFFFFFFFu;
  for (int i = 0; i < 20; ++i) {
    LayerColorData layer;
    layer.enabled = true;
    layer.valid_cache = true;
    // Even layers are BT709 and odd ones DCI-P3, ten of each, all with the sRGB transfer.
    layer.dataspace = (i % 2 ? Dataspace::STANDARD_DCI_P3 : Dataspace::STANDARD_BT709) |
                      Dataspace::TRANSFER_SRGB | Dataspace::RANGE_FULL;
    scene.layer_data.push_back(layer);
  }
  return scene;
}

void BM_UpdateUnchanged20Layers(benchmark::State& state) {
  Library& library = SampleLibrary();
  DisplayScene scene = TwentyLayers();
  // Untimed updates take the change from whatever scene the library saw last, so that work stays
  // out of both the timing and the allocation count.
  library.Update(int64_t{0}, scene);
  library.Update(int64_t{0}, scene);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(library.Update(int64_t{0}, scene));
  // The average over all iterations: a single allocation in 1000 frames shows as 0.001, not 0.
  state.counters["allocs/frame"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UpdateUnchanged20Layers);

void BM_UpdateOneSdrLayerChanged(benchmark::State& state) {
  Library& library = SampleLibrary();
  DisplayScene scene = TwentyLayers();
  int k = 0;
  for (auto _ : state) {
    // Odd iterations set 0.8 and even ones 0.9, so each frame differs from the one before it in
    // this layer alone.
    scene.layer_data[3].dim_ratio = (++k % 2) ? 0.8f : 0.9f;
    benchmark::DoNotOptimize(library.Update(int64_t{0}, scene));
  }
}
BENCHMARK(BM_UpdateOneSdrLayerChanged);

void BM_UpdateHdr10MetadataChanged(benchmark::State& state) {
  Library& library = SampleLibrary();
  DisplayScene scene = TwentyLayers();
  scene.hdr_layer_state = static_cast<HdrLayerState>(1);
  scene.layer_data[0].dataspace =
      Dataspace::STANDARD_BT2020 | Dataspace::TRANSFER_ST2084 | Dataspace::RANGE_FULL;
  // A reference into the layer_data vector: adding layers to the scene after this point could
  // reallocate the vector and leave it dangling.
  auto& d = scene.layer_data[0].dynamic_metadata;
  d.is_valid = true;
  d.display_maximum_luminance = 1000;
  d.maxrgb_percentages = {50, 99};
  d.tm_knee_x = 1000;
  d.tm_knee_y = 1000;
  d.bezier_curve_anchors = {100, 200, 300, 400, 500, 600, 700, 800, 900};
  int k = 0;
  for (auto _ : state) {
    // New HDR10+ metadata each frame: the tone mapping is computed again.
    d.maxrgb_percentiles = {200, (++k % 2) ? 800u : 900u};
    // Only the second percentile moves, 800 then 900 and so on; layer 0 is the sole HDR layer and
    // the other 19 stay as they were.
    benchmark::DoNotOptimize(library.Update(int64_t{0}, scene));
  }
}
BENCHMARK(BM_UpdateHdr10MetadataChanged);

void BM_UpdateBrightnessModeChange(benchmark::State& state) {
  Library& library = SampleLibrary();
  DisplayScene scene = TwentyLayers();
  int k = 0;
  for (auto _ : state) {
    const bool hbm = ++k % 2;
    // Mode and dbv switch together: 3500 lies in the HBM range and 1000 in the nominal one. The
    // first iteration is HBM, as k is then 1.
    scene.bm = hbm ? BM_HBM : BM_NOMINAL;
    scene.dbv = hbm ? 3500 : 1000;
    benchmark::DoNotOptimize(library.Update(int64_t{0}, scene));
  }
}
BENCHMARK(BM_UpdateBrightnessModeChange);

void BM_UpdatePresentUnchanged(benchmark::State& state) {
  Library& library = SampleLibrary();
  DisplayScene scene = TwentyLayers();
  // Update runs before UpdatePresent on the same scene, and one UpdatePresent is left untimed so
  // that the loop sees only repeated calls.
  library.Update(int64_t{0}, scene);
  library.UpdatePresent(int64_t{0}, scene);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(library.UpdatePresent(int64_t{0}, scene));
  state.counters["allocs/present"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UpdatePresentUnchanged);

void BM_UpdatePresentRefreshRateChange(benchmark::State& state) {
  Library& library = SampleLibrary();
  DisplayScene scene = TwentyLayers();
  library.Update(int64_t{0}, scene);
  int k = 0;
  for (auto _ : state) {
    // The scene starts at 60, so the first iteration's 120 is already a change from the Update
    // above; after that the rate flips on every call while operation_rate stays at 120.
    scene.refresh_rate = (++k % 2) ? 120.0f : 60.0f;
    benchmark::DoNotOptimize(library.UpdatePresent(int64_t{0}, scene));
  }
}
BENCHMARK(BM_UpdatePresentRefreshRateChange);

}  // namespace
