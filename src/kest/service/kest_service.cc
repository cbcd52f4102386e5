/*
 * Keeps the process-wide path prefixes, mutex and service slot outside the service template, so
 * all its instantiations share them.
 */
#include "kest/service/kest_service.h"

namespace lumetra::kest {

const std::string& ServiceCalPrefix() {
  // Never deleted, so the returned reference stays valid even during static destruction at exit.
  static const std::string* prefix = new std::string("/mnt/vendor/persist/display/service_cal");
  return *prefix;
}

const std::string& ServiceColorDataPrefix() {
  static const std::string* prefix = new std::string("/data/local/tmp/display_service_adpt");
  return *prefix;
}

std::mutex& ServiceRegistrationMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

android::sp<svc::BnLumetraService>& ServiceSlot() {
  static auto* slot = new android::sp<svc::BnLumetraService>();
  return *slot;
}

android::sp<svc::BnLumetraService> RegisteredService() {
  // Waits for a running Register, which holds this non-recursive mutex throughout; callers must
  // not already hold it.
  std::lock_guard<std::mutex> lock(ServiceRegistrationMutex());
  return ServiceSlot();
}

}  // namespace lumetra::kest
