/*
 * Reads the dump back over the socket that this same process is expected to serve. Three checks
 * come first, for the socket directory, the serving process and the registered service, and the
 * first that fails writes its reason and returns. The dump then goes straight to file descriptor
 * 1, past the stream passed in.
 */
#include "composer_dump.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/binder_transport.h"

namespace composer {

int PrintServiceDump(bool verbose, std::ostream& out) {
  namespace platform = lumetra::platform;
  out << "pipeline dump:\n";
  const std::string socket = platform::ServiceSocketPath();
  if (!platform::ServiceSocketDirectoryExists()) {
    out << "  not available: no service socket directory for " << socket << "\n";
    return -2;
  }
  // A second composer on the same device root does not serve the socket:
  // what answers there is another process's library.
  if (const pid_t server = platform::ServingProcess(socket); server >= 0 && server != getpid()) {
    out << "  not available: " << socket << " is served by process " << server << "\n";
    return -98;
  }
  android::sp<android::IServiceManager> manager = platform::ConnectServiceManager(socket);
  android::sp<android::IBinder> service =
      manager != nullptr ? manager->checkService(android::String16("lumetra")) : nullptr;
  if (service == nullptr) {
    out << "  not available: the service does not answer at " << socket << "\n";
    return -111;
  }
  std::vector<android::String16> args;
  if (verbose) args.emplace_back("-v");
  // The dump bypasses both buffers, so text still held in them would appear after it; flushing
  // first keeps the heading on top.
  out.flush();
  std::fflush(stdout);
  const android::status_t status = service->dump(STDOUT_FILENO, args);
  if (status != android::OK) out << "  dump failed: " << status << "\n";
  return status;
}

}  // namespace composer
