// The host transport of binder transactions on bytes a peer sends, both
// ways. The first byte picks the side:
//
//   even: a client's bytes to the server. The rest is a list of messages,
//         each a control byte (its low three bits: descriptors attached,
//         more than the four a request may carry included), a 16-bit length
//         (little endian) and that many bytes, sent as one message each to
//         a transport serving the process's service manager, which holds a
//         calibration service that answers with what it was asked. Then
//         the client stops sending and reads until the server closes.
//   odd:  a server's bytes to a client. The rest is what a server answers,
//         waiting in the socket before the client asks anything; the client
//         looks the calibration service up, asks its descriptor, calls it,
//         asks for its dump and lists the services, reading each answer
//         from those bytes. No thread is involved.
//
// The server side runs the transport's one service thread (the transport
// has no entry point without its threads). Every input must leave the
// process with the descriptors it had: the server closes each connection
// and every descriptor a peer sent, taken by a request or not.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kest/service/kest_service_intf.h"
#include "platform/binder_transport.h"

namespace {

using namespace lumetra;

// Answers a call with its status taken from the code and the first values
// of the request; a dump writes one line per argument.
class EchoService : public svc::BnLumetraService {
 public:
  int32_t LumetraTransaction(uint32_t op, const std::vector<double>& request,
                             std::vector<double>* reply) override {
    reply->assign(request.begin(), request.begin() + std::min<size_t>(request.size(), 64));
    return -static_cast<int32_t>(op % 4);
  }
  android::status_t dump(int fd, const std::vector<android::String16>& args) override {
    for (size_t i = 0; i < args.size() && i < 8; ++i) {
      if (write(fd, "arg\n", 4) < 0) return android::UNKNOWN_ERROR;
    }
    return android::OK;
  }
};

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

struct Server {
  fuzz::FuzzDeviceRoot root;
  std::string socket = root.path() + "/services";
  platform::ServiceTransport transport;
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);

  Server() {
    android::defaultServiceManager()->addService(android::String16("lumetra"), new EchoService());
    if (transport.Start(socket, 1) != 0 || null_fd < 0) {
      fprintf(stderr, "transport not started\n");
      abort();
    }
  }
};

Server& TheServer() {
  static Server* server = new Server();
  return *server;
}

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof(address.sun_path) - 1));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Sends `bytes` as one message with `fds` descriptors attached.
void SendMessage(int fd, const uint8_t* bytes, size_t size, int fds, int null_fd) {
  iovec iov{const_cast<uint8_t*>(bytes), size};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(8 * sizeof(int))];
  if (fds > 0) {
    std::vector<int> attached(static_cast<size_t>(fds), null_fd);
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(attached.size() * sizeof(int));
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(attached.size() * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), attached.data(), attached.size() * sizeof(int));
  }
  // A message without bytes carries no descriptors either: skip it.
  if (size == 0) return;
  while (sendmsg(fd, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void ClientBytesToServer(const uint8_t* data, size_t size) {
  Server& server = TheServer();
  const int fd = Connect(server.socket);
  fuzz::Require(fd >= 0);
  size_t at = 0;
  while (at < size) {
    const int fds = data[at] & 0x07;
    size_t length = 0;
    if (at + 3 <= size) length = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
    at = std::min(size, at + 3);
    length = std::min(length, size - at);
    SendMessage(fd, data + at, length, fds, server.null_fd);
    at += length;
  }
  shutdown(fd, SHUT_WR);
  // The server answers what it served and closes the connection once it
  // has read the end of the stream; one that keeps it open is a finding.
  // (libFuzzer's alarm interrupts the calls now and then.)
  uint8_t chunk[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      fprintf(stderr, "the server kept the connection for 5 s: %zu connections open\n",
              server.transport.OpenConnections());
      __builtin_trap();
    }
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  close(fd);
}

void ServerBytesToClient(const uint8_t* data, size_t size) {
  Server& server = TheServer();
  const std::string path = server.root.path() + "/peer";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  unlink(path.c_str());
  fuzz::Require(listener >= 0 &&
                bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                listen(listener, 1) == 0);
  // The client connects (the connection waits in the backlog), the answers
  // are written, and the listener goes away, so that a client that drops
  // its connection cannot open another that nobody would answer.
  android::sp<android::IServiceManager> manager = platform::ConnectServiceManager(path);
  const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  unlink(path.c_str());
  fuzz::Require(manager != nullptr && peer >= 0);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = send(peer, data + written, size - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);
  android::sp<android::IBinder> binder = manager->checkService(android::String16("lumetra"));
  if (binder != nullptr) {
    binder->getInterfaceDescriptor();
    int32_t status = 0;
    std::vector<double> reply;
    svc::CallLumetraService(binder, 103, {1, 2, 3}, &status, &reply);
    binder->dump(server.null_fd, {android::String16("-v")});
  }
  manager->listServices();
  close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TheServer();
  const size_t before = OpenDescriptors();
  if (data[0] % 2 == 0) {
    ClientBytesToServer(data + 1, size - 1);
  } else {
    ServerBytesToClient(data + 1, size - 1);
  }
  // The server closes a connection before the peer sees its end; give the
  // descriptor count a moment to settle all the same.
  size_t after = OpenDescriptors();
  for (int i = 0; i < 100 && after != before; ++i) {
    usleep(1000);
    after = OpenDescriptors();
  }
  if (after != before) {
    fprintf(stderr, "descriptors open: %zu before the input, %zu after\n", before, after);
    __builtin_trap();
  }
  return 0;
}
