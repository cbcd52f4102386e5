// The calibration service object: the binder service "lumetra" bound to the
// library object, with the display it works on and the operation dispatcher
// behind its one transaction (the operation table is in kest_service_impl.h).
//
// Selection: the selected display id and pipeline reference change only
// under `selection_mutex_`. Each transaction takes a copy of the selection
// under that mutex (selecting the lowest non-negative display on first use,
// and dropping a selection whose display was removed from the library or
// replaced) and then works on its copy outside the mutex, so transactions of
// several service threads always see a matching id and pipeline, and a long
// operation does not hold up the others.
#pragma once

#include <utils/String16.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kest/service/kest_service_intf.h"
#include "stages/tavo/lumetra_tavo_intf.h"

namespace lumetra::kest {

template <typename Intf, typename Pipeline>
class LumetraKestImpl;

// The service prefixes the file operations append the selected display id to.
const std::string& ServiceCalPrefix();        // "/mnt/vendor/persist/display/service_cal"
const std::string& ServiceColorDataPrefix();  // "/data/local/tmp/display_service_adpt"

// The process's one registered service object; null before registration.
android::sp<svc::BnLumetraService> RegisteredService();
// The registration's mutex and the slot of the service object (set once,
// never cleared).
std::mutex& ServiceRegistrationMutex();
android::sp<svc::BnLumetraService>& ServiceSlot();

template <typename Intf, typename Pipeline>
class KestLumetraService : public svc::BnLumetraService {
 public:
  using Library = LumetraKestImpl<Intf, Pipeline>;
  using PipelinePtr = std::shared_ptr<Pipeline>;
  static constexpr const char* kServiceName = "lumetra";

  // Bound to `library` (not owned, outlives the service); no display
  // selected.
  explicit KestLumetraService(Library* library);
  ~KestLumetraService() override;

  const android::String16& getInterfaceDescriptor() const override;
  // The service itself for the interface descriptor (any buffer with equal
  // contents), null otherwise.
  android::sp<android::IInterface> queryLocalInterface(
      const android::String16& descriptor) override;
  int32_t LumetraTransaction(uint32_t op, const std::vector<double>& request,
                             std::vector<double>* reply) override;
  // How long a dump waits at most for the reader of its descriptor.
  static constexpr std::chrono::milliseconds kDumpWriteLimit{10000};
  // "Dump of LumetraKestImpl:\n" and each display's pipeline dump, verbose
  // when an argument is "-v", written to `fd` (the caller's descriptor)
  // within kDumpWriteLimit. 0, or -2147483648 when writing failed: the
  // reader is gone (never a SIGPIPE), did not take the text in time, or
  // another write error; what was written stays written.
  android::status_t dump(int fd, const std::vector<android::String16>& args) override;
  // The same with the write bounded by `limit`.
  android::status_t Dump(int fd, const std::vector<android::String16>& args,
                         std::chrono::milliseconds limit);

  // Registers the process's one service, bound to `library`: -17 when a
  // service exists already; the service manager's status of the addition;
  // then 0 when the name is found again, -2147483648 when not.
  static int Register(Library* library);

  // The selection as a transaction would see it now (-1 when none).
  int64_t SelectedDisplay() const;

 protected:
  android::IBinder* onAsBinder() override { return this; }

 private:
  struct Selection {
    int64_t id = -1;
    PipelinePtr pipeline;
  };
  // The current selection, made or refreshed under the selection mutex.
  Selection CurrentSelection();
  int SelectDisplay(const std::vector<double>& request, std::vector<double>& reply);
  int Dispatch(uint32_t op, const std::vector<double>& request, std::vector<double>& reply,
               const Selection& selection, bool& quiet);

  Library* library_;
  mutable std::mutex selection_mutex_;
  int64_t display_id_ = -1;
  PipelinePtr pipeline_;
};

}  // namespace lumetra::kest
