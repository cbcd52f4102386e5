#include "composer_serve.h"

#include <signal.h>

#include <cerrno>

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
  return status == 0 ? 0 : -status;
}

int ServeUntilStopped(std::ostream& out) {
  out << "serving until SIGINT or SIGTERM\n";
  out.flush();
  const sigset_t set = StopSignals();
  int signal = 0;
  const int status = sigwait(&set, &signal);
  if (status != 0) return -status;
  out << "stopped by signal " << signal << "\n";
  out.flush();
  return 0;
}

}  // namespace composer
