// Round trips of calibration-service transactions over the host socket
// transport, and a full CGC table set followed by the pipeline's next frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "support/service_fixture.h"

namespace lumetra::test {
namespace {

// Operation 1 with no values: the smallest transaction the service answers.
void BM_SmallTransactionRoundTrip(benchmark::State& state) {
  ServiceHarness harness(/*calibrated=*/false);
  for (auto _ : state) {
    ServiceAnswer answer = harness.Call(1, {});
    benchmark::DoNotOptimize(answer.reply.data());
  }
}
BENCHMARK(BM_SmallTransactionRoundTrip);

// Operation 552 with a whole CGC (3 x 4913 values) and the next Update.
void BM_CgcSetAndUpdate(benchmark::State& state) {
  ServiceHarness harness(/*calibrated=*/false);
  std::vector<double> request = {0, 10, 0};
  for (int channel = 0; channel < 3; ++channel) {
    for (int node = 0; node < 4913; ++node) request.push_back((node * 7 + channel) % 4096);
  }
  DisplayScene scene;
  for (auto _ : state) {
    ServiceAnswer answer = harness.Call(552, request);
    if (answer.status != 0) state.SkipWithError("CGC set refused");
    harness.Library().Update(int64_t{0}, scene);
  }
}
BENCHMARK(BM_CgcSetAndUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumetra::test
