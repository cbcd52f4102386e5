/*
 * Brings up the service stack in dependency order: panel files, library, service object, socket
 * transport, client proxy. Calls then go through the socket rather than straight to the object.
 */
#include "support/service_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kest/service/kest_service_intf.h"

namespace lumetra::test {

DisplayInfo SampleDisplay(int64_t id, DisplayType type) {
  return ModelDisplayInfo(PanelModel::Sample(), id, type);
}

ServiceHarness::ServiceHarness(bool calibrated, size_t threads) {
  if (calibrated) WriteSamplePanelOrFail(root_.root(), 0);
  DisplayInfo info = SampleDisplay(0);
  info.is_standard_display = !calibrated;
  library_ = std::make_unique<TavoLibrary>(std::vector<DisplayInfo>{info});
  service_ = new TavoService(library_.get());
  android::defaultServiceManager()->addService(android::String16("lumetra"), service_);
  chmod(socket_dir_.path().c_str(), 0755);
  socket_ = socket_dir_.File("services");
  // A constructor cannot use the ASSERT macros, so a failed start is recorded and construction
  // goes on; remote_ may then be null.
  EXPECT_EQ(transport_.Start(socket_, threads), 0);
  remote_ = Connect();
  EXPECT_NE(remote_, nullptr);
}

// Stopping in the destructor body ends the transport while the library and service members still
// exist.
ServiceHarness::~ServiceHarness() { transport_.Stop(); }

android::sp<android::IBinder> ServiceHarness::Connect() const {
  auto manager = platform::ConnectServiceManager(socket_);
  if (manager == nullptr) return nullptr;
  return manager->checkService(android::String16("lumetra"));
}

ServiceAnswer ServiceHarness::Call(uint32_t op, const std::vector<double>& request,
                                   const android::sp<android::IBinder>& binder) {
  ServiceAnswer answer;
  // The binder's own result and the operation's status are kept apart.
  answer.binder = svc::CallLumetraService(binder != nullptr ? binder : remote_, op, request,
                                          &answer.status, &answer.reply);
  return answer;
}

}  // namespace lumetra::test
