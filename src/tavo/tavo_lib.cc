/*
 * Builds the one library object on the first successful call and gives later callers the same
 * pointer. One mutex covers both the null check and the construction, so concurrent first calls
 * cannot build two objects.
 */
#include "tavo/tavo_lib.h"

#include <android-base/logging.h>

#include <exception>
#include <memory>
#include <mutex>

#include "kest/service/kest_intf_impl.h"
#include "platform/library_logger.h"
#include "tavo/tavo_pipeline.h"

namespace lumetra::tavo {
namespace {

using TavoLibrary = kest::LumetraKestImpl<ILumetraTavo, TavoPipeline>;

constexpr LumetraInterfaceVersion kInterfaceVersion{kLumetraInterfaceVersion};

std::mutex& OwnerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Destroyed at process exit, dropping every pipeline.
std::unique_ptr<TavoLibrary>& Owner() {
  // Touch this only with OwnerMutex() held. Callers get a raw pointer from it and must not delete
  // the object.
  static std::unique_ptr<TavoLibrary> owner;
  return owner;
}

}  // namespace
}  // namespace lumetra::tavo

lumetra::ILumetraTavo* GetLumetraTavo(const std::vector<lumetra::DisplayInfo>& displays) {
  android::base::InitLogging(nullptr, lumetra::platform::LibraryLogger(),
                             android::base::DefaultAborter);
  std::lock_guard<std::mutex> lock(lumetra::tavo::OwnerMutex());
  auto& owner = lumetra::tavo::Owner();
  if (owner == nullptr) {
    // No exception reaches the composer: a library that cannot be made is
    // reported as null.
    try {
      // When construction throws, the assignment never runs and `owner` stays null, which is what
      // lets a later call try again.
      owner = std::make_unique<lumetra::tavo::TavoLibrary>(displays);
    } catch (const std::exception& e) {
      LOG(ERROR) << "failed to create the library: " << e.what();
      return nullptr;
    } catch (...) {
      LOG(ERROR) << "failed to create the library";
      return nullptr;
    }
    LOG(INFO) << "created.";
  }
  return owner.get();
}

// Needs no lock and no earlier GetLumetraTavo call, since the record is a compile-time constant.
const lumetra::LumetraInterfaceVersion* GetInterfaceVersion() {
  return &lumetra::tavo::kInterfaceVersion;
}
