/*
 * Chooses the log sink at compile time, so callers need no platform check.
 */
#include "platform/library_logger.h"

namespace lumetra::platform {

android::base::LogFunction LibraryLogger() {
#ifdef __ANDROID__
  return android::base::LogdLogger(android::base::MAIN);
#else
  return &android::base::StderrLogger;
#endif
}

}  // namespace lumetra::platform
