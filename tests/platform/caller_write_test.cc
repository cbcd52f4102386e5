// Writing to a descriptor another process handed over: a reader that is
// gone gives -EPIPE and never SIGPIPE (with the signal at its default
// action, which ends the process), a reader that never reads is given up
// on at the limit, a slow one gets everything.
#include "platform/caller_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace lumetra::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Peer { kPipe, kNonBlockingPipe, kSocket };

// The -1 defaults are how Make reports failure: it returns an empty Ends, which the tests catch by
// checking that read is not negative.
struct Ends {
  int read = -1;
  int write = -1;
};

// pipe2 applies O_NONBLOCK to both ends, so a test that wants a blocking reader must clear the
// flag on the read end itself.
Ends Make(Peer peer) {
  int fds[2];
  if (peer == Peer::kSocket) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  } else if (pipe2(fds, O_CLOEXEC | (peer == Peer::kNonBlockingPipe ? O_NONBLOCK : 0)) != 0) {
    return {};
  }
  return {fds[0], fds[1]};
}

const char* Name(Peer peer) {
  switch (peer) {
    case Peer::kPipe:
      return "pipe";
    case Peer::kNonBlockingPipe:
      return "non-blocking pipe";
    case Peer::kSocket:
      return "socket";
  }
  return "";
}

constexpr Peer kPeers[] = {Peer::kPipe, Peer::kNonBlockingPipe, Peer::kSocket};

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(CallerWriteTest, GoneReaderIsEpipeAndNoSignal) {
  // The default action would end this test process.
  signal(SIGPIPE, SIG_DFL);
  // With a null new set the call changes nothing and only reports the current mask.
  sigset_t mask_before;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
  for (Peer peer : kPeers) {
    SCOPED_TRACE(Name(peer));
    Ends ends = Make(peer);
    ASSERT_GE(ends.read, 0);
    close(ends.read);
    EXPECT_EQ(WriteAllToCaller(ends.write, "dump text\n", 1s), -EPIPE);
    close(ends.write);
    EXPECT_FALSE(SigpipePending());
    sigset_t mask_after;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
  }
}

TEST(CallerWriteTest, SigpipeAlreadyPendingStaysPending) {
  // SIGPIPE must be blocked before it is raised: blocked, it stays pending, while unblocked its
  // default action would end the process.
  sigset_t sigpipe, previous;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &sigpipe, &previous), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  Ends ends = Make(Peer::kPipe);
  close(ends.read);
  EXPECT_EQ(WriteAllToCaller(ends.write, "x", 1s), -EPIPE);
  close(ends.write);
  EXPECT_TRUE(SigpipePending());
  // The zero timeout takes the pending signal without waiting. This must come before the old mask
  // is restored, or unblocking would deliver the signal.
  const timespec none{0, 0};
  sigtimedwait(&sigpipe, nullptr, &none);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The read end stays open until the write has returned; closed earlier, it would give -EPIPE
// instead of the timeout.
TEST(CallerWriteTest, ReaderThatNeverReadsIsGivenUpAtTheLimit) {
  const std::string text(4u << 20, 'd');  // more than any pipe or socket buffer
  for (Peer peer : kPeers) {
    SCOPED_TRACE(Name(peer));
    Ends ends = Make(peer);
    ASSERT_GE(ends.read, 0);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(WriteAllToCaller(ends.write, text, 200ms), -ETIMEDOUT);
    // Bounded: the limit plus scheduling, nowhere near for ever.
    EXPECT_LT(Clock::now() - start, 10s);
    close(ends.read);
    close(ends.write);
  }
}

TEST(CallerWriteTest, SlowReaderGetsEverything) {
  std::string text(1u << 20, '\0');
  // The letters repeat every 26 bytes, so a lost or repeated block of, say, 4096 bytes shifts the
  // pattern and fails the comparison.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  for (Peer peer : kPeers) {
    SCOPED_TRACE(Name(peer));
    Ends ends = Make(peer);
    ASSERT_GE(ends.read, 0);
    fcntl(ends.read, F_SETFL, fcntl(ends.read, F_GETFL) & ~O_NONBLOCK);
    std::string got;
    std::thread reader([&] {
      char buffer[7000];
      for (ssize_t n; (n = read(ends.read, buffer, sizeof(buffer))) > 0;) {
        got.append(buffer, static_cast<size_t>(n));
        // Full reads of 7000 bytes keep the total a multiple of 7, so each is followed by a pause;
        // after a first short read of 4096 (remainder 1) there is none.
        if (got.size() % 7 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_EQ(WriteAllToCaller(ends.write, text, 30s), 0);
    // The reader's loop ends at end of file, which comes only once the write end is closed, so
    // closing must precede the join. After the join, got can be read without a race.
    close(ends.write);
    reader.join();
    close(ends.read);
    EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
  }
}

TEST(CallerWriteTest, RegularFileAndBadDescriptor) {
  char path[] = "/tmp/lumetra-caller-write-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the unnamed file alive until it is closed, so nothing is left behind
  // even if a check fails.
  unlink(path);
  EXPECT_EQ(WriteAllToCaller(fd, "abc", 1s), 0);
  char buffer[4] = {};
  // Asking for 4 bytes and getting 3 shows that nothing follows the text, and the zeroed last byte
  // ends the string.
  EXPECT_EQ(pread(fd, buffer, sizeof(buffer), 0), 3);
  EXPECT_STREQ(buffer, "abc");
  close(fd);
  EXPECT_EQ(WriteAllToCaller(fd, "abc", 1s), -EBADF);
}

}  // namespace
}  // namespace lumetra::platform
