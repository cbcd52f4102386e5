/*
 * Forks a child that gives up root, opens the connections and talks to the parent over two pipes.
 * The constructor does not wait for the connections: call Connected(), then Finish(), once each.
 * The child's exit status carries the number of closed connections, and values from 100 up mean
 * failure, so the count must stay below 100.
 */
#include "support/foreign_peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace lumetra::test {

bool IdlePeersOfAnotherUser::Possible() { return geteuid() == 0; }

IdlePeersOfAnotherUser::IdlePeersOfAnotherUser(const std::string& path, int count) {
  // Everything the child needs is made before the fork: the child of a
  // threaded process only makes system calls.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  std::vector<int> fds(static_cast<size_t>(count), -1);
  int ready[2], finish[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(finish, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  child_ = fork();
  if (child_ == 0) {
    close(ready[0]);
    close(finish[1]);
    // The group goes first, since after setuid() the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    for (int& fd : fds) {
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        _exit(101);
      }
    }
    if (write(ready[1], "r", 1) != 1) _exit(102);
    char byte;
    if (read(finish[0], &byte, 1) != 1) _exit(103);
    int closed = 0;
    for (int fd : fds) {
      pollfd entry{fd, POLLIN, 0};
      // recv() gives 0 for an orderly close and -1 for an error such as a reset; data from the
      // server does not count as a close.
      if (poll(&entry, 1, 2000) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    _exit(closed);
  }
  // With this copy of the write end closed, a child that exits early makes the read in Connected()
  // return 0 instead of blocking.
  close(ready[1]);
  close(finish[0]);
  ready_ = ready[0];
  finish_ = finish[1];
  if (child_ < 0) {
    close(ready_);
    close(finish_);
    ready_ = finish_ = -1;
  }
}

IdlePeersOfAnotherUser::~IdlePeersOfAnotherUser() {
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  if (ready_ >= 0) close(ready_);
  if (finish_ >= 0) close(finish_);
}

bool IdlePeersOfAnotherUser::Connected() {
  char byte;
  return ready_ >= 0 && read(ready_, &byte, 1) == 1;
}

int IdlePeersOfAnotherUser::Finish() {
  if (child_ <= 0 || write(finish_, "f", 1) != 1) return -1;
  int status = 0;
  const pid_t done = waitpid(child_, &status, 0);
  // The child has been reaped and its process id may be reused, so the destructor must not signal
  // it.
  child_ = -1;
  if (done <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) >= 100) return -1;
  return WEXITSTATUS(status);
}

}  // namespace lumetra::test
