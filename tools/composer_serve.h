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

// Writes "serving until SIGINT or SIGTERM\n" to `out`, flushes it and waits
// for one of the two signals. 0 once one arrived, or -errno when waiting
// failed.
int ServeUntilStopped(std::ostream& out);

}  // namespace composer
