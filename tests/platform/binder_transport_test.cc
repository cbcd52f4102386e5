// The host socket transport against hostile and busy peers: idle and slow
// connections hold no service thread and are closed after their deadlines,
// other users are closed at accept, a user's connections are bounded, a
// request's declared length is not allocated before its bytes arrive,
// descriptors the kernel dropped refuse the request, and 64 concurrent
// clients are all answered. A small echo service stands in for the
// library's.
#include "platform/binder_transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/foreign_peers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace lumetra::platform {
namespace {

using android::BAD_VALUE;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::base::ERROR;
using android::base::INFO;
using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;

enum : uint32_t { kEcho = 1, kWriteToFd = 2 };

// Echoes an int32 (or a vector of doubles after it), or writes "x" to the
// descriptor it is given.
class EchoService : public android::BBinder {
 public:
  const String16& getInterfaceDescriptor() const override {
    static const String16* descriptor = new String16(u"test.echo");
    return *descriptor;
  }
  std::atomic<int> served{0};

 protected:
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
    switch (code) {
      case kEcho: {
        int32_t value = 0;
        if (status_t status = data.readInt32(&value); status != OK) return status;
        ++served;
        reply->writeInt32(value);
        std::vector<double> values;
        if (data.readDoubleVector(&values) == OK) reply->writeDoubleVector(values);
        return OK;
      }
      case kWriteToFd: {
        const int fd = data.readFileDescriptor();
        if (fd < 0) return BAD_VALUE;
        ++served;
        return write(fd, "x", 1) == 1 ? OK : android::UNKNOWN_ERROR;
      }
      default:
        return BBinder::onTransact(code, data, reply, flags);
    }
  }
};

// The wire format's frames, for peers that speak it by hand.
struct RequestHeader {
  uint32_t kind, code, flags, name_length, data_length, fd_count;
};
struct AnswerHeader {
  int32_t status;
  uint32_t data_length;
};
constexpr uint32_t kTransact = 2;

std::string Frame(uint32_t code, const Parcel& data, uint32_t fd_count = 0) {
  const std::string name = "echo";
  RequestHeader header{kTransact,
                       code,
                       0,
                       static_cast<uint32_t>(name.size()),
                       static_cast<uint32_t>(data.dataSize()),
                       fd_count};
  std::string frame(reinterpret_cast<const char*>(&header), sizeof(header));
  frame += name;
  frame.append(reinterpret_cast<const char*>(data.data()), data.dataSize());
  return frame;
}

std::string EchoFrame(int32_t value) {
  Parcel data;
  data.writeInt32(value);
  return Frame(kEcho, data);
}

int RawConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendBytes(int fd, const std::string& bytes, const std::vector<int>& fds = {}) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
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
  return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One answer read by hand: its status and reply parcel; false when the
// server closed the connection instead.
bool ReadAnswer(int fd, AnswerHeader* header, std::string* data) {
  auto read_all = [fd](void* into, size_t size) {
    for (size_t have = 0; have < size;) {
      const ssize_t n = recv(fd, static_cast<char*>(into) + have, size - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return true;
  };
  if (!read_all(header, sizeof(*header))) return false;
  data->resize(header->data_length);
  return read_all(data->data(), data->size());
}

// Whether the server closes `fd` within `limit` (the peer reads the end of
// the stream).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    android::defaultServiceManager()->addService(String16("echo"), service_);
    // Other users must reach the socket to be refused by the transport.
    chmod(dir_.path().c_str(), 0755);
  }
  void Start(const TransportLimits& limits = TransportLimits(), size_t threads = 4) {
    ASSERT_EQ(transport_.Start(socket_, threads, limits), 0);
  }

  sp<android::IBinder> Proxy() const {
    auto manager = ConnectServiceManager(socket_);
    return manager != nullptr ? manager->checkService(String16("echo")) : nullptr;
  }
  static bool Echo(const sp<android::IBinder>& binder, int32_t value) {
    Parcel data, reply;
    data.writeInt32(value);
    int32_t answer = -1;
    return binder != nullptr && binder->transact(kEcho, data, &reply) == OK &&
           reply.readInt32(&answer) == OK && answer == value;
  }

  // `clients` threads, each with its own service manager, its proxy and 10
  // calls; how many of them got every answer. Waits `limit` at most: a
  // transport that leaves clients hanging is stopped so that they return.
  int ConcurrentClients(int clients, std::chrono::seconds limit = 60s) {
    auto run = std::async(std::launch::async, [&] {
      std::atomic<int> answered{0};
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
          // The manager stays alive beside its proxy, as in lumetra_service.
          auto manager = ConnectServiceManager(socket_);
          sp<android::IBinder> binder =
              manager != nullptr ? manager->checkService(String16("echo")) : nullptr;
          bool all = binder != nullptr;
          for (int i = 0; i < 10 && all; ++i) all = Echo(binder, c * 100 + i);
          if (all) ++answered;
        });
      }
      for (std::thread& thread : threads) thread.join();
      return answered.load();
    });
    if (run.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "clients still waiting after " << limit.count() << " s";
      transport_.Stop();
    }
    return run.get();
  }

  TempDir dir_;
  std::string socket_ = dir_.File("services");
  sp<EchoService> service_ = new EchoService();
  ServiceTransport transport_;
};

TEST_F(TransportTest, SixtyFourConcurrentClientsAreAllAnswered) {
  Start();
  EXPECT_EQ(ConcurrentClients(64), 64);
}

TEST_F(TransportTest, OneConnectionServesTheLookupAndTheCalls) {
  TransportLimits limits;
  limits.idle_deadline = 100ms;
  Start(limits);
  // The manager stays in use beside its proxy, as in the project's client.
  auto manager = ConnectServiceManager(socket_);
  ASSERT_NE(manager, nullptr);
  sp<android::IBinder> binder = manager->checkService(String16("echo"));
  ASSERT_TRUE(Echo(binder, 1));
  EXPECT_EQ(manager->listServices().size(),
            android::defaultServiceManager()->listServices().size());
  EXPECT_EQ(transport_.OpenConnections(), 1u);
  // The server closes the idle connection; the next call opens another.
  LogCapture log;
  for (int i = 0; i < 300 && transport_.OpenConnections() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(transport_.OpenConnections(), 0u);
  EXPECT_TRUE(log.ContainsSubstr(INFO, "idle connection of pid "));
  EXPECT_TRUE(Echo(binder, 2));
  EXPECT_EQ(transport_.OpenConnections(), 1u);
}

TEST_F(TransportTest, FramesInPiecesTogetherAndLargerThanOneRead) {
  Start();
  const int fd = RawConnect(socket_);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::vector<std::string> sends;
    std::vector<int32_t> answers;
  };
  std::vector<std::string> bytes;
  for (char each : EchoFrame(7)) bytes.emplace_back(1, each);
  const std::vector<Case> cases = {
      {"one message", {EchoFrame(5)}, {5}},
      {"one byte per send", bytes, {7}},
      {"two requests in one send", {EchoFrame(8) + EchoFrame(9)}, {8, 9}},
      {"a request and the start of the next",
       {EchoFrame(10) + EchoFrame(11).substr(0, 9), EchoFrame(11).substr(9)},
       {10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& send : c.sends) ASSERT_TRUE(SendBytes(fd, send));
    for (int32_t expected : c.answers) {
      AnswerHeader header{};
      std::string data;
      ASSERT_TRUE(ReadAnswer(fd, &header, &data));
      EXPECT_EQ(header.status, OK);
      ASSERT_EQ(data.size(), 4u);
      int32_t value = 0;
      std::memcpy(&value, data.data(), 4);
      EXPECT_EQ(value, expected);
    }
  }
  close(fd);

  // 40,000 doubles each way: more than one read on both sides.
  sp<android::IBinder> binder = Proxy();
  std::vector<double> values(40000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 0.5;
  Parcel data, reply;
  data.writeInt32(3);
  data.writeDoubleVector(values);
  ASSERT_EQ(binder->transact(kEcho, data, &reply), OK);
  int32_t value = 0;
  std::vector<double> echoed;
  ASSERT_EQ(reply.readInt32(&value), OK);
  ASSERT_EQ(reply.readDoubleVector(&echoed), OK);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(echoed, values);
}

TEST_F(TransportTest, IdleAndSlowPeersHoldNoThreadAndAreClosedAfterTheirDeadlines) {
  TransportLimits limits;
  limits.request_deadline = 300ms;
  limits.idle_deadline = 600ms;
  Start(limits);
  LogCapture log;
  // Four peers that send nothing, four that send a request a byte at a time
  // and never finish it.
  std::vector<int> idle, slow;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(RawConnect(socket_));
    slow.push_back(RawConnect(socket_));
    ASSERT_GE(idle.back(), 0);
    ASSERT_GE(slow.back(), 0);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string frame = EchoFrame(1);
    for (size_t i = 0; i + 1 < frame.size() && !stop; ++i) {
      for (int fd : slow) send(fd, frame.data() + i, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(ConcurrentClients(64), 64);
  for (int fd : slow) EXPECT_TRUE(ClosedWithin(fd, 3s));
  for (int fd : idle) EXPECT_TRUE(ClosedWithin(fd, 3s));
  stop = true;
  trickle.join();
  for (int fd : idle) close(fd);
  for (int fd : slow) close(fd);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, " incomplete after 300 ms, connection closed"));
  EXPECT_TRUE(log.ContainsSubstr(INFO, "idle connection of pid "));
}

TEST_F(TransportTest, PeersOfAnotherUserAreClosedAtAcceptAndDenyNothing) {
  if (!test::IdlePeersOfAnotherUser::Possible()) {
    GTEST_SKIP() << "needs root to connect as another user (uid 65534)";
  }
  Start();
  LogCapture log;
  test::IdlePeersOfAnotherUser peers(socket_, 4);
  ASSERT_TRUE(peers.Connected());
  EXPECT_EQ(ConcurrentClients(64), 64);
  EXPECT_EQ(peers.Finish(), 4) << "peers of uid 65534 left open";
  EXPECT_TRUE(log.ContainsSubstr(ERROR, " uid 65534"));
}

TEST_F(TransportTest, ConnectionsOfOneUserAreBounded) {
  TransportLimits limits;
  limits.connections_per_uid = 3;
  Start(limits);
  std::vector<sp<android::IBinder>> proxies;
  for (int i = 0; i < 3; ++i) {
    proxies.push_back(Proxy());
    ASSERT_TRUE(Echo(proxies.back(), i));
  }
  LogCapture log;
  const int refused = RawConnect(socket_);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(ClosedWithin(refused, 3s));
  close(refused);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, ": 3 connections open"));
  // A connection that goes makes room for another.
  proxies.pop_back();
  for (int i = 0; i < 300 && transport_.OpenConnections() > 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Echo(Proxy(), 9));
}

TEST_F(TransportTest, DeclaredLengthIsNotAllocatedBeforeItsBytesArrive) {
  Start();
  const long before = ResidentKib();
  ASSERT_GT(before, 0);
  // Four requests that declare the largest parcel and send 100 bytes of it.
  std::vector<int> peers;
  for (int i = 0; i < 4; ++i) {
    const int fd = RawConnect(socket_);
    ASSERT_GE(fd, 0);
    RequestHeader header{kTransact, kEcho, 0, 4, static_cast<uint32_t>(kMaxTransportParcel), 0};
    std::string start(reinterpret_cast<const char*>(&header), sizeof(header));
    start += "echo" + std::string(100, '\0');
    ASSERT_TRUE(SendBytes(fd, start));
    peers.push_back(fd);
  }
  // Until the server has read what was sent.
  for (int fd : peers) {
    int unread = 1;
    for (int i = 0; i < 500 && unread > 0; ++i) {
      ASSERT_EQ(ioctl(fd, SIOCOUTQ, &unread), 0);
      if (unread > 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(unread, 0);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(ResidentKib() - before, 16 * 1024) << "declared lengths were allocated";
  // They hold no thread either.
  EXPECT_EQ(ConcurrentClients(1), 1);
  for (int fd : peers) close(fd);
}

TEST_F(TransportTest, RequestWithDroppedDescriptorsIsRefused) {
  Start();
  int pipes[6][2];
  for (auto& ends : pipes) ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  std::vector<int> write_ends;
  for (auto& ends : pipes) write_ends.push_back(ends[1]);
  Parcel data;
  data.writeInt32(0);  // descriptor index 0
  struct Case {
    const char* name;
    size_t attached;
    uint32_t declared;
    bool served;
    bool answered;  // else disconnected
  };
  const Case cases[] = {
      {"one descriptor", 1, 1, true, true},
      {"six attached, four declared: the kernel drops two", 6, 4, false, true},
      {"four attached, one declared", 4, 1, false, true},
      {"more declared than a request may carry", 6, 6, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing the server receives stays open in it.
    const size_t descriptors = OpenDescriptors();
    const int fd = RawConnect(socket_);
    ASSERT_GE(fd, 0);
    const int served = service_->served;
    LogCapture log;
    ASSERT_TRUE(SendBytes(fd, Frame(kWriteToFd, data, c.declared),
                          std::vector<int>(write_ends.begin(), write_ends.begin() + c.attached)));
    AnswerHeader header{};
    std::string reply;
    const bool answered = ReadAnswer(fd, &header, &reply);
    EXPECT_EQ(answered, c.answered);
    char byte;
    EXPECT_EQ(read(pipes[0][0], &byte, 1) == 1, c.served);
    EXPECT_EQ(service_->served - served, c.served ? 1 : 0);
    if (answered && !c.served) {
      EXPECT_EQ(header.status, BAD_VALUE);
      EXPECT_TRUE(log.ContainsSubstr(ERROR, "refused: its descriptors do not match its header"));
    }
    close(fd);
    for (int i = 0; i < 300 && OpenDescriptors() > descriptors; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
  for (auto& ends : pipes) {
    close(ends[0]);
    close(ends[1]);
  }
  // The client refuses to send more than a request may carry.
  Parcel many, reply;
  for (int i = 0; i < 5; ++i) many.writeFileDescriptor(write_ends[0]);
  EXPECT_EQ(Proxy()->transact(kWriteToFd, many, &reply), BAD_VALUE);
}

}  // namespace
}  // namespace lumetra::platform
