// The binder interface of the calibration service and its local stub.
//
// One transaction (code 1): the request parcel holds the interface token
// "android.vendor.lumetra", an unsigned 32-bit operation code and a vector of
// doubles; the reply holds the signed 32-bit status and a vector of doubles.
// Every other code goes to the binder base (ping, interface query, dump).
//
// Only callers the platform permits are served (platform::CallerIsPermitted:
// on the host the composer's own user or root); anyone else gets
// PERMISSION_DENIED for every code and nothing is read or changed.
#pragma once

#include <utils/String16.h>

#include <cstdint>
#include <vector>

#include "platform/binder.h"

namespace lumetra::svc {

class ILumetraService : public android::IInterface {
 public:
  enum : uint32_t { LUMETRA_TRANSACTION = android::IBinder::FIRST_CALL_TRANSACTION };

  ILumetraService() = default;
  // "android.vendor.lumetra".
  static const android::String16& descriptor();
  virtual const android::String16& getInterfaceDescriptor() const = 0;

  // Runs operation `op` with `request`, appending the answer to `reply`:
  // 0 or a negative errno.
  virtual int32_t LumetraTransaction(uint32_t op, const std::vector<double>& request,
                                     std::vector<double>* reply) = 0;

 protected:
  ~ILumetraService() override = default;
};

class BnLumetraService : public android::BnInterface<ILumetraService> {
 public:
  // Caller check, then: code 1 checks the token (-1 when missing or
  // different, nothing read or written) and runs handleLumetraTransaction;
  // other codes go to BBinder::onTransact unchanged.
  android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                               uint32_t flags = 0) override;
  // Reads the operation code and the request (a read error is the result and
  // nothing is written), runs LumetraTransaction and writes its status and
  // reply; the result is that of writing the reply vector.
  android::status_t handleLumetraTransaction(const android::Parcel& data, android::Parcel* reply);

 protected:
  ~BnLumetraService() override = default;
};

// The client side of one transaction: sends `op` and `request` to `binder`
// and reads the service's status and reply. The transport's error when the
// transaction itself failed (then `status` and `reply` are untouched).
android::status_t CallLumetraService(const android::sp<android::IBinder>& binder, uint32_t op,
                                     const std::vector<double>& request, int32_t* status,
                                     std::vector<double>* reply);

}  // namespace lumetra::svc
