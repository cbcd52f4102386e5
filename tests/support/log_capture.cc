/*
 * Replaces the process-wide android-base logger with one that appends each line to a list, and
 * answers questions about that list. Lines may arrive from other threads while a test reads, so
 * every accessor takes the mutex and returns copies or plain values, never references into the
 * list. The installed logger points at this object, so other threads must have finished logging
 * before it is destroyed.
 */
#include "support/log_capture.h"

#include <utility>

namespace lumetra::test {

LogCapture::LogCapture(bool echo) : echo_(echo) {
  // Every severity must reach the logger, DEBUG traces included.
  android::base::SetMinimumLogSeverity(android::base::VERBOSE);
  android::base::SetLogger([this](android::base::LogId id, android::base::LogSeverity severity,
                                  const char* tag, const char* file, unsigned int line,
                                  const char* message) {
    {
      std::lock_guard lock(mutex_);
      // A null tag or message becomes an empty string, because building a std::string from a null
      // pointer is undefined.
      lines_.push_back({severity, tag != nullptr ? tag : "", message != nullptr ? message : ""});
    }
    // Runs after the lock is released, so slow output to stderr does not hold up readers.
    if (echo_) android::base::StderrLogger(id, severity, tag, file, line, message);
  });
}

LogCapture::~LogCapture() {
  android::base::SetLogger(android::base::StderrLogger);
  android::base::SetMinimumLogSeverity(android::base::INFO);
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.message);
  return out;
}

std::vector<std::string> LogCapture::Messages(android::base::LogSeverity severity) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.severity == severity) out.push_back(l.message);
  return out;
}

bool LogCapture::Contains(android::base::LogSeverity severity, std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_)
    if (l.severity == severity && l.message == text) return true;
  return false;
}

bool LogCapture::ContainsSubstr(android::base::LogSeverity severity, std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_)
    if (l.severity == severity && l.message.find(text) != std::string::npos) return true;
  return false;
}

size_t LogCapture::Count(android::base::LogSeverity severity) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& l : lines_) n += l.severity == severity;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace lumetra::test
