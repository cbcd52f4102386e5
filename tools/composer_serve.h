// The composer program's serve mode: after its report and frames the
// program keeps running, so that calibration clients reach the library's
// service over the host socket, until it is asked to stop.
#pragma once

#include <ostream>

namespace composer {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards; call it before the library starts its service threads.
// 0, or -errno when the mask cannot be set.
int BlockStopSignals();

// Whether this process serves the service socket of the device root: 0; or
// -ENOENT without a socket directory, -ECONNREFUSED (or the connection's
// other -errno) when nothing listens, -EADDRINUSE when another process
// serves it (a second composer on the same device root); each with one line
// to `err` saying why this process does not serve.
int CheckServing(std::ostream& err);

// When this process serves the socket (CheckServing), writes "serving until
// SIGINT or SIGTERM\n" to `out`, flushes it and waits for one of the two
// signals: 0 once one arrived, or -errno when waiting failed. Otherwise
// CheckServing's status at once.
int ServeUntilStopped(std::ostream& out, std::ostream& err);

}  // namespace composer
