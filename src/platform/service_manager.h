// The service manager the library registers its calibration service with.
//
// On a device this is the binder service manager. On a host it is an
// in-process registry of named service objects: registration and look-up
// behave as the library expects of the real one (a name is looked up again
// after it was added), but no other process can reach the objects.
#pragma once

#include <utils/RefBase.h>

#include <map>
#include <mutex>
#include <string>

namespace lumetra::platform {

// A service object: reference counted, with the interface descriptor its
// clients check.
class IBinder : public virtual android::RefBase {
 public:
  virtual const std::string& GetInterfaceDescriptor() const = 0;
};

// Dump priority of a service added without one.
inline constexpr int kDumpFlagPriorityDefault = 8;

class ServiceManager {
 public:
  // The process's service manager.
  static ServiceManager& Get();

  // Adds (or replaces) the service under `name`. 0, or -22 for an empty name
  // or a null service.
  int AddService(const std::string& name, const android::sp<IBinder>& service,
                 bool allow_isolated = false, int dump_priority = kDumpFlagPriorityDefault);
  // The service registered under `name`, or null.
  android::sp<IBinder> CheckService(const std::string& name) const;

 private:
  struct Entry {
    android::sp<IBinder> service;
    bool allow_isolated = false;
    int dump_priority = kDumpFlagPriorityDefault;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Entry> services_;
};

}  // namespace lumetra::platform
