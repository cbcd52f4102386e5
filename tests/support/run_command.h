// Runs a shell command line and collects what it writes to standard output,
// for tests of the host programs.
#pragma once

#include <string>

namespace lumetra::test {

struct CommandResult {
  std::string out;  // standard output, byte for byte
  int status = -1;  // exit status; -1 when it could not run or was killed
};

CommandResult RunCommand(const std::string& command);

}  // namespace lumetra::test
