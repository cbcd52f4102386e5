#include "platform/binder_transport.h"

#include <android-base/logging.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utils/String8.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/device_path.h"

namespace lumetra::platform {
namespace {

using android::IBinder;
using android::IServiceManager;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;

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
constexpr size_t kMaxFds = 4;

bool SendAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Sends the header with `fds` attached.
bool SendHeader(int fd, const RequestHeader& header, const std::vector<int>& fds) {
  msghdr message{};
  iovec iov{const_cast<RequestHeader*>(&header), sizeof(header)};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  std::vector<uint8_t> control;
  if (!fds.empty()) {
    control.resize(CMSG_SPACE(fds.size() * sizeof(int)));
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (static_cast<size_t>(n) == sizeof(header)) return true;
  return SendAll(fd, reinterpret_cast<const uint8_t*>(&header) + n, sizeof(header) - n);
}

// Receives a header and the descriptors that came with it (owned by the
// caller). False on end of stream or error.
bool ReceiveHeader(int fd, RequestHeader* header, std::vector<int>* fds) {
  msghdr message{};
  iovec iov{header, sizeof(*header)};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(kMaxFds * sizeof(int))];
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr;
       cmsg = CMSG_NXTHDR(&message, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* received = reinterpret_cast<const int*>(CMSG_DATA(cmsg));
    fds->insert(fds->end(), received, received + count);
  }
  if (static_cast<size_t>(n) < sizeof(*header)) {
    return ReceiveAll(fd, reinterpret_cast<uint8_t*>(header) + n, sizeof(*header) - n);
  }
  return true;
}

bool SendAnswer(int fd, status_t status, const Parcel& reply) {
  AnswerHeader header{status, static_cast<uint32_t>(reply.dataSize())};
  return SendAll(fd, &header, sizeof(header)) && SendAll(fd, reply.data(), reply.dataSize());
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

// One connection to the server, used by one call at a time.
class Connection {
 public:
  explicit Connection(std::string path) : path_(std::move(path)) {}
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }

  // Sends one frame and reads its answer into `reply`. DEAD_OBJECT when the
  // server cannot be reached or the stream broke.
  status_t Call(uint32_t kind, const std::string& name, uint32_t code, const Parcel& data,
                Parcel* reply, uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) fd_ = Connect(path_);
    if (fd_ < 0) return android::DEAD_OBJECT;
    const std::vector<int>& fds = data.fileDescriptors();
    RequestHeader header{kind,
                         code,
                         flags,
                         static_cast<uint32_t>(name.size()),
                         static_cast<uint32_t>(data.dataSize()),
                         static_cast<uint32_t>(fds.size())};
    AnswerHeader answer{};
    if (!SendHeader(fd_, header, fds) || !SendAll(fd_, name.data(), name.size()) ||
        !SendAll(fd_, data.data(), data.dataSize()) || !ReceiveAll(fd_, &answer, sizeof(answer)) ||
        answer.data_length > kMaxTransportParcel) {
      close(fd_);
      fd_ = -1;
      return android::DEAD_OBJECT;
    }
    std::vector<uint8_t> bytes(answer.data_length);
    if (!ReceiveAll(fd_, bytes.data(), bytes.size())) {
      close(fd_);
      fd_ = -1;
      return android::DEAD_OBJECT;
    }
    if (reply != nullptr) reply->setData(bytes.data(), bytes.size());
    return answer.status;
  }

 private:
  std::string path_;
  std::mutex mutex_;
  int fd_ = -1;
};

std::string ToUtf8(const String16& text) { return std::string(android::String8(text).c_str()); }

class RemoteBinder : public IBinder {
 public:
  RemoteBinder(const std::string& path, std::string name)
      : connection_(path), name_(std::move(name)) {}

  const String16& getInterfaceDescriptor() const override {
    std::call_once(descriptor_once_, [this] {
      Parcel data;
      Parcel reply;
      if (const_cast<Connection&>(connection_)
              .Call(kTransact, name_, INTERFACE_TRANSACTION, data, &reply, 0) == android::OK) {
        reply.readString16(&descriptor_);
      }
    });
    return descriptor_;
  }

  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
    return connection_.Call(kTransact, name_, code, data, reply, flags);
  }

  status_t dump(int fd, const std::vector<String16>& args) override {
    Parcel data;
    data.writeFileDescriptor(fd);
    data.writeInt32(static_cast<int32_t>(args.size()));
    for (const String16& arg : args) data.writeString16(arg);
    return transact(DUMP_TRANSACTION, data, nullptr, 0);
  }

 private:
  mutable Connection connection_;
  std::string name_;
  mutable std::once_flag descriptor_once_;
  mutable String16 descriptor_;
};

class RemoteServiceManager : public IServiceManager {
 public:
  explicit RemoteServiceManager(std::string path) : path_(std::move(path)), connection_(path_) {}

  status_t addService(const String16&, const sp<IBinder>&, bool, int) override {
    // Services are added by the process that serves them.
    return android::INVALID_OPERATION;
  }
  sp<IBinder> checkService(const String16& name) const override {
    Parcel data;
    const std::string utf8 = ToUtf8(name);
    if (connection_.Call(kCheckService, utf8, 0, data, nullptr, 0) != android::OK) return nullptr;
    return sp<IBinder>(new RemoteBinder(path_, utf8));
  }
  std::vector<String16> listServices() const override {
    Parcel data;
    Parcel reply;
    std::vector<String16> names;
    if (connection_.Call(kListServices, "", 0, data, &reply, 0) != android::OK) return names;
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
  std::string path_;
  mutable Connection connection_;
};

}  // namespace

std::string ServiceSocketPath() { return DevicePath(kServiceSocket); }

bool ServiceSocketDirectoryExists() {
  const std::string path = ServiceSocketPath();
  struct stat st {};
  return stat(path.substr(0, path.rfind('/')).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ServiceTransport::~ServiceTransport() { Stop(); }

int ServiceTransport::Start(const std::string& path, size_t threads) {
  if (listen_fd_ >= 0) return -EALREADY;
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return -ENAMETOOLONG;
  if (int probe = Connect(path); probe >= 0) {
    close(probe);
    return -EADDRINUSE;
  }
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(fd, 16) != 0) {
    const int saved = errno;
    close(fd);
    unlink(path.c_str());
    return -saved;
  }
  listen_fd_ = fd;
  path_ = path;
  stopping_ = false;
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ServeLoop(); });
  return 0;
}

void ServiceTransport::Stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  close(listen_fd_);
  listen_fd_ = -1;
  unlink(path_.c_str());
}

void ServiceTransport::ServeLoop() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      PLOG(ERROR) << "service transport: accept failed";
      return;
    }
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      connections_.push_back(fd);
    }
    ServeConnection(fd);
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
    }
    close(fd);
  }
}

void ServiceTransport::ServeConnection(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    PLOG(ERROR) << "service transport: no peer credentials";
    return;
  }
  const CallerIdentity caller{peer.pid, peer.uid};
  sp<android::IServiceManager> manager = android::defaultServiceManager();
  while (!stopping_) {
    RequestHeader header{};
    std::vector<int> fds;
    const bool received = ReceiveHeader(fd, &header, &fds);
    Parcel data;
    data.adoptFileDescriptors(fds);
    if (!received) return;
    if (header.name_length > kMaxName || header.data_length > kMaxTransportParcel ||
        header.fd_count != fds.size() || fds.size() > kMaxFds) {
      LOG(ERROR) << "service transport: malformed request from pid " << caller.pid;
      return;
    }
    std::string name(header.name_length, '\0');
    std::vector<uint8_t> bytes(header.data_length);
    if (!ReceiveAll(fd, name.data(), name.size()) || !ReceiveAll(fd, bytes.data(), bytes.size())) {
      return;
    }
    data.setData(bytes.data(), bytes.size());
    Parcel reply;
    status_t status = android::OK;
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
        return;
    }
    if (!SendAnswer(fd, status, reply)) return;
  }
}

ServiceTransport& ProcessServiceTransport() {
  static ServiceTransport* transport = new ServiceTransport();
  return *transport;
}

sp<IServiceManager> ConnectServiceManager(const std::string& path) {
  int probe = Connect(path);
  if (probe < 0) return nullptr;
  close(probe);
  return sp<IServiceManager>(new RemoteServiceManager(path));
}

}  // namespace lumetra::platform
