// The host transport of binder transactions: a Unix domain socket through
// which other processes reach the services of this process's service
// manager (binder.h).
//
// Server side (the composer process): `ServiceTransport::Start` binds the
// socket and starts a small fixed pool of service threads. Each thread
// accepts one connection at a time and serves its requests in order; the
// caller's process and user id are read from the socket (SO_PEERCRED) and
// are the calling identity (platform::CallingIdentity) while the service
// runs the transaction. Services decide themselves whom they serve.
//
// Client side (tools, tests): `ConnectServiceManager` gives the remote
// service manager; `checkService` answers a proxy whose `transact` sends the
// transaction and waits for its answer. One proxy serialises its own calls;
// use one proxy per thread for parallel calls.
//
// Wire format, per request: a header of six 32-bit values (kind, code, flags,
// name length, data length, descriptor count) carrying the descriptors as
// SCM_RIGHTS, then the service name and the parcel data. Per answer: the
// 32-bit status and data length, then the reply parcel data. A peer that
// sends a malformed or oversized frame is disconnected.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/binder.h"

namespace lumetra::platform {

// The socket of the composer process's services: a device path, so that it
// follows LUMETRA_DEVICE_ROOT on a host.
inline constexpr const char* kServiceSocket = "/dev/socket/lumetra_services";
std::string ServiceSocketPath();
// Whether the directory of that socket exists (the process then serves it).
bool ServiceSocketDirectoryExists();

// Largest parcel a frame may carry (a full CGC table is about 118 KB).
inline constexpr size_t kMaxTransportParcel = 16u << 20;
// Service threads of a transport started without a count.
inline constexpr size_t kDefaultServiceThreads = 4;

class ServiceTransport {
 public:
  ServiceTransport() = default;
  // Stops the transport when it runs.
  ~ServiceTransport();
  ServiceTransport(const ServiceTransport&) = delete;
  ServiceTransport& operator=(const ServiceTransport&) = delete;

  // Serves defaultServiceManager() at `path` with `threads` service threads
  // (at least one). 0; -EALREADY when already started; -EADDRINUSE when
  // another process serves `path`; otherwise the failing call's -errno.
  // A stale socket file at `path` is replaced.
  int Start(const std::string& path, size_t threads = kDefaultServiceThreads);
  // Closes the socket and every open connection, joins the threads and
  // removes the socket file. Transactions under way finish first.
  void Stop();
  bool Running() const { return listen_fd_ >= 0; }

 private:
  void ServeLoop();
  void ServeConnection(int fd);

  int listen_fd_ = -1;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::mutex connections_mutex_;
  std::vector<int> connections_;
};

// The process's transport, started once (the composer's binder thread pool):
// `ProcessServiceTransport().Start(ServiceSocketPath())`.
ServiceTransport& ProcessServiceTransport();

// The service manager of the process serving `path`; null when nothing
// answers there.
android::sp<android::IServiceManager> ConnectServiceManager(const std::string& path);

}  // namespace lumetra::platform
