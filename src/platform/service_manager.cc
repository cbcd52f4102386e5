/*
 * Maps service names to strong references, with one mutex guarding both registration and look-up.
 */
#include "platform/service_manager.h"

namespace lumetra::platform {

ServiceManager& ServiceManager::Get() {
  // Never destroyed: services registered by static objects stay reachable
  // until the process ends.
  static ServiceManager* manager = new ServiceManager();
  return *manager;
}

int ServiceManager::AddService(const std::string& name, const android::sp<IBinder>& service,
                               bool allow_isolated, int dump_priority) {
  if (name.empty() || service == nullptr) return -22;
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing an entry may destroy the old service while the mutex is held, so its destructor must
  // not call back into the manager.
  services_[name] = Entry{service, allow_isolated, dump_priority};
  return 0;
}

android::sp<IBinder> ServiceManager::CheckService(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return nullptr;
  // The returned copy keeps the service alive even if its entry is replaced later.
  return it->second.service;
}

}  // namespace lumetra::platform
