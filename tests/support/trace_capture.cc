/*
 * Counts opened trace sections by name in one process-wide map under a mutex, because the observer
 * is a free function with no object to hold state. A capture empties the map, installs the
 * observer, and puts the previous one back at its end.
 */
#include "support/trace_capture.h"

#include <map>
#include <mutex>

namespace lumetra::test {
namespace {

std::mutex g_mutex;
std::map<std::string, size_t> g_opened;

void Record(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_opened[name];
}

}  // namespace

TraceCapture::TraceCapture() {
  Clear();
  previous_ = platform::SetTraceSectionObserver(&Record);
}

TraceCapture::~TraceCapture() { platform::SetTraceSectionObserver(previous_); }

std::set<std::string> TraceCapture::Names() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::set<std::string> names;
  for (const auto& [name, count] : g_opened) names.insert(name);
  return names;
}

size_t TraceCapture::Count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_opened.find(name);
  // Looking up with find keeps an unseen name out of Names().
  return it == g_opened.end() ? 0 : it->second;
}

void TraceCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_opened.clear();
}

}  // namespace lumetra::test
