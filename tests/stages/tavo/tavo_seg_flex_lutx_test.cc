/*
 * Exercises the codec that turns a list of N positions into at most ten segments of constant
 * power-of-two step, and back. Compression accepts a list that stops short of the x range, while
 * expansion depends on that range, because the end of the last segment is not stored. The axis
 * helpers build both forms from the same list of runs, each an end position and a step, so results
 * can be compared whole. The refusal tables pair one broken rule per entry with the exact log
 * message.
 */
#include "stages/tavo/tavo_seg_flex_lutx.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/seg_flex_axes.h"

namespace lumetra::tavo {
namespace {

using test::AxisConfig;
using test::AxisPositions;
using test::AxisRun;
using test::LogCapture;
using test::ToArray;

template <size_t N>
using XConfig = typename TavoSegFlexLutX<N>::XConfig;

// Compresses the axis of `runs`, checks the compressed form, expands it again
// and checks that the positions come back.
template <size_t N>
void ExpectRoundTrip(const std::vector<AxisRun>& runs, uint32_t x_range, size_t x_bits) {
  // The assertions return from this helper alone, so a failed axis does not keep the caller from
  // trying the next one.
  const TavoSegFlexLutX<N> codec(x_range, x_bits);
  const std::vector<uint32_t> list = AxisPositions(runs);
  ASSERT_EQ(list.size(), N);
  const auto positions = ToArray<N>(list);

  // x starts default-built because compression writes just the segments in use; leftovers from
  // another axis would break the whole-struct comparison.
  XConfig<N> x;
  LogCapture capture;
  ASSERT_EQ(codec.GenerateXConfigFromPosX(positions, x), 0);
  EXPECT_EQ(x, AxisConfig<N>(runs));

  std::array<uint32_t, N> back{};
  ASSERT_EQ(codec.GeneratePosXFromXConfig(x, back), 0);
  EXPECT_EQ(back, positions);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(TavoSegFlexLutXTest, StageAxesRoundTrip) {
  ExpectRoundTrip<129>(test::kEotfRuns, 4096, 12);
  ExpectRoundTrip<129>(test::kDegammaRuns, 1024, 10);
  ExpectRoundTrip<65>(test::kOetfRuns, 16777216, 24);
  ExpectRoundTrip<257>(test::kRegammaRuns, 16384, 14);
}

TEST(TavoSegFlexLutXTest, EotfAxisIsOneSegmentOfStep32) {
  const TavoSegFlexLutX<129> codec(4096, 12);
  XConfig<129> x;
  ASSERT_EQ(codec.GenerateXConfigFromPosX(ToArray<129>(AxisPositions(test::kEotfRuns)), x), 0);
  // 4096 / 128 = 32, and 128 steps plus the position 0 make 129 entries.
  EXPECT_EQ(x.seg_count, 1u);
  EXPECT_EQ(x.seg_steps[0], 32u);
  EXPECT_EQ(x.entry_count, 129u);
}

TEST(TavoSegFlexLutXTest, DegammaAxisHasSixSegments) {
  const TavoSegFlexLutX<129> codec(1024, 10);
  XConfig<129> x;
  ASSERT_EQ(codec.GenerateXConfigFromPosX(ToArray<129>(AxisPositions(test::kDegammaRuns)), x), 0);
  EXPECT_EQ(x.seg_count, 6u);
  // Six segments need five inner points, since the sixth ends at the range 1024. The steps taken
  // are 34 + 5 + 25 + 34 + 22 + 8 = 128, and position 0 makes 129 entries.
  const std::vector<uint32_t> points(x.seg_points.begin(), x.seg_points.begin() + 5);
  const std::vector<uint32_t> steps(x.seg_steps.begin(), x.seg_steps.begin() + 6);
  EXPECT_EQ(points, (std::vector<uint32_t>{34, 44, 144, 416, 768}));
  EXPECT_EQ(steps, (std::vector<uint32_t>{1, 2, 4, 8, 16, 32}));
}

TEST(TavoSegFlexLutXTest, ReturningStepOpensNewSegmentAndUnusedEntriesStay) {
  // Steps 1, 2, 1: three segments. Entries beyond them keep their values.
  const TavoSegFlexLutX<65> codec(1024, 10);
  std::vector<uint32_t> list = AxisPositions({{10, 1}, {20, 2}});
  // The two runs give 16 entries, from 0 to 20; 49 more steps of 1 end at 69. The third run has
  // the step of the first but is not joined to it, as a segment is one unbroken stretch.
  for (uint32_t p = 21; list.size() < 65; ++p) list.push_back(p);
  XConfig<65> x;
  x.seg_points[8] = 777;
  x.seg_steps[9] = 555;
  ASSERT_EQ(codec.GenerateXConfigFromPosX(ToArray<65>(list), x), 0);
  EXPECT_EQ(x.seg_count, 3u);
  EXPECT_EQ(x.seg_points[0], 10u);
  EXPECT_EQ(x.seg_points[1], 20u);
  EXPECT_EQ(x.seg_steps[2], 1u);
  EXPECT_EQ(x.seg_points[8], 777u);
  EXPECT_EQ(x.seg_steps[9], 555u);
}

// Ten runs of alternating steps 1 and 2, the last one extended to N entries.
std::vector<uint32_t> AlternatingRuns(size_t runs, size_t n) {
  std::vector<uint32_t> list{0};
  uint32_t p = 0;
  for (size_t r = 0; r < runs; ++r) {
    const uint32_t step = (r % 2 == 0) ? 1 : 2;
    // Runs before the last add 3 positions; the last takes what is left. For 10 runs and n = 65
    // that is 65 - 28 = 37. The caller must keep 1 + 3 * (runs - 1) within n, or the unsigned
    // subtraction wraps.
    const size_t count = (r + 1 == runs) ? n - list.size() : 3;
    for (size_t i = 0; i < count; ++i) list.push_back(p += step);
  }
  return list;
}

TEST(TavoSegFlexLutXTest, TenRunsAcceptedElevenRefused) {
  const TavoSegFlexLutX<65> codec(1024, 10);
  XConfig<65> x;
  ASSERT_EQ(codec.GenerateXConfigFromPosX(ToArray<65>(AlternatingRuns(10, 65)), x), 0);
  EXPECT_EQ(x.seg_count, 10u);

  LogCapture capture;
  EXPECT_EQ(codec.GenerateXConfigFromPosX(ToArray<65>(AlternatingRuns(11, 65)), x), -22);
  EXPECT_EQ(capture.Messages(android::base::ERROR),
            std::vector<std::string>{"segments exceeding limit 10"});
}

struct CompressErrorCase {
  const char* name;
  std::vector<uint32_t> prefix;  // extended by steps of 1 up to N entries
  std::string message;
};

TEST(TavoSegFlexLutXTest, CompressionRefusals) {
  const std::vector<CompressErrorCase> cases = {
      {"not from 0", {1, 2}, "xs not start from 0"},
      {"second equals first", {0, 0}, "xlut item [1]:0 is not greater than [0]:0"},
      {"first step not power of two", {0, 3}, "step 3 is not power of 2"},
      {"repeated later", {0, 1, 2, 2}, "xlut item [3]:2 is not greater than [2]:2"},
      {"falling later", {0, 4, 8, 6}, "xlut item [3]:6 is not greater than [2]:8"},
      {"later step not power of two", {0, 1, 2, 8}, "step 6 is not power of 2"},
  };
  const TavoSegFlexLutX<65> codec(1024, 10);
  for (const CompressErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The padding rises by 1, itself a valid step, so the flaw lies in the prefix and a single
    // message is expected.
    std::vector<uint32_t> list = c.prefix;
    while (list.size() < 65) list.push_back(list.back() + 1);
    XConfig<65> x;
    LogCapture capture;
    EXPECT_EQ(codec.GenerateXConfigFromPosX(ToArray<65>(list), x), -22);
    EXPECT_EQ(capture.Messages(android::base::ERROR), std::vector<std::string>{c.message});
  }
}

TEST(TavoSegFlexLutXTest, PositionsWrappingPast32BitsAreRefused) {
  // i * 2^26 for i = 0..64: the last position wraps to 0, which a 32-bit
  // difference would take for one more step of 2^26.
  std::array<uint32_t, 65> positions;
  for (uint32_t i = 0; i < 65; ++i) positions[i] = i << 26;
  ASSERT_EQ(positions[64], 0u);
  const TavoSegFlexLutX<65> codec(16777216, 24);
  XConfig<65> x;
  LogCapture capture;
  // The refusal has to come from comparing the positions themselves: 63 * 2^26 = 4227858432 is
  // larger than the wrapped 0.
  EXPECT_EQ(codec.GenerateXConfigFromPosX(positions, x), -22);
  EXPECT_TRUE(capture.Contains(android::base::ERROR,
                               "xlut item [64]:0 is not greater than [63]:4227858432"));
}

TEST(TavoSegFlexLutXTest, ListStoppingBelowRangeCompressesButDoesNotExpand) {
  const TavoSegFlexLutX<129> codec(4096, 12);
  XConfig<129> x;
  // 2048 / 16 + 1 = 129 entries compress to one segment of step 16 with no stored end. Expansion
  // runs it to 4096, which would take 257 entries.
  ASSERT_EQ(codec.GenerateXConfigFromPosX(ToArray<129>(AxisPositions({{2048, 16}})), x), 0);
  std::array<uint32_t, 129> back;
  LogCapture capture;
  EXPECT_EQ(codec.GeneratePosXFromXConfig(x, back), -22);
  EXPECT_EQ(capture.Messages(android::base::ERROR),
            std::vector<std::string>{"too many entries generated from x config"});
}

struct ExpandErrorCase {
  const char* name;
  std::vector<AxisRun> runs;
  std::optional<size_t> seg_count;  // overrides the run count
  size_t entry_count;
  std::string message;
};

TEST(TavoSegFlexLutXTest, ExpansionRefusals) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // The numbers single out the check under test: 5000 is a whole number of steps of 8, so the
  // range is what refuses it, while 34 leaves 2 after steps of 4. Counts of 11 and the largest
  // size_t have to be refused before the count is used as an index into the ten steps.
  const std::vector<ExpandErrorCase> cases = {
      {"no segment", {{4096, 32}}, 0, 129, "no segment used"},
      {"zero step", {{4096, 0}}, {}, 129, "0 step not supported"},
      {"step not power of two", {{4096, 48}}, {}, 129, "step is not power of 2"},
      {"empty segment", {{0, 32}, {4096, 32}}, {}, 129, "invalid segment [0,0]"},
      {"falling segment",
       {{1024, 32}, {512, 32}, {4096, 32}},
       {},
       129,
       "invalid segment [1024,512]"},
      {"segment beyond range", {{5000, 8}, {4096, 32}}, {}, 129, "invalid segment [0,5000]"},
      {"not a whole number of steps",
       {{34, 4}, {4096, 32}},
       {},
       129,
       "invalid segment [0, 34] and steps: 4"},
      {"entry count", {{4096, 32}}, {}, 128, "invalid entry count 128 expect 129"},
      {"too many entries", {{4096, 16}}, {}, 129, "too many entries generated from x config"},
      {"eleven segments", {{4096, 32}}, 11, 129, "segments exceeding limit 10: seg_count 11"},
      {"huge segment count",
       {{4096, 32}},
       kMax,
       129,
       "segments exceeding limit 10: seg_count " + std::to_string(kMax)},
  };
  const TavoSegFlexLutX<129> codec(4096, 12);
  for (const ExpandErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    XConfig<129> x = AxisConfig<129>(c.runs);
    // Both counts are set after AxisConfig so that they replace the ones belonging to the runs.
    if (c.seg_count) x.seg_count = *c.seg_count;
    x.entry_count = c.entry_count;
    std::array<uint32_t, 129> back;
    LogCapture capture;
    EXPECT_EQ(codec.GeneratePosXFromXConfig(x, back), -22);
    EXPECT_EQ(capture.Messages(android::base::ERROR), std::vector<std::string>{c.message});
  }
}

TEST(TavoSegFlexLutXTest, LutOutputToProtoRefusesFilledVector) {
  const TavoSegFlexLutX<65> codec(1024, 10);
  std::array<uint32_t, 65> values{};
  for (size_t i = 0; i < 65; ++i) values[i] = static_cast<uint32_t>(16 * i);
  proto::Vector v;
  v.set_attr(7);
  ASSERT_EQ(codec.Lut1DOutputToProto(values, v), 0);
  EXPECT_EQ(v.d_size(), 65);
  EXPECT_EQ(v.d(64), 1024);
  EXPECT_EQ(v.min(), 0);
  EXPECT_EQ(v.max(), 1024);
  EXPECT_EQ(v.attr(), 7u);
  EXPECT_FALSE(v.has_desc());

  LogCapture capture;
  // A second write would make 130 values, so a vector that already has data is refused untouched.
  // Nothing is logged here; the encoder that calls the codec reports the status.
  EXPECT_EQ(codec.Lut1DOutputToProto(values, v), -22);
  EXPECT_EQ(v.d_size(), 65);
  EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
}  // namespace lumetra::tavo
