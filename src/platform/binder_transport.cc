#include "platform/binder_transport.h"

#include <android-base/logging.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utils/String8.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/device_path.h"

namespace lumetra::platform {
namespace {

using android::IBinder;
using android::IServiceManager;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using Clock = std::chrono::steady_clock;

enum FrameKind : uint32_t { kCheckService = 1, kTransact = 2, kListServices = 3 };

struct RequestHeader {
  uint32_t kind;
  uint32_t code;
  uint32_t flags;
  uint32_t name_length;
  uint32_t data_length;
  uint32_t fd_count;
};

struct AnswerHeader {
  int32_t status;
  uint32_t data_length;
};

constexpr size_t kMaxName = 1024;
// What one read takes at most; a request or an answer that fits arrives
// with one read.
constexpr size_t kReadChunk = 64u << 10;
// A connection keeps a larger receive buffer than this only while a request
// that needs it is under way.
constexpr size_t kKeptBuffer = 1u << 20;
// Event ids of the listening socket and of the stop event; connections
// count from kFirstConnection.
constexpr uint64_t kListenEvent = 0;
constexpr uint64_t kWakeEvent = 1;
constexpr uint64_t kFirstConnection = 2;
// After an answer, a service thread waits this long on its connection for
// the next request when other threads are free to serve the rest: a
// client's calls one after the other then meet a thread already reading.
constexpr std::chrono::microseconds kLinger{2000};

int64_t Nanoseconds(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// Waits until `fd` is writable; false past `deadline` (none: no limit) or
// on a poll error.
bool WaitWritable(int fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, timeout);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) return (entry.revents & POLLNVAL) == 0;
  }
}

// Sends the pieces in `iov` as one message, `fds` attached, finishing a
// partial send (the descriptors go with its first part). With a `deadline`
// the sends do not block and the socket is waited on until then; without
// one they block. `*started` tells whether any byte left.
bool SendMessage(int fd, iovec* iov, size_t count, const std::vector<int>& fds,
                 std::optional<Clock::time_point> deadline, bool* started = nullptr) {
  if (started != nullptr) *started = false;
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(kMaxTransportFds * sizeof(int))];
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  if (!fds.empty()) {
    if (fds.size() > kMaxTransportFds) return false;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
  }
  while (message.msg_iovlen > 0) {
    const ssize_t n = sendmsg(fd, &message, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(fd, deadline)) continue;
      return false;
    }
    if (started != nullptr) *started = true;
    message.msg_control = nullptr;
    message.msg_controllen = 0;
    auto sent = static_cast<size_t>(n);
    while (message.msg_iovlen > 0 && sent >= message.msg_iov->iov_len) {
      sent -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + sent;
      message.msg_iov->iov_len -= sent;
    }
  }
  return true;
}

bool SendAnswer(int fd, status_t status, const Parcel& reply, Clock::time_point deadline) {
  AnswerHeader header{status, static_cast<uint32_t>(reply.dataSize())};
  iovec iov[2] = {{&header, sizeof(header)},
                  {const_cast<uint8_t*>(reply.data()), reply.dataSize()}};
  return SendMessage(fd, iov, reply.dataSize() > 0 ? 2 : 1, {}, deadline);
}

int Connect(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// One connection to the server, shared by a service manager and its
// proxies; one call at a time.
class Connection {
 public:
  Connection(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }

  // Sends one frame and reads its answer into `reply`. DEAD_OBJECT when the
  // server cannot be reached or the stream broke; BAD_VALUE for more
  // descriptors than a request may carry. A connection the server closed
  // before the request left (an idle one) is opened again once.
  status_t Call(uint32_t kind, const std::string& name, uint32_t code, const Parcel& data,
                Parcel* reply, uint32_t flags) {
    const std::vector<int>& fds = data.fileDescriptors();
    if (fds.size() > kMaxTransportFds) return android::BAD_VALUE;
    std::lock_guard<std::mutex> lock(mutex_);
    RequestHeader header{kind,
                         code,
                         flags,
                         static_cast<uint32_t>(name.size()),
                         static_cast<uint32_t>(data.dataSize()),
                         static_cast<uint32_t>(fds.size())};
    iovec iov[3] = {{&header, sizeof(header)},
                    {const_cast<char*>(name.data()), name.size()},
                    {const_cast<uint8_t*>(data.data()), data.dataSize()}};
    for (bool reopened = fd_ < 0;; reopened = true) {
      if (fd_ < 0) fd_ = Connect(path_);
      if (fd_ < 0) return android::DEAD_OBJECT;
      bool started = false;
      if (SendMessage(fd_, iov, 3, fds, std::nullopt, &started)) break;
      // The server closes a connection only between requests, so nothing of
      // this one was served.
      const bool closed = !started && (errno == EPIPE || errno == ECONNRESET);
      Drop();
      if (!closed || reopened) return android::DEAD_OBJECT;
    }
    AnswerHeader answer{};
    if (!ReceiveAnswer(&answer, reply)) {
      Drop();
      return android::DEAD_OBJECT;
    }
    return answer.status;
  }

 private:
  void Drop() {
    close(fd_);
    fd_ = -1;
  }

  // Reads one answer: its header into `answer` and its data into `reply`
  // (when given). False when the stream broke or the answer is malformed.
  bool ReceiveAnswer(AnswerHeader* answer, Parcel* reply) {
    uint8_t chunk[kReadChunk];
    size_t have = 0;
    // The header, and with it the whole answer when it fits one read.
    while (have < sizeof(AnswerHeader)) {
      if (!Receive(chunk + have, sizeof(chunk) - have, &have)) return false;
    }
    std::memcpy(answer, chunk, sizeof(*answer));
    if (answer->data_length > kMaxTransportParcel) return false;
    const size_t total = sizeof(AnswerHeader) + answer->data_length;
    if (have > total) return false;  // more than one answer: not a server of ours
    if (total <= sizeof(chunk)) {
      while (have < total) {
        if (!Receive(chunk + have, total - have, &have)) return false;
      }
      if (reply != nullptr) reply->setData(chunk + sizeof(AnswerHeader), answer->data_length);
      return true;
    }
    // A large answer, gathered as it arrives.
    std::vector<uint8_t> bytes(chunk + sizeof(AnswerHeader), chunk + have);
    while (bytes.size() < answer->data_length) {
      size_t got = 0;
      if (!Receive(chunk, std::min(sizeof(chunk), answer->data_length - bytes.size()), &got)) {
        return false;
      }
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    if (reply != nullptr) reply->setData(bytes.data(), bytes.size());
    return true;
  }

  // One read of at most `size` bytes, added to `*count`; false at the end
  // of the stream or on an error.
  bool Receive(uint8_t* into, size_t size, size_t* count) {
    for (;;) {
      const ssize_t n = recv(fd_, into, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      *count += static_cast<size_t>(n);
      return true;
    }
  }

  std::string path_;
  std::mutex mutex_;
  int fd_ = -1;
};

std::string ToUtf8(const String16& text) { return std::string(android::String8(text).c_str()); }

class RemoteBinder : public IBinder {
 public:
  RemoteBinder(std::shared_ptr<Connection> connection, std::string name)
      : connection_(std::move(connection)), name_(std::move(name)) {}

  const String16& getInterfaceDescriptor() const override {
    std::call_once(descriptor_once_, [this] {
      Parcel data;
      Parcel reply;
      if (connection_->Call(kTransact, name_, INTERFACE_TRANSACTION, data, &reply, 0) ==
          android::OK) {
        reply.readString16(&descriptor_);
      }
    });
    return descriptor_;
  }

  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
    return connection_->Call(kTransact, name_, code, data, reply, flags);
  }

  status_t dump(int fd, const std::vector<String16>& args) override {
    Parcel data;
    data.writeFileDescriptor(fd);
    data.writeInt32(static_cast<int32_t>(args.size()));
    for (const String16& arg : args) data.writeString16(arg);
    return transact(DUMP_TRANSACTION, data, nullptr, 0);
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::string name_;
  mutable std::once_flag descriptor_once_;
  mutable String16 descriptor_;
};

class RemoteServiceManager : public IServiceManager {
 public:
  explicit RemoteServiceManager(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  status_t addService(const String16&, const sp<IBinder>&, bool, int) override {
    // Services are added by the process that serves them.
    return android::INVALID_OPERATION;
  }
  sp<IBinder> checkService(const String16& name) const override {
    Parcel data;
    const std::string utf8 = ToUtf8(name);
    if (connection_->Call(kCheckService, utf8, 0, data, nullptr, 0) != android::OK) return nullptr;
    return sp<IBinder>(new RemoteBinder(connection_, utf8));
  }
  std::vector<String16> listServices() const override {
    Parcel data;
    Parcel reply;
    std::vector<String16> names;
    if (connection_->Call(kListServices, "", 0, data, &reply, 0) != android::OK) return names;
    int32_t count = 0;
    if (reply.readInt32(&count) != android::OK) return names;
    for (int32_t i = 0; i < count; ++i) {
      String16 name;
      if (reply.readString16(&name) != android::OK) break;
      names.push_back(name);
    }
    return names;
  }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

// One peer of the server. A service thread owns it while `busy`; otherwise
// it waits in the epoll set and only the connection table's mutex guards it.
struct ServiceTransport::Connection {
  Connection(uint64_t id, int fd, CallerIdentity caller) : id(id), fd(fd), caller(caller) {}
  ~Connection() {
    for (int each : fds) close(each);
    close(fd);
  }

  uint64_t id;
  int fd;
  CallerIdentity caller;
  // Bytes received and not yet served (the start of a request).
  std::vector<uint8_t> pending;
  // Descriptors received with them, owned until a request takes them.
  std::vector<int> fds;
  // The kernel dropped descriptors it had no room for (MSG_CTRUNC).
  bool truncated = false;
  bool busy = false;
  // When the request under way began.
  Clock::time_point request_start{};
  // When the connection is closed unless it is being served.
  Clock::time_point deadline{};
};

std::string ServiceSocketPath() { return DevicePath(kServiceSocket); }

bool ServiceSocketDirectoryExists() {
  const std::string path = ServiceSocketPath();
  struct stat st {};
  return stat(path.substr(0, path.rfind('/')).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ServiceTransport::ServiceTransport() = default;

ServiceTransport::~ServiceTransport() { Stop(); }

int ServiceTransport::Start(const std::string& path, size_t threads,
                            const TransportLimits& limits) {
  if (listen_fd_ >= 0) return -EALREADY;
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return -ENAMETOOLONG;
  if (int probe = Connect(path); probe >= 0) {
    close(probe);
    return -EADDRINUSE;
  }
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  int epoll_fd = -1;
  int wake_fd = -1;
  auto fail = [&](int error) {
    if (wake_fd >= 0) close(wake_fd);
    if (epoll_fd >= 0) close(epoll_fd);
    close(fd);
    unlink(path.c_str());
    return -error;
  };
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(fd, SOMAXCONN) != 0) {
    return fail(errno);
  }
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return fail(errno);
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail(errno);
  epoll_event listen_event{EPOLLIN | EPOLLONESHOT, {.u64 = kListenEvent}};
  // The stop event stays ready once set, so that it reaches every thread.
  epoll_event wake_event{EPOLLIN, {.u64 = kWakeEvent}};
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &listen_event) != 0 ||
      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake_event) != 0) {
    return fail(errno);
  }
  listen_fd_ = fd;
  epoll_fd_ = epoll_fd;
  wake_fd_ = wake_fd;
  path_ = path;
  limits_ = limits;
  // Deadlines are looked at a few times within the shortest of them.
  tick_ = std::clamp(std::min(limits.request_deadline, limits.idle_deadline) / 4,
                     std::chrono::milliseconds(5), std::chrono::milliseconds(250));
  next_sweep_ = Nanoseconds(Clock::now() + tick_);
  stopping_ = false;
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ServeLoop(); });
  return 0;
}

void ServiceTransport::Stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) PLOG(ERROR) << "service transport: stop event";
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections_.clear();
    connections_per_uid_.clear();
  }
  close(epoll_fd_);
  close(wake_fd_);
  close(listen_fd_);
  epoll_fd_ = -1;
  wake_fd_ = -1;
  listen_fd_ = -1;
  unlink(path_.c_str());
}

size_t ServiceTransport::OpenConnections() const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  return connections_.size();
}

void ServiceTransport::ServeLoop() {
  const int timeout = static_cast<int>(tick_.count());
  while (!stopping_) {
    epoll_event event{};
    ++waiting_threads_;
    const int ready = epoll_wait(epoll_fd_, &event, 1, timeout);
    --waiting_threads_;
    if (ready < 0 && errno != EINTR) {
      PLOG(ERROR) << "service transport: epoll_wait failed";
      return;
    }
    if (stopping_) return;
    SweepWhenDue();
    if (ready <= 0) continue;
    if (event.data.u64 == kWakeEvent) return;
    if (event.data.u64 == kListenEvent) {
      AcceptPending();
    } else {
      ServeEvent(event.data.u64);
    }
  }
}

void ServiceTransport::AcceptPending() {
  for (;;) {
    // Blocking, so that a lingering read waits (up to its SO_RCVTIMEO);
    // every other read and send says MSG_DONTWAIT.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        PLOG(ERROR) << "service transport: accept failed";
        // Out of descriptors: let the peers wait a moment rather than spin.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(tick_);
      }
      break;
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      PLOG(ERROR) << "service transport: no peer credentials";
      close(fd);
      continue;
    }
    if (!UidIsPermitted(peer.uid)) {
      LOG(ERROR) << "service transport: refused pid " << peer.pid << " uid " << peer.uid;
      close(fd);
      continue;
    }
    const timeval linger{0, static_cast<suseconds_t>(kLinger.count())};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof(linger)) != 0) {
      PLOG(ERROR) << "service transport: no receive timeout";
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(connections_mutex_);
    size_t& open = connections_per_uid_[peer.uid];
    if (open >= limits_.connections_per_uid) {
      LOG(ERROR) << "service transport: refused pid " << peer.pid << " uid " << peer.uid << ": "
                 << open << " connections open";
      close(fd);
      continue;
    }
    const uint64_t id = kFirstConnection + next_id_++;
    auto connection = std::make_unique<Connection>(id, fd, CallerIdentity{peer.pid, peer.uid});
    connection->deadline = Clock::now() + limits_.idle_deadline;
    epoll_event event{EPOLLIN | EPOLLONESHOT, {.u64 = id}};
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      PLOG(ERROR) << "service transport: cannot watch a connection";
      continue;  // the connection closes its descriptor
    }
    ++open;
    connections_.emplace(id, std::move(connection));
  }
  epoll_event event{EPOLLIN | EPOLLONESHOT, {.u64 = kListenEvent}};
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &event) != 0) {
    PLOG(ERROR) << "service transport: cannot watch the socket";
  }
}

void ServiceTransport::ServeEvent(uint64_t id) {
  Connection* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;  // closed meanwhile
    connection = it->second.get();
    connection->busy = true;
  }
  const bool keep = ServeConnection(*connection) && !stopping_;
  std::lock_guard<std::mutex> lock(connections_mutex_);
  connection->busy = false;
  if (keep) {
    connection->deadline = connection->pending.empty()
                               ? Clock::now() + limits_.idle_deadline
                               : connection->request_start + limits_.request_deadline;
    epoll_event event{EPOLLIN | EPOLLONESHOT, {.u64 = id}};
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, connection->fd, &event) == 0) return;
    PLOG(ERROR) << "service transport: cannot watch a connection";
  }
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection->fd, nullptr);
  --connections_per_uid_[connection->caller.uid];
  connections_.erase(id);
}

void ServiceTransport::SweepWhenDue() {
  const int64_t now = Nanoseconds(Clock::now());
  int64_t due = next_sweep_.load(std::memory_order_relaxed);
  if (now < due) return;
  const int64_t next = now + std::chrono::duration_cast<std::chrono::nanoseconds>(tick_).count();
  if (!next_sweep_.compare_exchange_strong(due, next)) return;  // another thread sweeps
  CloseExpired();
}

void ServiceTransport::CloseExpired() {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(connections_mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& connection = *it->second;
    if (connection.busy || connection.deadline > now) {
      ++it;
      continue;
    }
    if (connection.pending.empty()) {
      LOG(INFO) << "service transport: idle connection of pid " << connection.caller.pid
                << " closed";
    } else {
      LOG(ERROR) << "service transport: request of pid " << connection.caller.pid
                 << " incomplete after " << limits_.request_deadline.count()
                 << " ms, connection closed";
    }
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection.fd, nullptr);
    --connections_per_uid_[connection.caller.uid];
    it = connections_.erase(it);
  }
}

bool ServiceTransport::ServeConnection(Connection& connection) {
  uint8_t chunk[kReadChunk];
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(kMaxTransportFds * sizeof(int))];
  // Whether the next read may wait (for the next request, kLinger at most).
  bool linger = false;
  for (;;) {
    iovec iov{chunk, sizeof(chunk)};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n =
        recvmsg(connection.fd, &message, MSG_CMSG_CLOEXEC | (linger ? 0 : MSG_DONTWAIT));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(&message, cmsg)) {
      if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const auto* received = reinterpret_cast<const int*>(CMSG_DATA(cmsg));
      connection.fds.insert(connection.fds.end(), received, received + count);
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0) connection.truncated = true;
    if (n == 0) return false;  // the peer is gone

    // Serve the whole requests: straight from the read when nothing was
    // pending, from the gathered bytes otherwise.
    if (connection.pending.empty()) connection.request_start = Clock::now();
    const bool direct = connection.pending.empty();
    if (!direct) connection.pending.insert(connection.pending.end(), chunk, chunk + n);
    const uint8_t* bytes = direct ? chunk : connection.pending.data();
    const size_t size = direct ? static_cast<size_t>(n) : connection.pending.size();
    size_t used = 0;
    while (size - used >= sizeof(RequestHeader)) {
      RequestHeader header;
      std::memcpy(&header, bytes + used, sizeof(header));
      if (header.name_length > kMaxName || header.data_length > kMaxTransportParcel ||
          header.fd_count > kMaxTransportFds) {
        LOG(ERROR) << "service transport: malformed request from pid " << connection.caller.pid;
        return false;
      }
      const size_t frame = sizeof(header) + header.name_length + header.data_length;
      if (size - used < frame) break;
      if (!ServeRequest(connection, bytes + used)) return false;
      used += frame;
      connection.request_start = Clock::now();
    }
    if (direct) {
      connection.pending.assign(bytes + used, bytes + size);
    } else {
      connection.pending.erase(connection.pending.begin(),
                               connection.pending.begin() + static_cast<ptrdiff_t>(used));
      if (connection.pending.empty() && connection.pending.capacity() > kKeptBuffer) {
        std::vector<uint8_t>().swap(connection.pending);
      }
    }
    // Part of a request: read on while the peer keeps sending, never
    // waiting for it. Everything served: wait a moment for the next one
    // while other threads are free, else leave the connection to epoll.
    if (!connection.pending.empty()) {
      linger = false;
      continue;
    }
    if (used == 0 || stopping_ || waiting_threads_.load(std::memory_order_relaxed) == 0) {
      return true;
    }
    linger = true;
  }
}

bool ServiceTransport::ServeRequest(Connection& connection, const uint8_t* frame) {
  RequestHeader header;
  std::memcpy(&header, frame, sizeof(header));
  const CallerIdentity& caller = connection.caller;
  const bool fds_match = !connection.truncated && connection.fds.size() == header.fd_count;
  Parcel data;
  data.adoptFileDescriptors(std::move(connection.fds));
  connection.fds.clear();
  connection.truncated = false;
  Parcel reply;
  status_t status = android::OK;
  if (!fds_match) {
    LOG(ERROR) << "service transport: request from pid " << caller.pid
               << " refused: its descriptors do not match its header (at most " << kMaxTransportFds
               << " are taken)";
    status = android::BAD_VALUE;
  } else {
    const std::string name(reinterpret_cast<const char*>(frame + sizeof(header)),
                           header.name_length);
    data.setData(frame + sizeof(header) + header.name_length, header.data_length);
    sp<IServiceManager> manager = android::defaultServiceManager();
    switch (header.kind) {
      case kCheckService:
        status = manager->checkService(String16(name.c_str(), name.size())) != nullptr
                     ? android::OK
                     : android::NAME_NOT_FOUND;
        break;
      case kListServices: {
        std::vector<String16> names = manager->listServices();
        reply.writeInt32(static_cast<int32_t>(names.size()));
        for (const String16& each : names) reply.writeString16(each);
        break;
      }
      case kTransact: {
        sp<IBinder> service = manager->checkService(String16(name.c_str(), name.size()));
        if (service == nullptr) {
          status = android::NAME_NOT_FOUND;
          break;
        }
        ScopedCallingIdentity identity(caller);
        status = service->transact(header.code, data, &reply, header.flags);
        break;
      }
      default:
        LOG(ERROR) << "service transport: unknown request " << header.kind;
        return false;
    }
  }
  if (SendAnswer(connection.fd, status, reply, Clock::now() + limits_.answer_deadline)) {
    return true;
  }
  LOG(ERROR) << "service transport: answer to pid " << caller.pid << " not taken";
  return false;
}

ServiceTransport& ProcessServiceTransport() {
  static ServiceTransport* transport = new ServiceTransport();
  return *transport;
}

sp<IServiceManager> ConnectServiceManager(const std::string& path) {
  const int fd = Connect(path);
  if (fd < 0) return nullptr;
  return sp<IServiceManager>(new RemoteServiceManager(std::make_shared<Connection>(path, fd)));
}

pid_t ServingProcess(const std::string& path) {
  const int fd = Connect(path);
  if (fd < 0) return -errno;
  ucred peer{};
  socklen_t length = sizeof(peer);
  const int status = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
  const int saved = errno;
  close(fd);
  return status == 0 ? peer.pid : -saved;
}

}  // namespace lumetra::platform
