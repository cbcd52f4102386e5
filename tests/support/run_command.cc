/*
 * Runs a command through popen and reads its output to the end before pclose collects the exit
 * status.
 */
#include "support/run_command.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace lumetra::test {

CommandResult RunCommand(const std::string& command) {
  CommandResult run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
  const int status = pclose(pipe);
  // A command ending with "exit 3" gives 3; one killed by a signal gives -1.
  run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace lumetra::test
