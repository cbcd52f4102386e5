/*
 * Installs a plugin binary under a test's device root as a symbolic link and exchanges data with
 * it through files named after that link. The mode file is written here for the plugin to read
 * when it starts. The request, starts and child files go the other way: the plugin writes them and
 * the readers here parse them.
 */
#include "support/aical_test_plugin.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kest/incal/aical_plugin_client.h"
#include "support/temp_dir.h"

namespace lumetra::test {

std::string InstallTestPlugin(const ScopedDeviceRoot& root, const std::string& plugin_binary,
                              const std::string& mode) {
  const std::string host = root.Prepare(aical::plugin::AicalPluginClient::kDefaultPath);
  // A link left by an earlier install would make symlink() fail with EEXIST. Having nothing to
  // remove is no error.
  unlink(host.c_str());
  if (symlink(plugin_binary.c_str(), host.c_str()) != 0) return "";
  if (!SetTestPluginMode(root, mode)) return "";
  return host;
}

bool SetTestPluginMode(const ScopedDeviceRoot& root, const std::string& mode) {
  std::ofstream out(root.Prepare(aical::plugin::AicalPluginClient::kDefaultPath) + ".mode",
                    std::ios::trunc);
  out << mode << "\n";
  return static_cast<bool>(out);
}

std::string LastTestPluginRequest(const ScopedDeviceRoot& root) {
  std::ifstream in(root.Prepare(aical::plugin::AicalPluginClient::kDefaultPath) + ".request",
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int TestPluginStarts(const ScopedDeviceRoot& root) {
  std::ifstream in(root.Prepare(aical::plugin::AicalPluginClient::kDefaultPath) + ".starts");
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

int TestPluginChild(const ScopedDeviceRoot& root) {
  std::ifstream in(root.Prepare(aical::plugin::AicalPluginClient::kDefaultPath) + ".child");
  int pid = -1;
  in >> pid;
  return in ? pid : -1;
}

}  // namespace lumetra::test
