// Writing to a descriptor that another process handed over (the output of a
// dump): the peer may have closed its end or may never read, and neither
// may hurt this process.
#pragma once

#include <chrono>
#include <string_view>

namespace lumetra::platform {

// Writes all of `text` to `fd` within `limit`.
//
// The write never raises SIGPIPE, whatever the process does with that
// signal: sockets are written with MSG_NOSIGNAL, anything else with SIGPIPE
// blocked in the calling thread, and a SIGPIPE that the write itself raised
// is consumed before the thread's mask comes back (one that was already
// pending stays pending). The descriptor's own flags are left as they are:
// a blocking descriptor is waited on with poll(2) and written in pieces that
// poll promises to take, so no single write blocks past the limit.
//
// 0 when everything was written; -EPIPE when the reader is gone; -ETIMEDOUT
// when the peer did not take the text within `limit` (what was written stays
// written); otherwise the failing call's -errno.
int WriteAllToCaller(int fd, std::string_view text, std::chrono::milliseconds limit);

}  // namespace lumetra::platform
