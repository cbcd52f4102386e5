// What liblumetra.so exports: the two entry points and the LTM control
// algorithm's functions, nothing else; and the entry points answer as a
// composer expects when it loads the library with dlopen.
#include "tavo/tavo_lib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

// Runs the command through the shell and returns its standard output line by line, newlines
// stripped. The exit status is dropped, and a failed popen gives the same empty vector as a
// command that prints nothing, so callers have to check for emptiness themselves. A line longer
// than 4095 characters comes back as several entries.
std::vector<std::string> Lines(const std::string& command) {
  std::vector<std::string> lines;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return lines;
  std::array<char, 4096> buffer;
  while (fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
    std::string line(buffer.data());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(LibraryExportsTest, OnlyTheInterfaceSymbolsAreExported) {
  // Defined dynamic symbols, demangled: "<type> <name>".
  std::vector<std::string> symbols = Lines("nm -D --defined-only " LUMETRA_SO
                                           " | awk '{ $1=\"\"; print substr($0, 2) }' | c++filt");
  ASSERT_FALSE(symbols.empty());
  bool entry = false;
  bool version = false;
  for (const std::string& symbol : symbols) {
    // The awk step has already dropped the address column, so "T GetInterfaceVersion()" is cut
    // after its first space and leaves "GetInterfaceVersion()".
    const std::string name = symbol.substr(symbol.find(' ') + 1);
    if (name ==
        "GetLumetraTavo(std::vector<lumetra::DisplayInfo, "
        "std::allocator<lumetra::DisplayInfo> > const&)") {
      entry = true;
    } else if (name == "GetInterfaceVersion()") {
      version = true;
    } else {
      // With a start position of 0, rfind can match only at the front, so this is a prefix test.
      EXPECT_EQ(name.rfind("hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::", 0), 0u)
          << symbol;
    }
  }
  // The loop rejects unexpected names but would not notice an absent one; these flags do.
  EXPECT_TRUE(entry);
  EXPECT_TRUE(version);
}

TEST(LibraryExportsTest, EntryPointsResolveUnderTheirNames) {
  void* handle = dlopen(LUMETRA_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto get_version =
      reinterpret_cast<GetInterfaceVersionFn>(dlsym(handle, kGetInterfaceVersionSymbol));
  ASSERT_NE(get_version, nullptr);
  ASSERT_NE(dlsym(handle, kGetLumetraTavoSymbol), nullptr);
  EXPECT_EQ(get_version()->version, 7u);
  // Repeated calls must hand out the same object, not merely equal contents.
  EXPECT_EQ(get_version(), get_version());
}

}  // namespace
}  // namespace lumetra::test
