/*
 * Keeps the process alive as the server of the host socket until a stop signal arrives.
 * BlockStopSignals has to run before other threads start, so that they inherit the mask and the
 * signal stays pending for sigwait in ServeUntilStopped. CheckServing guards that wait.
 */
#include "composer_serve.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/binder_transport.h"

namespace composer {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int BlockStopSignals() {
  const sigset_t set = StopSignals();
  const int status = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // pthread_sigmask returns the error number and does not set errno.
  return status == 0 ? 0 : -status;
}

int CheckServing(std::ostream& err) {
  namespace platform = lumetra::platform;
  const std::string socket = platform::ServiceSocketPath();
  if (!platform::ServiceSocketDirectoryExists()) {
    err << "not serving: no service socket directory for " << socket << "\n";
    return -ENOENT;
  }
  const pid_t server = platform::ServingProcess(socket);
  if (server < 0) {
    err << "not serving: nothing listens at " << socket << " (" << std::strerror(-server) << ")\n";
    return server;
  }
  // Something listens, but it may be another process on the same path.
  if (server != getpid()) {
    err << "not serving: " << socket << " is served by process " << server << "\n";
    return -EADDRINUSE;
  }
  return 0;
}

int ServeUntilStopped(std::ostream& out, std::ostream& err) {
  if (int status = CheckServing(err); status != 0) return status;
  out << "serving until SIGINT or SIGTERM\n";
  out.flush();
  const sigset_t set = StopSignals();
  int signal = 0;
  // Waits on the same set that was blocked; an unblocked signal would end the process by default.
  const int status = sigwait(&set, &signal);
  if (status != 0) return -status;
  out << "stopped by signal " << signal << "\n";
  out.flush();
  return 0;
}

}  // namespace composer
