/*
 * Dispatches transactions to objects in this process, keeps a mutex-guarded map of named services,
 * and tracks per thread who is calling. A transaction enters through transact, which prepares the
 * parcels, and goes on to onTransact, where a derived class can handle its own codes and leave the
 * standard ones to the base. The permission check reads the identity set by the innermost live
 * ScopedCallingIdentity, or the process's own when there is none.
 */
#include "platform/binder.h"

#include <unistd.h>

#include <string>

namespace android {

sp<IInterface> IBinder::queryLocalInterface(const String16&) { return nullptr; }

const String16& BBinder::getInterfaceDescriptor() const {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction.
  static const String16* empty = new String16();
  return *empty;
}

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  // Rewinding lets the handler read from the start wherever the parcel's position was left. The
  // scratch parcel spares handlers a null check on `reply`.
  data.setDataPosition(0);
  Parcel scratch;
  return onTransact(code, data, reply != nullptr ? reply : &scratch, flags);
}

status_t BBinder::dump(int, const std::vector<String16>&) { return OK; }

status_t BBinder::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
  switch (code) {
    case PING_TRANSACTION:
      return OK;
    case INTERFACE_TRANSACTION:
      return reply->writeString16(getInterfaceDescriptor());
    case DUMP_TRANSACTION: {
      // The read order is the wire order: descriptor, argument count, then the arguments.
      const int fd = data.readFileDescriptor();
      if (fd < 0) return BAD_VALUE;
      int32_t count = 0;
      if (status_t status = data.readInt32(&count); status != OK) return status;
      if (count < 0) return BAD_VALUE;
      std::vector<String16> args;
      for (int32_t i = 0; i < count; ++i) {
        String16 arg;
        // Arguments are read one at a time, so a count larger than the parcel holds ends at the
        // first failed read.
        if (status_t status = data.readString16(&arg); status != OK) return status;
        args.push_back(arg);
      }
      return dump(fd, args);
    }
    default:
      return UNKNOWN_TRANSACTION;
  }
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) {
  if (iface == nullptr) return nullptr;
  return iface->onAsBinder();
}

namespace {

class LocalServiceManager : public IServiceManager {
 public:
  status_t addService(const String16& name, const sp<IBinder>& service, bool allowIsolated,
                      int dumpsysPriority) override {
    if (name.size() == 0 || service == nullptr) return BAD_VALUE;
    std::lock_guard<std::mutex> lock(mutex_);
    services_[name] = Entry{service, allowIsolated, dumpsysPriority};
    return OK;
  }
  sp<IBinder> checkService(const String16& name) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = services_.find(name);
    // The strong pointer is copied under the lock, so the service stays alive for the caller even
    // if the name is replaced afterwards.
    return it == services_.end() ? nullptr : it->second.service;
  }
  std::vector<String16> listServices() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<String16> names;
    for (const auto& [name, entry] : services_) names.push_back(name);
    return names;
  }

 private:
  struct Entry {
    sp<IBinder> service;
    bool allow_isolated;
    int dump_priority;
  };
  mutable std::mutex mutex_;
  std::map<String16, Entry> services_;
};

}  // namespace

sp<IServiceManager> defaultServiceManager() {
  // Never destroyed: registered services stay reachable until the process ends.
  static sp<IServiceManager>* manager = new sp<IServiceManager>(new LocalServiceManager());
  return *manager;
}

}  // namespace android

namespace lumetra::platform {
namespace {

thread_local bool t_has_identity = false;
thread_local CallerIdentity t_identity{};

}  // namespace

CallerIdentity CallingIdentity() {
  if (t_has_identity) return t_identity;
  return CallerIdentity{getpid(), geteuid()};
}

// The previous state is saved before the body overwrites it, which lets scopes nest. They must end
// in reverse order, on the thread that created them.
ScopedCallingIdentity::ScopedCallingIdentity(CallerIdentity identity)
    : had_previous_(t_has_identity), previous_(t_identity) {
  t_has_identity = true;
  t_identity = identity;
}

ScopedCallingIdentity::~ScopedCallingIdentity() {
  t_has_identity = had_previous_;
  t_identity = previous_;
}

// Without a scope the caller's uid is this process's effective uid, so local calls pass.
bool UidIsPermitted(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool CallerIsPermitted() { return UidIsPermitted(CallingIdentity().uid); }

}  // namespace lumetra::platform
