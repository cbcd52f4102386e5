// Several client threads over the socket transport while the composer
// thread renders frames and displays come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kest/kest_service.h"
#include "support/service_fixture.h"

namespace lumetra::test {
namespace {

TEST(ServiceConcurrencyTest, ClientsFramesAndDisplayChanges) {
  // Display 0 loads the sample panel's files (the panel configuration and
  // the LTM tuning are text files with maps); the display that comes and
  // goes is a standard one.
  ServiceHarness harness(/*calibrated=*/true, /*threads=*/4);
  TavoLibrary& library = harness.Library();
  DisplayInfo second = SampleDisplay(1, DISPLAY_SECONDARY);
  second.is_standard_display = true;
  ASSERT_EQ(library.AddDisplay(second), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> transport_errors{0};

  std::thread composer([&] {
    DisplayScene scene;
    while (!stop) {
      for (int64_t display : {int64_t{0}, int64_t{1}}) {
        library.CheckUpdateNeeded(display, scene);
        library.Update(display, scene);
        library.GetPipelineData(display);
      }
    }
  });
  std::thread displays([&] {
    for (int i = 0; i < 20 && !stop; ++i) {
      library.RemoveDisplay(1);
      library.AddDisplay(second);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      auto binder = harness.Connect();
      if (binder == nullptr) {
        ++transport_errors;
        return;
      }
      for (int i = 0; i < 60; ++i) {
        const double display = (i + c) % 2;
        const std::vector<std::pair<uint32_t, std::vector<double>>> calls = {
            {1, {display}}, {1, {}},       {3, {double(i % 2)}}, {10, {0.5}},
            {102, {4}},     {101, {1, 4}}, {105, {1}},           {101, {}},
            {105, {0}},     {101, {0}},    {9, {8, 100, 400}},   {553, {}},
            {2, {}},
        };
        for (const auto& [op, request] : calls) {
          if (harness.Call(op, request, binder).binder != android::OK) ++transport_errors;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  displays.join();
  stop = true;
  composer.join();
  EXPECT_EQ(transport_errors, 0);
  const int64_t selected = harness.Service().SelectedDisplay();
  EXPECT_TRUE(selected == 0 || selected == 1);
}

}  // namespace
}  // namespace lumetra::test
