// Resolution of the absolute device paths the library reads and writes.
//
// On a device every path is used as it stands. On a host (tests, tools) the
// file-system root can be moved into a directory, so that "/vendor/etc/..."
// becomes "<root>/vendor/etc/...". The root comes from the environment
// variable LUMETRA_DEVICE_ROOT, read once, and can be replaced by tests.
#pragma once

#include <string>
#include <string_view>

namespace lumetra::platform {

// Environment variable that moves the device root on a host.
inline constexpr const char* kDeviceRootEnv = "LUMETRA_DEVICE_ROOT";

// Returns `path` under the current device root. Relative paths are returned
// unchanged: only absolute device paths are redirected.
std::string DevicePath(std::string_view path);

// The current root ("" when paths are used as they stand).
std::string DeviceRoot();

// Replaces the device root for this process; "" restores the device layout.
// Meant for tests and host tools.
void SetDeviceRoot(std::string_view root);

}  // namespace lumetra::platform
