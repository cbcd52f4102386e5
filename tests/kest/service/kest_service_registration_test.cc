// Registration of the process's one calibration service, and its transport
// started for a device root with a socket directory. One test per process
// state: this executable's first library object registers the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kest/service/kest_service.h"
#include "kest/service/kest_service_intf.h"
#include "platform/binder_transport.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"

namespace lumetra::test {
namespace {

TEST(ServiceRegistrationTest, FirstLibraryRegistersAndServesTheSocket) {
  ScopedDeviceRoot root;
  ASSERT_EQ(mkdir((root.root() + "/dev").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root.root() + "/dev/socket").c_str(), 0755), 0);
  DisplayInfo info = SampleDisplay(0);
  info.is_standard_display = true;
  TavoLibrary library({info});
  ASSERT_NE(kest::RegisteredService(), nullptr);

  auto manager = platform::ConnectServiceManager(platform::ServiceSocketPath());
  ASSERT_NE(manager, nullptr);
  auto binder = manager->checkService(android::String16("lumetra"));
  ASSERT_NE(binder, nullptr);
  int32_t status = -1;
  std::vector<double> reply;
  ASSERT_EQ(svc::CallLumetraService(binder, 1, {}, &status, &reply), android::OK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reply, std::vector<double>{0});

  // A second library object finds the service registered and works on.
  LogCapture log;
  TavoLibrary second({info});
  EXPECT_TRUE(
      log.Contains(android::base::ERROR, "impl: vendor service failed to initialize. error: -17"));
  platform::ProcessServiceTransport().Stop();
}

}  // namespace
}  // namespace lumetra::test
