// Several client threads over the socket transport while the composer
// thread renders frames and displays come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "kest/service/kest_service.h"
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

// The stage families walk every DPP channel (locks, force-off flags) while
// frames keep adding channels: the walk and the growth share the pipeline
// mutex, so neither sees the list half grown.
TEST(ServiceConcurrencyTest, StageFamiliesWhileFramesAddChannels) {
  ServiceHarness harness(/*calibrated=*/false, /*threads=*/2);
  TavoLibrary& library = harness.Library();
  std::atomic<bool> stop{false};
  std::thread composer([&] {
    LayerColorData layer = Layer(kP3);
    DisplayScene scene = Scene({});
    for (size_t layers = 21; layers <= 180 && !stop; ++layers) {
      scene.layer_data.assign(layers, layer);
      EXPECT_EQ(library.Update(int64_t{0}, scene), 0);
    }
    stop = true;
  });
  auto binder = harness.Connect();
  ASSERT_NE(binder, nullptr);
  ASSERT_EQ(harness.Call(102, {4}, binder).status, 0);
  int calls = 0;
  while (!stop || calls < 8) {
    const std::vector<std::pair<uint32_t, std::vector<double>>> requests = {
        {105, {1}}, {105, {}}, {101, {1, 4}}, {255, {0}}, {101, {0}}, {105, {0}}};
    for (const auto& [op, request] : requests) {
      EXPECT_EQ(harness.Call(op, request, binder).status, 0);
    }
    ++calls;
  }
  composer.join();
  // The last force-off request reached every channel.
  auto pipeline = library.GetPipelineImpl(0);
  std::lock_guard<std::mutex> lock(pipeline->Mutex());
  EXPECT_GE(pipeline->DppCount(), 180u);
  for (size_t i = 0; i < pipeline->DppCount(); ++i) {
    EXPECT_FALSE(pipeline->DppChannel(i).eotf.ForceOff()) << i;
  }
}

// Saves of the whole store and of the colour data while other clients set
// and delete its tables (run under ThreadSanitizer in CI): a save reads the
// tables without racing the changes, and every save succeeds.
TEST(ServiceConcurrencyTest, SavesWhileOtherClientsSetAndDeleteTables) {
  ServiceHarness harness(/*calibrated=*/false, /*threads=*/4);
  for (const char* dir : {"/mnt/vendor/persist/display", "/data/local/tmp"}) {
    std::filesystem::create_directories(harness.DeviceRoot() + dir);
  }
  using Calls = std::vector<std::pair<uint32_t, std::vector<double>>>;
  // 552 stores a linear native P3 CGC of either mode, 602 a linear native
  // regamma, 102 an EOTF; 556, 610 and 106 delete them by key and all at
  // once.
  const Calls setter = {{552, {0, 10, 0}}, {602, {0, 0}}, {552, {1, 10, 0}}, {102, {4}}};
  const Calls deleter = {{556, {0, 10, 0}}, {610, {0, 0}}, {556, {}}, {610, {}}, {106, {}}};
  std::atomic<int> running{2};
  std::atomic<int> transport_errors{0};
  auto loop = [&](const Calls& calls) {
    auto binder = harness.Connect();
    for (int i = 0; i < 40 && binder != nullptr; ++i) {
      for (const auto& [op, request] : calls) {
        if (harness.Call(op, request, binder).binder != android::OK) ++transport_errors;
      }
    }
    if (binder == nullptr) ++transport_errors;
    --running;
  };
  std::thread set_tables(loop, setter);
  std::thread delete_tables(loop, deleter);
  std::thread saver([&] {
    auto binder = harness.Connect();
    if (binder == nullptr) {
      ++transport_errors;
      return;
    }
    for (int saves = 0; running > 0 || saves < 2; ++saves) {
      for (uint32_t op : {10001u, 10011u}) {
        const ServiceAnswer answer = harness.Call(op, {}, binder);
        if (answer.binder != android::OK) ++transport_errors;
        EXPECT_EQ(answer.status, 0) << "op " << op;
      }
    }
  });
  set_tables.join();
  delete_tables.join();
  saver.join();
  EXPECT_EQ(transport_errors, 0);
}

}  // namespace
}  // namespace lumetra::test
