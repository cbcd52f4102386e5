// The calibration service's operations: display selection, the pipeline
// settings, the stage families, the regamma-table and panel-data operations,
// the file operations and the dump. Included by the one file that
// instantiates the service for a chip.
//
// Every request is checked against the length its layout needs before any
// value of it is read: a request too short for its layout is refused with
// -22 and an ERROR line (a table's data views with the view's own line), and
// nothing is changed. Where a layout ends in data (tables, records, a key
// followed by "..."), values after what it reads are not read; layouts of an
// exact size refuse any other size.
#pragma once

#include <android-base/file.h>
#include <android-base/logging.h>
#include <android-base/stringprintf.h>
#include <unistd.h>
#include <utils/String8.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/service_data.h"
#include "kest/incal/kest_xcal_inference.h"
#include "kest/service/kest_intf_impl.h"
#include "kest/service/kest_service.h"
#include "kest/store/kest_calibration_data.h"
#include "platform/binder_transport.h"
#include "platform/caller_write.h"
#include "platform/device_path.h"

namespace lumetra::kest {
namespace service_ops {

using Request = std::vector<double>;
using Reply = std::vector<double>;

// Ids are carried as doubles: only those a double holds exactly are taken.
inline constexpr double kMaxExactId = 9007199254740992.0;  // 2^53

inline uint32_t U32(double value) { return svc::Uint32FromService(value).value_or(0); }

inline int Invalid(const char* line) {
  LOG(ERROR) << line;
  return -22;
}

}  // namespace service_ops

template <typename I, typename P>
KestLumetraService<I, P>::KestLumetraService(Library* library) : library_(library) {}

template <typename I, typename P>
KestLumetraService<I, P>::~KestLumetraService() {
  std::lock_guard<std::mutex> lock(selection_mutex_);
  pipeline_.reset();
}

template <typename I, typename P>
const android::String16& KestLumetraService<I, P>::getInterfaceDescriptor() const {
  return svc::ILumetraService::descriptor();
}

template <typename I, typename P>
android::sp<android::IInterface> KestLumetraService<I, P>::queryLocalInterface(
    const android::String16& descriptor) {
  if (&descriptor == &svc::ILumetraService::descriptor() ||
      descriptor == svc::ILumetraService::descriptor()) {
    return android::sp<android::IInterface>(static_cast<svc::ILumetraService*>(this));
  }
  return nullptr;
}

template <typename I, typename P>
auto KestLumetraService<I, P>::CurrentSelection() -> Selection {
  std::lock_guard<std::mutex> lock(selection_mutex_);
  if (pipeline_ != nullptr && library_->GetPipelineImpl(display_id_) != pipeline_) {
    // The display was removed (or replaced by a new pipeline): stop working on
    // the old one.
    LOG(INFO) << "LumetraTransaction"
              << ": display id " << display_id_ << " removed, selection dropped";
    pipeline_.reset();
    display_id_ = -1;
  }
  if (pipeline_ == nullptr) {
    for (int64_t id : library_->GetPipelineIds()) {
      if (id < 0) continue;
      PipelinePtr pipeline = library_->GetPipelineImpl(id);
      if (pipeline == nullptr) continue;
      display_id_ = id;
      pipeline_ = std::move(pipeline);
      LOG(INFO) << "LumetraTransaction"
                << ": switch to display id " << id;
      break;
    }
  }
  return Selection{display_id_, pipeline_};
}

template <typename I, typename P>
int64_t KestLumetraService<I, P>::SelectedDisplay() const {
  std::lock_guard<std::mutex> lock(selection_mutex_);
  return display_id_;
}

template <typename I, typename P>
int KestLumetraService<I, P>::SelectDisplay(const std::vector<double>& request,
                                            std::vector<double>& reply) {
  const double value = request[0];
  if (!(std::fabs(value) <= service_ops::kMaxExactId)) {
    LOG(ERROR) << "pipeline " << value << " not exists: id not representable";
    return -22;
  }
  const auto id = static_cast<int64_t>(value);
  PipelinePtr pipeline = library_->GetPipelineImpl(id);
  if (pipeline == nullptr) {
    LOG(ERROR) << "pipeline " << id << " not exists";
    for (int64_t each : library_->GetPipelineIds()) reply.push_back(static_cast<double>(each));
    return -22;
  }
  std::lock_guard<std::mutex> lock(selection_mutex_);
  display_id_ = id;
  pipeline_ = std::move(pipeline);
  return 0;
}

template <typename I, typename P>
int32_t KestLumetraService<I, P>::LumetraTransaction(uint32_t op,
                                                     const std::vector<double>& request,
                                                     std::vector<double>* reply) {
  Selection selection = CurrentSelection();
  if (op == 1) {
    if (request.empty()) {
      reply->push_back(static_cast<double>(selection.id));
    } else if (int status = SelectDisplay(request, *reply); status != 0) {
      return status;
    }
  } else if (selection.pipeline == nullptr) {
    LOG(ERROR) << "pipeline not exists";
    return -22;
  }
  int status = 0;
  bool quiet = false;
  // Saves copy the store's tables under the store's mutex: no service lock
  // keeps other operations away from them.
  if (op != 1) status = Dispatch(op, request, *reply, selection, quiet);
  if (quiet) return status;
  LOG(INFO) << "In KestLumetraService::LumetraTransaction, code = " << op << ", ret " << status
            << " return size " << reply->size();
  return status;
}

template <typename I, typename P>
android::status_t KestLumetraService<I, P>::dump(int fd,
                                                 const std::vector<android::String16>& args) {
  return Dump(fd, args, kDumpWriteLimit);
}

template <typename I, typename P>
android::status_t KestLumetraService<I, P>::Dump(int fd, const std::vector<android::String16>& args,
                                                 std::chrono::milliseconds limit) {
  bool verbose = false;
  for (const android::String16& arg : args) {
    if (arg == android::String16("-v")) verbose = true;
  }
  std::string text = "Dump of LumetraKestImpl:\n";
  for (int64_t id : library_->GetPipelineIds()) {
    PipelinePtr pipeline = library_->GetPipelineImpl(id);
    if (pipeline == nullptr) continue;
    text += android::base::StringPrintf("display %ld\n", static_cast<long>(id));
    if constexpr (requires { pipeline->Dump(text, verbose); }) {
      pipeline->Dump(text, verbose);
    }
  }
  // The descriptor is the caller's: its reader may be gone or never read.
  if (int status = platform::WriteAllToCaller(fd, text, limit); status != 0) {
    LOG(ERROR) << "error when dumping: " << std::strerror(-status);
    return android::UNKNOWN_ERROR;
  }
  return android::OK;
}

template <typename I, typename P>
int KestLumetraService<I, P>::Register(Library* library) {
  std::lock_guard<std::mutex> lock(ServiceRegistrationMutex());
  android::sp<svc::BnLumetraService>& slot = ServiceSlot();
  if (slot != nullptr) return -17;
  slot = new KestLumetraService(library);
  android::sp<android::IServiceManager> manager = android::defaultServiceManager();
  const android::String16 name(kServiceName);
  int status = manager->addService(name, slot, /*allowIsolated=*/false,
                                   android::IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
  if (status != 0) return status;
  if (manager->checkService(name) == nullptr) return std::numeric_limits<int32_t>::min();
  // On a host whose device root has a socket directory, the process's
  // services are served to other processes (calibration tools) from now on.
  if (platform::ServiceSocketDirectoryExists()) {
    const int started = platform::ProcessServiceTransport().Start(platform::ServiceSocketPath());
    if (started != 0) LOG(WARNING) << "service transport not started, error: " << started;
  }
  return 0;
}

}  // namespace lumetra::kest

#include "kest/service/kest_service_ops.h"
