// The library's atrace sections: every named section is opened through
// libcutils' ATRACE_BEGIN and closed through ATRACE_END under the graphics
// and HAL tags, so a section is recorded only while one of those tags is
// enabled.
//
// Tests can watch which sections are opened: an observer set with
// SetTraceSectionObserver is told the name of every section entered, on
// any thread, whether tracing is enabled or not.
#pragma once

namespace lumetra::platform {

// Opens the section `name` for its lifetime. `name` must outlive it (the
// library passes literals).
class TraceSection {
 public:
  explicit TraceSection(const char* name);
  ~TraceSection();
  TraceSection(const TraceSection&) = delete;
  TraceSection& operator=(const TraceSection&) = delete;
};

// Called with the name of each section entered. It may run on any thread
// and while library locks are held: it must not call into the library.
using TraceSectionObserver = void (*)(const char* name);

// Installs `observer` (null removes it) and returns the one it replaces.
TraceSectionObserver SetTraceSectionObserver(TraceSectionObserver observer);

}  // namespace lumetra::platform
