// Idle connections of another user to a Unix socket, for tests of what a
// server does with peers it must not serve: a child process takes the
// user and group "nobody" (65534), connects and sends nothing.
#pragma once

#include <sys/types.h>

#include <string>

namespace lumetra::test {

class IdlePeersOfAnotherUser {
 public:
  // Only root can take another user's identity.
  static bool Possible();

  // Forks the child, which connects `count` sockets to `path` and holds them
  // open, sending nothing, until Finish().
  IdlePeersOfAnotherUser(const std::string& path, int count);
  // Ends the child when it still runs.
  ~IdlePeersOfAnotherUser();
  IdlePeersOfAnotherUser(const IdlePeersOfAnotherUser&) = delete;
  IdlePeersOfAnotherUser& operator=(const IdlePeersOfAnotherUser&) = delete;

  // Waits until every peer is connected; false when the child could not
  // take the identity or connect.
  bool Connected();
  // Lets the child go: how many of its connections the server closed
  // (the child reads the end of the stream, waiting up to 2 s for each), or
  // -1 on failure.
  int Finish();

 private:
  pid_t child_ = -1;
  int ready_ = -1;   // the child writes one byte when connected
  int finish_ = -1;  // the parent writes one byte to let it go
};

}  // namespace lumetra::test
