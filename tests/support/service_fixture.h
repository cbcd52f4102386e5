// A running calibration service for tests and benchmarks: a library object
// with the sample panel as display 0, its service object added to the
// process's service manager under "lumetra", served over a Unix socket by
// the host transport, and a client proxy reaching it through the socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kest/service/kest_service.h"
#include "platform/binder_transport.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::test {

using TavoService = kest::KestLumetraService<ILumetraTavo, tavo::TavoPipeline>;

// What one transaction answered.
struct ServiceAnswer {
  android::status_t binder = android::OK;  // the transaction's own result
  int32_t status = 0;
  std::vector<double> reply;
};

class ServiceHarness {
 public:
  // `calibrated`: display 0 loads the sample panel's files; otherwise it is
  // a standard display. The socket lives in a directory anyone may enter.
  explicit ServiceHarness(bool calibrated = true, size_t threads = 4);
  ~ServiceHarness();

  TavoLibrary& Library() { return *library_; }
  TavoService& Service() { return *service_; }
  const std::string& SocketPath() const { return socket_; }
  const std::string& DeviceRoot() const { return root_.root(); }
  // A new proxy of the service through the socket (one per client thread).
  android::sp<android::IBinder> Connect() const;
  // One transaction through `binder` (the harness's own proxy when null).
  ServiceAnswer Call(uint32_t op, const std::vector<double>& request,
                     const android::sp<android::IBinder>& binder = nullptr);

 private:
  ScopedDeviceRoot root_;
  TempDir socket_dir_;
  std::string socket_;
  std::unique_ptr<TavoLibrary> library_;
  android::sp<TavoService> service_;
  platform::ServiceTransport transport_;
  android::sp<android::IBinder> remote_;
};

// A display of the sample panel with id `id` and type `type`.
DisplayInfo SampleDisplay(int64_t id, DisplayType type = DISPLAY_PRIMARY);

}  // namespace lumetra::test
