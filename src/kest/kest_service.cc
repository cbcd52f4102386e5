/*
 * Keeps one service object for the whole process and publishes it through the platform's service
 * manager. Registration and look-up take the same mutex, so a caller sees either no service or the
 * finished object.
 */
#include "kest/kest_service.h"

#include <limits>

namespace lumetra::kest {
namespace {

std::mutex& RegistrationMutex() {
  static std::mutex mutex;
  return mutex;
}

// Set once, never cleared.
android::sp<KestLumetraService>& ServiceSlot() {
  // The holder is allocated and never deleted, so no static destructor drops the reference at exit
  // while another thread may still use the service.
  static android::sp<KestLumetraService>* service = new android::sp<KestLumetraService>();
  return *service;
}

}  // namespace

KestLumetraService::KestLumetraService(ILumetraTavo* library, int64_t display)
    : library_(library), display_(display) {}

const std::string& KestLumetraService::GetInterfaceDescriptor() const {
  static const std::string descriptor = kInterfaceDescriptor;
  return descriptor;
}

int KestLumetraService::Register(ILumetraTavo* library) {
  std::lock_guard<std::mutex> lock(RegistrationMutex());
  android::sp<KestLumetraService>& slot = ServiceSlot();
  if (slot != nullptr) return -17;
  // The slot takes its reference before the manager is called, so the object is owned throughout.
  slot = new KestLumetraService(library, -1);
  platform::ServiceManager& manager = platform::ServiceManager::Get();
  int status = manager.AddService(kServiceName, slot, /*allow_isolated=*/false,
                                  platform::kDumpFlagPriorityDefault);
  if (status != 0) return status;
  if (manager.CheckService(kServiceName) == nullptr) return std::numeric_limits<int32_t>::min();
  return 0;
}

android::sp<KestLumetraService> KestLumetraService::Instance() {
  std::lock_guard<std::mutex> lock(RegistrationMutex());
  return ServiceSlot();
}

}  // namespace lumetra::kest
