// The command-line client against a service served over the socket.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/service_fixture.h"

namespace lumetra::test {
namespace {

struct ToolRun {
  // Stays -1 when popen fails, which matches none of the expected exit codes 0, 1 and 2.
  int exit_code = -1;
  std::string output;
};

// The shell splits the unquoted args into words, so "call 101 1 4" reaches the tool as four
// arguments. The output is read to its end before pclose closes the pipe and waits.
ToolRun RunTool(const std::string& socket, const std::string& args) {
  ToolRun run;
  const std::string command =
      std::string(LUMETRA_SERVICE_TOOL) + " -s " + socket + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ServiceToolTest, CallsAndDumps) {
  ServiceHarness harness;
  const std::string& socket = harness.SocketPath();

  ToolRun run = RunTool(socket, "call 1");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "status: 0\nreply (1): 0\n");

  // The documented example: store an identity gamma-2.2 EOTF and lock it on
  // every DPP channel of the sample panel.
  EXPECT_EQ(RunTool(socket, "call 102 4").exit_code, 0);
  EXPECT_EQ(RunTool(socket, "call 101 1 4").exit_code, 0);
  // The harness serves from this same process, so the test can look into the library and see that
  // the calls over the socket changed it.
  auto pipeline = harness.Library().GetPipelineImpl(0);
  EXPECT_NE(pipeline->DppChannel(0).eotf.LockedConfig(), nullptr);
  run = RunTool(socket, "call 101");
  EXPECT_EQ(run.output.rfind("status: 0\nreply (259): 1 ", 0), 0u) << run.output;

  // Exit code 1 means that the service answered with a non-zero status, here -95, and the reply is
  // still printed. The 2 below stands for calls that get no answer: a value that is no number, a
  // negative code, or a socket path with nothing behind it.
  run = RunTool(socket, "call 554");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "status: -95\nreply (0):\n");

  EXPECT_EQ(RunTool(socket, "call 2 x").exit_code, 2);
  EXPECT_EQ(RunTool(socket, "call -3").exit_code, 2);
  EXPECT_EQ(RunTool(socket + ".none", "call 1").exit_code, 2);

  run = RunTool(socket, "dump -v");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output.rfind("Dump of LumetraKestImpl:\ndisplay 0\n", 0), 0u) << run.output;
}

// The usage goes to standard output with status 0, without any service.
TEST(ServiceToolTest, HelpPrintsTheUsage) {
  for (const char* args : {"--help", "-h", "-s /nonexistent/socket --help"}) {
    SCOPED_TRACE(args);
    ToolRun run;
    // RunTool does not fit here, as it puts its own -s first and merges standard error into the
    // output. Dropping standard error shows that the usage comes on standard output.
    FILE* pipe =
        popen((std::string(LUMETRA_SERVICE_TOOL) + " " + args + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) run.output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(run.output.rfind("usage: lumetra_service [-s SOCKET] call CODE [VALUE...]\n", 0), 0u)
        << run.output;
    EXPECT_NE(run.output.find("exit status:"), std::string::npos);
  }
}

// The README's example of the calibration service runs programs that
// tools/build-and-run must have built.
TEST(ServiceToolTest, BuildAndRunBuildsTheProgramsOfTheServiceExample) {
  const std::string source = LUMETRA_SOURCE_DIR;
  const std::string readme = ReadWholeFile(source + "/README.md");
  const size_t start = readme.find("### Calibration service on a host");
  ASSERT_NE(start, std::string::npos);
  // When no further "### " heading follows, find gives npos, and npos - start is still at least
  // the length left, so substr stops at the end of the README.
  const std::string section = readme.substr(start, readme.find("\n### ", start + 1) - start);
  std::set<std::string> used;
  const std::regex program(R"(build/tools/([A-Za-z0-9_]+))");
  for (std::sregex_iterator it(section.begin(), section.end(), program), end; it != end; ++it) {
    used.insert((*it)[1]);
  }
  // Asserting the exact set keeps the last loop from passing on an empty one if the README's paths
  // change.
  ASSERT_EQ(used, (std::set<std::string>{"lumetra_composer", "lumetra_service"}));
  std::istringstream script(ReadWholeFile(source + "/tools/build-and-run"));
  std::set<std::string> targets;
  for (std::string line; std::getline(script, line);) {
    const size_t at = line.find("--target ");
    // Only a line with both the build command and "--target " counts, and 9 is the length of the
    // latter. From "cmake --build build --target a b" the words a and b are stored.
    if (line.find("cmake --build") == std::string::npos || at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 9));
    for (std::string word; words >> word;) targets.insert(word);
  }
  for (const std::string& name : used) EXPECT_EQ(targets.count(name), 1u) << name;
}

}  // namespace
}  // namespace lumetra::test
