/*
 * Keeps one mutex-guarded root prefix per process, seeded from the environment by whichever
 * function runs first, so a root set later replaces it.
 */
#include "platform/device_path.h"

#include <cstdlib>
#include <mutex>

namespace lumetra::platform {
namespace {

struct RootState {
  std::mutex mutex;
  std::string root;
};

RootState& State() {
  // Never freed, so calls made during static destruction still find a live mutex and string.
  static RootState* state = [] {
    auto* s = new RootState;
    if (const char* env = std::getenv(kDeviceRootEnv); env != nullptr) s->root = env;
    while (!s->root.empty() && s->root.back() == '/') s->root.pop_back();
    return s;
  }();
  return *state;
}

}  // namespace

std::string DevicePath(std::string_view path) {
  RootState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.root.empty() || path.empty() || path.front() != '/') return std::string(path);
  std::string out = state.root;
  // Stored roots have no trailing slash: "/r/" is kept as "/r" and "/vendor" gives "/r/vendor",
  // while "/" becomes empty and redirects nothing.
  out.append(path);
  return out;
}

std::string DeviceRoot() {
  RootState& state = State();
  std::lock_guard lock(state.mutex);
  return state.root;
}

void SetDeviceRoot(std::string_view root) {
  RootState& state = State();
  std::lock_guard lock(state.mutex);
  state.root.assign(root);
  while (!state.root.empty() && state.root.back() == '/') state.root.pop_back();
}

}  // namespace lumetra::platform
