// The binder objects the library's calibration service is built on: the
// remotable object (`IBinder`, with the local `BBinder`), the interface base
// (`IInterface`, `BnInterface`), the service manager (`IServiceManager`,
// `defaultServiceManager`) and the identity of the calling process.
//
// On the host the service manager is a registry in the composer process; the
// socket transport (binder_transport.h) serves its services to other
// processes and sets the calling identity from the peer's socket
// credentials for the duration of each transaction. Objects are reference
// counted over libutils' RefBase and held through sp<>.
#pragma once

#include <sys/types.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/binder_parcel.h"

namespace android {

class BBinder;
class IInterface;

class IBinder : public virtual RefBase {
 public:
  enum : uint32_t {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
    PING_TRANSACTION = 0x5f504e47,       // '_PNG'
    DUMP_TRANSACTION = 0x5f444d50,       // '_DMP'
    INTERFACE_TRANSACTION = 0x5f4e5446,  // '_NTF'
  };
  enum : uint32_t { FLAG_ONEWAY = 0x00000001 };

  // The interface of the object when it lives in this process and
  // implements `descriptor`; null otherwise.
  virtual sp<IInterface> queryLocalInterface(const String16& descriptor);
  virtual const String16& getInterfaceDescriptor() const = 0;
  // Runs transaction `code` with `data`, writing the answer into `reply`.
  virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags = 0) = 0;
  // Writes the object's state to `fd`.
  virtual status_t dump(int fd, const std::vector<String16>& args) = 0;
  virtual BBinder* localBinder() { return nullptr; }

 protected:
  ~IBinder() override = default;
};

// An object served from this process. `transact` runs `onTransact`; the base
// `onTransact` answers the standard transactions (ping, interface query and
// dump with the descriptor and arguments from the parcel) and refuses every
// other code with UNKNOWN_TRANSACTION.
class BBinder : public IBinder {
 public:
  const String16& getInterfaceDescriptor() const override;
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;
  status_t dump(int fd, const std::vector<String16>& args) override;
  BBinder* localBinder() override { return this; }

 protected:
  ~BBinder() override = default;
  virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0);
};

class IInterface : public virtual RefBase {
 public:
  static sp<IBinder> asBinder(const sp<IInterface>& iface);

 protected:
  ~IInterface() override = default;
  virtual IBinder* onAsBinder() = 0;
};

// The local side of interface `I`: the interface and the binder object in
// one, with RefBase shared between them.
template <typename I>
class BnInterface : public I, public BBinder {
 public:
  sp<IInterface> queryLocalInterface(const String16& descriptor) override {
    if (descriptor == I::descriptor()) return sp<IInterface>(static_cast<I*>(this));
    return nullptr;
  }
  const String16& getInterfaceDescriptor() const override { return I::descriptor(); }

 protected:
  ~BnInterface() override = default;
  IBinder* onAsBinder() override { return this; }
};

// The process's registry of named services.
class IServiceManager : public virtual RefBase {
 public:
  enum : int { DUMP_FLAG_PRIORITY_DEFAULT = 1 << 3 };

  // Adds or replaces `name`. OK; BAD_VALUE for an empty name or a null
  // service.
  virtual status_t addService(const String16& name, const sp<IBinder>& service,
                              bool allowIsolated = false,
                              int dumpsysPriority = DUMP_FLAG_PRIORITY_DEFAULT) = 0;
  // The service under `name`, or null; never waits.
  virtual sp<IBinder> checkService(const String16& name) const = 0;
  virtual std::vector<String16> listServices() const = 0;

 protected:
  ~IServiceManager() override = default;
};

// The process's service manager (created on first use, never destroyed).
sp<IServiceManager> defaultServiceManager();

}  // namespace android

namespace lumetra::platform {

// Who is calling the current transaction: this process for calls made in
// it, the peer of the socket for calls the transport serves.
struct CallerIdentity {
  pid_t pid;
  uid_t uid;
};
CallerIdentity CallingIdentity();

// Makes `identity` the calling identity of this thread while it lives.
class ScopedCallingIdentity {
 public:
  explicit ScopedCallingIdentity(CallerIdentity identity);
  ~ScopedCallingIdentity();
  ScopedCallingIdentity(const ScopedCallingIdentity&) = delete;
  ScopedCallingIdentity& operator=(const ScopedCallingIdentity&) = delete;

 private:
  bool had_previous_;
  CallerIdentity previous_;
};

// Whether user `uid` may use the process's privileged services: the same
// user as this process, or root.
bool UidIsPermitted(uid_t uid);
// Whether the calling identity may use them (UidIsPermitted of its user).
bool CallerIsPermitted();

}  // namespace lumetra::platform
