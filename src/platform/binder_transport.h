// The host transport of binder transactions: a Unix domain socket through
// which other processes reach the services of this process's service
// manager (binder.h).
//
// Server side (the composer process): `ServiceTransport::Start` binds the
// socket and starts a small fixed pool of service threads. The threads wait
// together on every open connection (epoll); a connection takes a thread
// only while one of its requests is served, so idle or slow peers hold no
// thread and any number of clients is served by one thread at a time. A
// peer's process and user id are read from the socket (SO_PEERCRED) when it
// connects: only this process's user and root are served
// (platform::UidIsPermitted), anyone else is disconnected at once, and the
// peer's identity is the calling identity (platform::CallingIdentity) while
// the service runs its transactions. A request is buffered as its bytes
// arrive (never allocated from the length it declares) and must arrive
// whole within a deadline; a connection that sends nothing for long is
// closed, and each user id has a bound on its open connections
// (TransportLimits).
//
// Client side (tools, tests): `ConnectServiceManager` opens one connection
// to the server; the remote service manager and every proxy its
// `checkService` answers share it, so a client needs one server thread for
// the look-up and its calls alike. Calls on one connection are serialised;
// use one service manager per thread for parallel calls. A connection the
// server closed while it was idle is opened again on the next call.
//
// Wire format, per request, sent as one message: a header of six 32-bit
// values (kind, code, flags, name length, data length, descriptor count)
// with at most four descriptors attached as SCM_RIGHTS, then the service
// name and the parcel data. Per answer, one message: the 32-bit status and
// data length, then the reply parcel data. A peer that sends a malformed or
// oversized frame is disconnected; a request whose descriptors the kernel
// had to drop (MSG_CTRUNC) or that carries another count of descriptors
// than its header is answered BAD_VALUE without being served.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
// Most descriptors one request may carry.
inline constexpr size_t kMaxTransportFds = 4;
// Service threads of a transport started without a count.
inline constexpr size_t kDefaultServiceThreads = 4;

// What the server allows its peers.
struct TransportLimits {
  // A request must have arrived whole this long after its first byte.
  std::chrono::milliseconds request_deadline{2000};
  // A connection with no request under way is closed after this long.
  std::chrono::milliseconds idle_deadline{60000};
  // An answer must have been taken by the peer within this time.
  std::chrono::milliseconds answer_deadline{2000};
  // Open connections of one user id; further ones are closed at once.
  size_t connections_per_uid = 128;
};

class ServiceTransport {
 public:
  ServiceTransport();
  // Stops the transport when it runs.
  ~ServiceTransport();
  ServiceTransport(const ServiceTransport&) = delete;
  ServiceTransport& operator=(const ServiceTransport&) = delete;

  // Serves defaultServiceManager() at `path` with `threads` service threads
  // (at least one) under `limits`. 0; -EALREADY when already started;
  // -EADDRINUSE when another process serves `path`; otherwise the failing
  // call's -errno. A stale socket file at `path` is replaced.
  int Start(const std::string& path, size_t threads = kDefaultServiceThreads,
            const TransportLimits& limits = TransportLimits());
  // Closes the socket and every open connection, joins the threads and
  // removes the socket file. Transactions under way finish first.
  void Stop();
  bool Running() const { return listen_fd_ >= 0; }
  // Connections open now.
  size_t OpenConnections() const;

 private:
  struct Connection;

  void ServeLoop();
  void AcceptPending();
  void ServeEvent(uint64_t id);
  // Reads what `connection` sent and serves its whole requests; false when
  // the connection is to be closed.
  bool ServeConnection(Connection& connection);
  bool ServeRequest(Connection& connection, const uint8_t* frame);
  void CloseExpired();
  void SweepWhenDue();

  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::string path_;
  TransportLimits limits_;
  std::chrono::milliseconds tick_{250};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> next_sweep_{0};
  // Service threads waiting for an event.
  std::atomic<int> waiting_threads_{0};
  std::vector<std::thread> threads_;
  mutable std::mutex connections_mutex_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::map<uid_t, size_t> connections_per_uid_;
  uint64_t next_id_ = 0;
};

// The process's transport, started once (the composer's binder thread pool):
// `ProcessServiceTransport().Start(ServiceSocketPath())`.
ServiceTransport& ProcessServiceTransport();

// The service manager of the process serving `path`, over one new
// connection; null when nothing answers there.
android::sp<android::IServiceManager> ConnectServiceManager(const std::string& path);

// The id of the process that serves `path` (the one that listens there), or
// -errno when nothing answers (-ECONNREFUSED, -ENOENT, ...). Tells a process
// whether it serves the socket itself or another one does.
pid_t ServingProcess(const std::string& path);

}  // namespace lumetra::platform
