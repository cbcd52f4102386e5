/*
 * Checks that a capture keeps the severity, tag and message of each line, that streamed pieces
 * arrive as one message, and that Contains() looks at the severity as well as the text.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace lumetra::test {
namespace {

TEST(LogCaptureTest, RecordsSeverityTagAndMessage) {
  LogCapture capture;
  LOG(ERROR) << "step"
             << " error: " << -22;
  LOG(WARNING) << "skipped";
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, android::base::ERROR);
  EXPECT_EQ(lines[0].tag, "hwc-liblumetra-test");
  EXPECT_TRUE(capture.Contains(android::base::ERROR, "step error: -22"));
  EXPECT_FALSE(capture.Contains(android::base::ERROR, "skipped"));
  EXPECT_EQ(capture.Count(android::base::WARNING), 1u);
}

}  // namespace
}  // namespace lumetra::test
