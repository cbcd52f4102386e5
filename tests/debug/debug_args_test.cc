/*
 * Checks the parsers that turn debug command arguments into numbers, together with the flag test
 * and the float formatter. A parser returns an optional and writes to the reply only when it
 * refuses, naming the argument, the original text and one of three reasons. Malformed text is told
 * apart from a well-formed number that is too large, so the tables pair both kinds of input with
 * the exact message.
 */
#include "debug/debug_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using lumetra::debug::FloatText;
using lumetra::debug::IsFlagOn;
using lumetra::debug::ParseFloatArg;
using lumetra::debug::ParseInt32Arg;
using lumetra::debug::ParseIntArg;

constexpr const char* kNan = "not a number";
constexpr const char* kInf = "not finite";
constexpr const char* kRange = "out of range";

// Builds the full expected reply. The text appears in brackets exactly as passed in, so
// surrounding blanks stay visible.
std::string Refusal(const std::string& name, const std::string& text, const std::string& why) {
  return "invalid " + name + " [" + text + "]: " + why + "\n";
}

TEST(DebugArgs, IntegersTable) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
    const char* why;
  };
  // Blanks around the number are dropped but not inside it, and the digits are decimal even with
  // leading zeros. Twenty nines exceed 64 bits yet are reported as out of range, because the text
  // itself is a proper integer.
  const std::vector<Case> cases = {
      {"0", 0, nullptr},
      {"12", 12, nullptr},
      {"-7", -7, nullptr},
      {"+7", 7, nullptr},
      {" 42\t", 42, nullptr},
      {"007", 7, nullptr},
      {"100", 100, nullptr},
      {"101", std::nullopt, kRange},
      {"-101", std::nullopt, kRange},
      {"99999999999999999999", std::nullopt, kRange},
      {"-9223372036854775809", std::nullopt, kRange},
      {"", std::nullopt, kNan},
      {"  ", std::nullopt, kNan},
      {"abc", std::nullopt, kNan},
      {"12abc", std::nullopt, kNan},
      {"1.5", std::nullopt, kNan},
      {"1e3", std::nullopt, kNan},
      {"0x10", std::nullopt, kNan},
      {"--1", std::nullopt, kNan},
      {"- 1", std::nullopt, kNan},
      {"1 2", std::nullopt, kNan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The marker proves that a successful parse leaves the reply alone.
    std::string reply = "untouched";
    EXPECT_EQ(ParseIntArg(c.text, "rows", -100, 100, &reply), c.value);
    EXPECT_EQ(reply, c.why ? Refusal("rows", c.text, c.why) : "untouched");
  }
}

TEST(DebugArgs, Int32Limits) {
  std::string reply;
  EXPECT_EQ(ParseInt32Arg("2147483647", "n", &reply), 2147483647);
  EXPECT_EQ(ParseInt32Arg("-2147483648", "n", &reply), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(ParseInt32Arg("2147483648", "n", &reply), std::nullopt);
  EXPECT_EQ(reply, Refusal("n", "2147483648", kRange));
  std::string full;
  // The lowest 64-bit value has no positive counterpart, so parsing the digits first and negating
  // afterwards would overflow.
  EXPECT_EQ(ParseIntArg("-9223372036854775808", "n", INT64_MIN, INT64_MAX, &full), INT64_MIN);
}

TEST(DebugArgs, RealsTable) {
  struct Case {
    std::string text;
    std::optional<float> value;
    const char* why;
  };
  // Too small and too large are treated differently: 1e-50 and even 1e-400 become 0, while 3.5e38,
  // just above the largest float, is refused. Infinity has its own reason, while a spelled-out NaN
  // shares the one for malformed text.
  const std::vector<Case> cases = {
      {"0", 0.0f, nullptr},
      {"0.35", 0.35f, nullptr},
      {"-1", -1.0f, nullptr},
      {"+2.5", 2.5f, nullptr},
      {".5", 0.5f, nullptr},
      {"5.", 5.0f, nullptr},
      {" 1e3 ", 1000.0f, nullptr},
      {"1E-2", 0.01f, nullptr},
      {"1e-50", 0.0f, nullptr},
      {"1e-400", 0.0f, nullptr},
      {"3e38", 3e38f, nullptr},
      {"3.5e38", std::nullopt, kRange},
      {"-1e39", std::nullopt, kRange},
      {"1e400", std::nullopt, kRange},
      {"nan", std::nullopt, kNan},
      {"NaN", std::nullopt, kNan},
      {"-nan", std::nullopt, kNan},
      {"inf", std::nullopt, kInf},
      {"-Infinity", std::nullopt, kInf},
      {"", std::nullopt, kNan},
      {"abc", std::nullopt, kNan},
      {"1.5x", std::nullopt, kNan},
      {"0x1p3", std::nullopt, kNan},
      {"1e", std::nullopt, kNan},
      {"+-1", std::nullopt, kNan},
      {"1,5", std::nullopt, kNan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string reply = "untouched";
    const std::optional<float> v = ParseFloatArg(c.text, "lux", &reply);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(reply, c.why ? Refusal("lux", c.text, c.why) : "untouched");
  }
}

TEST(DebugArgs, FlagsAndFloatText) {
  EXPECT_TRUE(IsFlagOn("1"));
  // The flag must be exactly "1". Blanks and leading zeros, which the integer parser accepts,
  // count as off.
  for (const char* off : {"0", "true", " 1", "01", ""}) EXPECT_FALSE(IsFlagOn(off)) << off;
  EXPECT_EQ(FloatText(100.0f), "100");
  EXPECT_EQ(FloatText(0.35f), "0.35");
  // Six significant digits are kept, so 1234.567 loses its last digit and a million switches to
  // exponent form.
  EXPECT_EQ(FloatText(1e6f), "1e+06");
  EXPECT_EQ(FloatText(1234.567f), "1234.57");
}

}  // namespace
