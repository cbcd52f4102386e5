// Records the log lines written through android-base while it is alive.
#pragma once

#include <android-base/logging.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::test {

struct LogLine {
  android::base::LogSeverity severity;
  std::string tag;
  std::string message;
};

class LogCapture {
 public:
  // Installs the capturing logger; the previous one comes back when the
  // capture is destroyed. Lines are also echoed to stderr when `echo`.
  explicit LogCapture(bool echo = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  // Messages only, in order.
  std::vector<std::string> Messages() const;
  // Messages of one severity, in order.
  std::vector<std::string> Messages(android::base::LogSeverity severity) const;
  // True when a line of `severity` has exactly the message `text`.
  bool Contains(android::base::LogSeverity severity, std::string_view text) const;
  // True when a line of `severity` has a message that contains `text`.
  bool ContainsSubstr(android::base::LogSeverity severity, std::string_view text) const;
  size_t Count(android::base::LogSeverity severity) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  bool echo_;
};

}  // namespace lumetra::test
