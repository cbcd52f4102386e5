// Command-line client of the calibration service of a running composer
// process on the host, reached through the service socket.
//
//   lumetra_service [-s SOCKET] call CODE [VALUE...]
//       sends one transaction (operation CODE, the VALUEs as doubles) and
//       prints the status and the reply values;
//   lumetra_service [-s SOCKET] dump [-v]
//       prints the service dump;
//   lumetra_service -h | --help
//       prints the usage on standard output.
//
// SOCKET defaults to the composer's service socket ("/dev/socket/
// lumetra_services" under LUMETRA_DEVICE_ROOT). Exit status: 0 when the
// transaction ran and the service answered 0, 1 when it answered an error,
// 2 for a usage error or an unreachable service.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kest/service/kest_service_intf.h"
#include "platform/binder_transport.h"

namespace {

constexpr const char* kUsage =
    "usage: lumetra_service [-s SOCKET] call CODE [VALUE...]\n"
    "       lumetra_service [-s SOCKET] dump [-v]\n"
    "       lumetra_service -h | --help\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool IsHelp(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

bool ParseDouble(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      std::fputs(kUsage, stdout);
      std::printf(
          "\n"
          "  call CODE [VALUE...]  one transaction: operation CODE with the VALUEs as doubles;\n"
          "                        prints the status and the reply values\n"
          "  dump [-v]             the service dump (-v: verbose, every table)\n"
          "  -s SOCKET             the service socket (default %s)\n"
          "\n"
          "exit status: 0 when the service answered 0, 1 when it answered an error,\n"
          "2 for a usage error or an unreachable service\n",
          lumetra::platform::ServiceSocketPath().c_str());
      return 0;
    }
    // Values of a call are never options.
    if (std::strcmp(argv[i], "call") == 0) break;
  }
  std::string socket = lumetra::platform::ServiceSocketPath();
  int arg = 1;
  if (arg + 1 < argc && std::strcmp(argv[arg], "-s") == 0) {
    socket = argv[arg + 1];
    arg += 2;
  }
  if (arg >= argc) return Usage();
  const std::string command = argv[arg++];

  auto manager = lumetra::platform::ConnectServiceManager(socket);
  if (manager == nullptr) {
    std::fprintf(stderr, "no service manager at %s\n", socket.c_str());
    return 2;
  }
  auto binder = manager->checkService(android::String16("lumetra"));
  if (binder == nullptr) {
    std::fprintf(stderr, "service lumetra not found\n");
    return 2;
  }

  if (command == "dump") {
    std::vector<android::String16> args;
    for (; arg < argc; ++arg) args.emplace_back(argv[arg]);
    std::fflush(stdout);
    android::status_t status = binder->dump(STDOUT_FILENO, args);
    if (status != android::OK) {
      std::fprintf(stderr, "dump failed: %d\n", status);
      return 1;
    }
    return 0;
  }
  if (command != "call" || arg >= argc) return Usage();

  double code_value = 0;
  if (!ParseDouble(argv[arg], &code_value) || code_value < 0 || code_value > 4294967295.0 ||
      code_value != static_cast<double>(static_cast<uint32_t>(code_value))) {
    std::fprintf(stderr, "invalid operation code: %s\n", argv[arg]);
    return 2;
  }
  ++arg;
  std::vector<double> request;
  for (; arg < argc; ++arg) {
    double value = 0;
    if (!ParseDouble(argv[arg], &value)) {
      std::fprintf(stderr, "invalid value: %s\n", argv[arg]);
      return 2;
    }
    request.push_back(value);
  }
  int32_t status = 0;
  std::vector<double> reply;
  android::status_t result = lumetra::svc::CallLumetraService(
      binder, static_cast<uint32_t>(code_value), request, &status, &reply);
  if (result != android::OK) {
    std::fprintf(stderr, "transaction failed: %d\n", result);
    return 2;
  }
  std::printf("status: %" PRId32 "\n", status);
  std::printf("reply (%zu):", reply.size());
  for (double value : reply) std::printf(" %.17g", value);
  std::printf("\n");
  return status == 0 ? 0 : 1;
}
