// The display registry under concurrent use: displays added and removed on
// some threads while others query them, and an addition that takes long not
// holding up the queries of the displays already registered.
#include <android-base/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::test {
namespace {

DisplayInfo StandardDisplay(int64_t id) {
  DisplayInfo info = ModelDisplayInfo(PanelModel::Sample(), id);
  info.is_standard_display = true;
  return info;
}

TEST(RegistryConcurrencyTest, AddRemoveAndQueriesFromSeveralThreads) {
  ScopedDeviceRoot root;
  TavoLibrary library({StandardDisplay(0)});
  // Unknown ids are logged on every query; keep the run quiet.
  const android::base::LogSeverity severity =
      android::base::SetMinimumLogSeverity(android::base::FATAL);
  constexpr int kRounds = 30;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int64_t id : {1, 2}) {
    writers.emplace_back([&library, id] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(library.AddDisplay(StandardDisplay(id)), 0);
        library.RemoveDisplay(id);
      }
    });
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&library, &stop] {
      DisplayScene scene;
      while (!stop.load()) {
        for (int64_t id : {0, 1, 2}) {
          PixelFormat format{};
          Dataspace dataspace{};
          bool flag = false;
          int status = library.GetBlendingProperty(id, format, dataspace, flag);
          if (id == 0) {
            EXPECT_EQ(status, 0);
          }
          std::unique_ptr<const IBrightnessTable> table;
          library.GetBrightnessTable(id, table);
          library.IsRrCompensationEnabled(id);
          library.Update(id, scene);
          // The data interface is valid while the display stays registered:
          // only display 0 stays.
          if (id == 0) {
            EXPECT_EQ(library.GetPipelineData(id)->Dpp().size(), 20u);
          }
          library.GetPipelineIds();
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  stop.store(true);
  for (auto& reader : readers) reader.join();
  android::base::SetMinimumLogSeverity(severity);
  EXPECT_EQ(library.GetPipelineIds(), std::vector<int64_t>{0});
}

// A pipeline whose standard-display initialisation waits for the test to
// release it, so that an addition stays inside pipeline creation.
std::promise<void>* creation_started = nullptr;
std::shared_future<void>* creation_release = nullptr;

class SlowPipeline : public tavo::TavoPipeline {
 public:
  using tavo::TavoPipeline::TavoPipeline;
  void InitStandardDisplay() {
    if (creation_started != nullptr && DisplayId() == 5) {
      creation_started->set_value();
      creation_release->wait();
    }
    tavo::TavoPipeline::InitStandardDisplay();
  }
};

TEST(RegistryConcurrencyTest, SlowAdditionDoesNotHoldUpRegisteredDisplays) {
  ScopedDeviceRoot root;
  kest::LumetraKestImpl<ILumetraTavo, SlowPipeline> library({StandardDisplay(0)});
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  creation_started = &started;
  creation_release = &released;

  auto added =
      std::async(std::launch::async, [&] { return library.AddDisplay(StandardDisplay(5)); });
  started.get_future().wait();
  // The addition is inside the creation of its pipeline; the registered
  // display answers meanwhile.
  auto query = std::async(std::launch::async, [&] {
    PixelFormat format{};
    Dataspace dataspace{};
    bool flag = false;
    return library.GetBlendingProperty(0, format, dataspace, flag);
  });
  const bool answered = query.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(answered);
  EXPECT_TRUE(library.GetPipelineIds() == std::vector<int64_t>{0});
  release.set_value();
  EXPECT_EQ(added.get(), 0);
  EXPECT_EQ(query.get(), 0);
  EXPECT_EQ(library.GetPipelineIds(), (std::vector<int64_t>{0, 5}));
  creation_started = nullptr;
  creation_release = nullptr;
}

}  // namespace
}  // namespace lumetra::test
