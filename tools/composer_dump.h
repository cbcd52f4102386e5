// The composer program's pipeline dump: the text a system dump tool collects
// from the library's calibration service "lumetra", read over the service
// socket of the device root, as a calibration tool on the host reads it.
#pragma once

#include <ostream>

namespace composer {

// Writes "pipeline dump:\n" to `out`, then the service's dump of every
// display (verbose when `verbose`), to standard output after `out` has
// been flushed. The service listens only when the device root has a
// service socket directory; without one, or when the service cannot be
// reached, or when another process serves the socket (a second composer on
// the same device root), one line saying why follows the heading instead. 0
// when the dump was written; -2 without a socket directory; -98 when
// another process serves the socket; -111 when nothing answers on the
// socket or the service is not registered; otherwise the dump's binder
// status.
int PrintServiceDump(bool verbose, std::ostream& out);

}  // namespace composer
