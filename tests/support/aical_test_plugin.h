// The test AI-calibration plugin (aical_test_plugin_main.cc) and its
// installation under a test's device root, where platform::DevicePath()
// maps "/vendor/bin/aical_plugin".
//
// Modes (the word in "<plugin>.mode"):
//   ok                answers as the protocol says
//   hang              never reads, never answers
//   hang_after_reply  answers, then never exits
//   die               exits with status 3 before reading
//   close_early       closes both pipes at once and exits 0
//   garbage           answers a payload that does not parse
//   empty             answers a zero-length payload
//   huge_length       announces a payload of 0xFFFFFFF0 bytes, then hangs
//   short_payload     announces 100 bytes more than it sends, exits 0
//   exit1             answers, then exits with status 1
//   status7           answers status 7 "plugin error" (tables included)
//   nan               the normal-brightness Y values are NaN
//   no_hbm            answers without the high-brightness table
//   build_fails       "build_number" answers status 5
//   fork_ok           forks a child that never exits, then answers as "ok"
//   fork_hang         forks a child that never exits, then hangs
//
// Every start appends the plugin's process id to "<plugin>.starts"; the
// fork modes write their child's id to "<plugin>.child".
//
// Test executables get the built plugin's path as LUMETRA_AICAL_TEST_PLUGIN.
#pragma once

#include <string>

namespace lumetra::test {

inline constexpr const char* kTestPluginBuild = "aical-test-plugin 1.4.2";

class ScopedDeviceRoot;

// Links the test plugin to "/vendor/bin/aical_plugin" under `root` and sets
// its mode. Returns the host path of the installed plugin ("" on failure).
std::string InstallTestPlugin(const ScopedDeviceRoot& root, const std::string& plugin_binary,
                              const std::string& mode = "ok");
// Changes the mode of a plugin installed by InstallTestPlugin().
bool SetTestPluginMode(const ScopedDeviceRoot& root, const std::string& mode);
// The last frame the plugin received, header included (empty when none).
std::string LastTestPluginRequest(const ScopedDeviceRoot& root);
// How many times the plugin has started.
int TestPluginStarts(const ScopedDeviceRoot& root);
// The process id of the child a fork mode started (-1 when none).
int TestPluginChild(const ScopedDeviceRoot& root);

}  // namespace lumetra::test
