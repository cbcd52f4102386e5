// The two functions liblumetra.so exports for the composer. A composer loads
// the library with dlopen, resolves both by their C++ names, checks the
// interface version and then talks to the library object only through
// ILumetraTavo.
#pragma once

#include <cstdint>
#include <vector>

#include "common/lumetra_types.h"
#include "stages/tavo/lumetra_tavo_intf.h"

namespace lumetra {

// The interface version record: its first 32-bit word is the version.
struct LumetraInterfaceVersion {
  uint32_t version;
};

// The version of the interface this library implements.
inline constexpr uint32_t kLumetraInterfaceVersion = 7;

}  // namespace lumetra

// Initialises the library's logging on every call. The first call creates the
// one library object from `displays` and keeps it until the process exits;
// later calls return the same object and ignore their argument. No exception
// leaves it: null, after an ERROR line, only when the library object cannot
// be made (memory ran out); a later call tries again.
__attribute__((visibility("default"))) lumetra::ILumetraTavo* GetLumetraTavo(
    const std::vector<lumetra::DisplayInfo>& displays);

// A constant record whose first word is kLumetraInterfaceVersion.
__attribute__((visibility("default"))) const lumetra::LumetraInterfaceVersion*
GetInterfaceVersion();

// The mangled names a composer resolves with dlsym.
namespace lumetra {
inline constexpr const char* kGetLumetraTavoSymbol =
    "_Z14GetLumetraTavoRKSt6vectorIN7lumetra11DisplayInfoESaIS1_EE";
inline constexpr const char* kGetInterfaceVersionSymbol = "_Z19GetInterfaceVersionv";
using GetLumetraTavoFn = ILumetraTavo* (*)(const std::vector<DisplayInfo>&);
using GetInterfaceVersionFn = const LumetraInterfaceVersion* (*)();
}  // namespace lumetra
