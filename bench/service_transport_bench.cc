// Round trips of calibration-service transactions over the host socket
// transport, with their floor in the same run: a plain Unix-socket
// ping-pong of the same message sizes between two threads, timed alone and
// interleaved with the service's round trips (their ratio under the same
// machine load); and a full CGC table set followed by the pipeline's next
// frame.
#include <android-base/logging.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/service_fixture.h"

namespace lumetra::test {
namespace {

// The sizes operation 1 with no values sends (a 24-byte header, the service
// name and a 56-byte parcel) and answers (an 8-byte header and 16 bytes).
constexpr size_t kRequestBytes = 24 + 7 + 56;
constexpr size_t kAnswerBytes = 8 + 16;

// Two connected Unix stream sockets, the far end served by a thread that
// answers each request of kRequestBytes with kAnswerBytes at once.
class PingPong {
 public:
  PingPong() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) return;
    peer_ = std::thread([fd = ends_[1]] {
      uint8_t in[kRequestBytes];
      uint8_t out[kAnswerBytes] = {};
      while (ReadAll(fd, in, sizeof(in))) {
        if (send(fd, out, sizeof(out), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(out))) return;
      }
    });
  }
  ~PingPong() {
    if (ends_[0] >= 0) shutdown(ends_[0], SHUT_RDWR);
    if (peer_.joinable()) peer_.join();
    for (int fd : ends_) {
      if (fd >= 0) close(fd);
    }
  }
  bool Ready() const { return peer_.joinable(); }
  // One round trip; false when the peer is gone.
  bool RoundTrip() {
    const uint8_t request[kRequestBytes] = {};
    uint8_t answer[kAnswerBytes];
    if (send(ends_[0], request, sizeof(request), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof(request))) {
      return false;
    }
    const bool done = ReadAll(ends_[0], answer, sizeof(answer));
    benchmark::DoNotOptimize(answer);
    return done;
  }

 private:
  static bool ReadAll(int fd, uint8_t* into, size_t size) {
    for (size_t have = 0; have < size;) {
      const ssize_t n = recv(fd, into + have, size - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return true;
  }

  int ends_[2] = {-1, -1};
  std::thread peer_;
};

// The library logs one line per transaction; the benchmarks time the
// transport and the service, not the log's sink.
void QuietLog() { android::base::SetMinimumLogSeverity(android::base::FATAL); }

// Operation 1 with no values: the smallest transaction the service answers.
void BM_SmallTransactionRoundTrip(benchmark::State& state) {
  QuietLog();
  ServiceHarness harness(/*calibrated=*/false);
  for (auto _ : state) {
    ServiceAnswer answer = harness.Call(1, {});
    benchmark::DoNotOptimize(answer.reply.data());
  }
}
BENCHMARK(BM_SmallTransactionRoundTrip);

// Its floor: one message each way of the same sizes.
void BM_PlainSocketPingPong(benchmark::State& state) {
  PingPong ping_pong;
  if (!ping_pong.Ready()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  for (auto _ : state) {
    if (!ping_pong.RoundTrip()) state.SkipWithError("peer gone");
  }
}
BENCHMARK(BM_PlainSocketPingPong);

// The two in turns, 100 round trips each per block; counters: the median
// over the blocks of each one's time per round trip and of their ratio
// (goal: service / ping-pong <= 1.3).
void BM_ServiceOverPingPong(benchmark::State& state) {
  QuietLog();
  ServiceHarness harness(/*calibrated=*/false);
  PingPong ping_pong;
  if (!ping_pong.Ready()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  constexpr int kBlock = 100;
  std::vector<double> service_ns, ping_pong_ns, ratios;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(harness.Call(1, {}).status);
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < kBlock; ++i) ping_pong.RoundTrip();
    const Clock::time_point end = Clock::now();
    const double service = std::chrono::duration<double, std::nano>(middle - start).count();
    const double floor = std::chrono::duration<double, std::nano>(end - middle).count();
    service_ns.push_back(service / kBlock);
    ping_pong_ns.push_back(floor / kBlock);
    ratios.push_back(service / floor);
  }
  auto median = [](std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  state.counters["service_ns"] = median(service_ns);
  state.counters["ping_pong_ns"] = median(ping_pong_ns);
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_ServiceOverPingPong)->Unit(benchmark::kMicrosecond);

// Operation 552 with a whole CGC (3 x 4913 values) and the next Update.
void BM_CgcSetAndUpdate(benchmark::State& state) {
  QuietLog();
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
