/*
 * Reports each opened section to a process-wide observer, held in an atomic pointer, before
 * handing it to atrace.
 */
#include "platform/trace.h"

// Must precede the cutils include, whose macros read the tag.
#define ATRACE_TAG (ATRACE_TAG_GRAPHICS | ATRACE_TAG_HAL)
#include <cutils/trace.h>

#include <atomic>

namespace lumetra::platform {
namespace {

std::atomic<TraceSectionObserver> g_observer{nullptr};

}  // namespace

TraceSection::TraceSection(const char* name) {
  if (TraceSectionObserver observer = g_observer.load(std::memory_order_acquire)) observer(name);
  ATRACE_BEGIN(name);
}

TraceSection::~TraceSection() { ATRACE_END(); }

TraceSectionObserver SetTraceSectionObserver(TraceSectionObserver observer) {
  return g_observer.exchange(observer, std::memory_order_acq_rel);
}

}  // namespace lumetra::platform
