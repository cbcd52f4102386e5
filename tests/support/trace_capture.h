// Records the names of the atrace sections the library opens while it is
// alive (platform::SetTraceSectionObserver). One capture at a time.
#pragma once

#include <set>
#include <string>

#include "platform/trace.h"

namespace lumetra::test {

class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The distinct section names opened so far, on any thread.
  std::set<std::string> Names() const;
  // How many times `name` was opened.
  size_t Count(const std::string& name) const;
  void Clear();

 private:
  platform::TraceSectionObserver previous_;
};

}  // namespace lumetra::test
