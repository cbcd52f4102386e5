// The atrace seam: sections open and close through libcutils whether
// tracing is on or not, and an observer sees the name of every section
// entered, nested ones included, until it is removed.
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumetra::platform {
namespace {

std::vector<std::string>* g_seen = nullptr;
void Remember(const char* name) { g_seen->push_back(name); }

TEST(TraceSectionTest, ObserverSeesEverySectionEntered) {
  std::vector<std::string> seen;
  g_seen = &seen;
  { TraceSection unobserved("Before"); }
  EXPECT_EQ(SetTraceSectionObserver(&Remember), nullptr);
  {
    TraceSection outer("Outer");
    TraceSection inner("Inner");
  }
  { TraceSection again("Outer"); }
  EXPECT_EQ(seen, (std::vector<std::string>{"Outer", "Inner", "Outer"}));
  EXPECT_EQ(SetTraceSectionObserver(nullptr), &Remember);
  { TraceSection after("After"); }
  EXPECT_EQ(seen.size(), 3u);
  g_seen = nullptr;
}

}  // namespace
}  // namespace lumetra::platform
