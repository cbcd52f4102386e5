// The calibration service object the library registers under the name
// "lumetra" with the interface descriptor "android.vendor.lumetra".
//
// So far the object carries its binding to the library object and the
// display it works on; it serves no transaction yet.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/service_manager.h"
#include "tavo/lumetra_tavo_intf.h"

namespace lumetra::kest {

class KestLumetraService : public platform::IBinder {
 public:
  static constexpr const char* kServiceName = "lumetra";
  static constexpr const char* kInterfaceDescriptor = "android.vendor.lumetra";

  // Bound to `library`, which outlives the service; `display` -1 selects no
  // display.
  KestLumetraService(ILumetraTavo* library, int64_t display);

  const std::string& GetInterfaceDescriptor() const override;
  ILumetraTavo* Library() const { return library_; }
  int64_t Display() const { return display_; }

  // Registers the process's one service, bound to `library`: -17 when a
  // service was registered before (by this or another library object);
  // otherwise the service manager's status of the addition, and once added
  // the look-up of the name again: 0 when found, -2147483648 when not. The
  // service stays registered until the process ends.
  static int Register(ILumetraTavo* library);
  // The registered service, or null.
  static android::sp<KestLumetraService> Instance();

 private:
  ILumetraTavo* library_;
  int64_t display_;
};

}  // namespace lumetra::kest
