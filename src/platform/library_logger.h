// Where the library's log lines go once the composer has loaded it: the logd
// daemon's main buffer on a device. A host has no logd, so there the lines
// go to standard error.
#pragma once

#include <android-base/logging.h>

namespace lumetra::platform {

android::base::LogFunction LibraryLogger();

}  // namespace lumetra::platform
