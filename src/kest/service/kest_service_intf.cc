/*
 * Carries one calibration operation across binder as an operation code and vectors of doubles. The
 * client function writes token, code and request in exactly the order in which the stub checks and
 * reads them, so both sides must change together. The stub hands the values to LumetraTransaction
 * and returns its status and answer in the same paired way.
 */
#include "kest/service/kest_service_intf.h"

#include <android-base/logging.h>

namespace lumetra::svc {

const android::String16& ILumetraService::descriptor() {
  // Allocated on the first call and never deleted, so the returned reference stays valid even
  // while other static objects are destroyed at exit.
  static const android::String16* text = new android::String16(u"android.vendor.lumetra");
  return *text;
}

android::status_t BnLumetraService::onTransact(uint32_t code, const android::Parcel& data,
                                               android::Parcel* reply, uint32_t flags) {
  if (!platform::CallerIsPermitted()) {
    const platform::CallerIdentity caller = platform::CallingIdentity();
    LOG(ERROR) << "lumetra service: permission denied for pid " << caller.pid << " uid "
               << caller.uid;
    return android::PERMISSION_DENIED;
  }
  if (code != LUMETRA_TRANSACTION) return BBinder::onTransact(code, data, reply, flags);
  if (!data.enforceInterface(getInterfaceDescriptor())) return -1;
  return handleLumetraTransaction(data, reply);
}

android::status_t BnLumetraService::handleLumetraTransaction(const android::Parcel& data,
                                                             android::Parcel* reply) {
  uint32_t op = 0;
  if (android::status_t status = data.readUint32(&op); status != android::OK) return status;
  std::vector<double> request;
  if (android::status_t status = data.readDoubleVector(&request); status != android::OK) {
    return status;
  }
  std::vector<double> answer;
  const int32_t status = LumetraTransaction(op, request, &answer);
  // The operation's own status travels inside the reply, so an operation that fails with -22 can
  // still give a successful transaction.
  reply->writeInt32(status);
  return reply->writeDoubleVector(answer);
}

android::status_t CallLumetraService(const android::sp<android::IBinder>& binder, uint32_t op,
                                     const std::vector<double>& request, int32_t* status,
                                     std::vector<double>* reply) {
  if (binder == nullptr) return android::DEAD_OBJECT;
  android::Parcel data;
  data.writeInterfaceToken(ILumetraService::descriptor());
  data.writeUint32(op);
  data.writeDoubleVector(request);
  android::Parcel answer;
  android::status_t result =
      binder->transact(ILumetraService::LUMETRA_TRANSACTION, data, &answer, 0);
  if (result != android::OK) return result;
  // Both parts are read into locals first, so a reply that cannot be read changes neither output.
  int32_t value = 0;
  std::vector<double> values;
  if (android::status_t read = answer.readInt32(&value); read != android::OK) return read;
  if (android::status_t read = answer.readDoubleVector(&values); read != android::OK) return read;
  *status = value;
  *reply = std::move(values);
  return android::OK;
}

}  // namespace lumetra::svc
