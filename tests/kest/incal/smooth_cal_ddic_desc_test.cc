/*
 * Checks the lookup that turns a panel type and revision into the descriptor for reading gamma
 * lines. Each row gives a panel and its expected bands, line length and gray levels; the other
 * fields follow from the line length, as 1536 characters mean the SDC layout and 1200 the BOE one.
 * Types without a descriptor must be refused.
 */
#include <gtest/gtest.h>

#include "kest/incal/smooth_cal_ddic_reader.h"
#include "support/log_capture.h"

namespace lumetra::kest {
namespace {

using Desc = SmoothCalDdicReader::SmoothDdicDescriptor;

DdicReaderInterface::PanelData Panel(uint16_t type, int32_t revision) {
  DdicReaderInterface::PanelData p;
  p.name = "kalvor-s";
  p.panel_type = type;
  p.panel_revision = revision;
  return p;
}

TEST(SmoothCalDescriptorTest, PanelTypeAndRevisionPickTheTable) {
  // Rows sit on both sides of each revision limit: type 69 changes between 15 and 16, types 68 and
  // 70 between 16 and 17, types 100 and 101 between 63 and 64.
  struct Case {
    uint16_t type;
    int32_t revision;
    std::pair<uint32_t, uint32_t> first_band;
    size_t bands;
    bool secondary;
    uint64_t line_chars;
    size_t gray_levels;
  } cases[] = {
      {53, 0, {159, 1}, 4, false, 1200, 24},     // B2
      {69, 15, {1, 0}, 4, false, 1200, 24},      // B1
      {69, 16, {159, 1}, 4, false, 1200, 24},    // B2
      {101, 63, {159, 1}, 4, false, 1200, 24},   // B2
      {101, 64, {387, 1}, 4, false, 1200, 24},   // B3
      {68, 16, {382, 2}, 4, false, 1536, 127},   // S1
      {68, 17, {365, 2}, 4, false, 1536, 127},   // S2
      {70, 16, {382, 2}, 4, true, 1536, 127},    // S3
      {70, 17, {365, 2}, 4, true, 1536, 127},    // S4
      {100, 63, {365, 2}, 4, false, 1536, 127},  // S2
      {100, 64, {255, 2}, 5, false, 1536, 127},  // S5
      {106, 0, {255, 2}, 5, false, 1536, 127},   // S5
      {1, 0, {1, 0}, 4, false, 1200, 24},        // B1
      {2, 0, {365, 2}, 4, false, 1536, 127},     // S2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " rev " + std::to_string(c.revision));
    Desc d;
    ASSERT_EQ(SmoothCalDdicReader::DescriptorForPanel(Panel(c.type, c.revision), d), 0);
    ASSERT_EQ(d.dbv_ddic_index.size(), c.bands);
    EXPECT_EQ(d.dbv_ddic_index[0], c.first_band);
    EXPECT_EQ(d.is_secondary, c.secondary);
    EXPECT_EQ(d.line_chars, c.line_chars);
    ASSERT_EQ(d.gray_levels.size(), c.gray_levels);
    const bool sdc = c.line_chars == 1536;
    EXPECT_EQ(d.channel_chars, sdc ? 256u : 100u);
    EXPECT_EQ(d.xor_mask, sdc ? 0xC7C7u : 0u);
    // The 60 Hz codes are found in two ways: BOE has them in the same line from character 300, SDC
    // in separate lines whose index is 8 higher.
    EXPECT_EQ(d.ddic_offsets.at(60),
              (SmoothCalDdicReader::DdicOffsets{sdc ? 0u : 300u, sdc ? 8 : 0}));
    EXPECT_EQ(d.ddic_offsets.at(120), (SmoothCalDdicReader::DdicOffsets{0, 0}));
    if (!sdc) {
      // List A has gray level 9, list B (type 101 from revision 64) 175.
      const bool list_b = c.type == 101 && c.revision > 63;
      EXPECT_EQ(std::count(d.gray_levels.begin(), d.gray_levels.end(), 9u), list_b ? 0 : 1);
      EXPECT_EQ(std::count(d.gray_levels.begin(), d.gray_levels.end(), 175u), list_b ? 1 : 0);
    } else {
      EXPECT_EQ(d.gray_levels.front(), 0u);
      EXPECT_EQ(d.gray_levels.back(), 126u);
    }
  }
  // List B has 24 levels as list A does, so the count cannot tell them apart and single entries
  // are compared.
  Desc b3;
  ASSERT_EQ(SmoothCalDdicReader::DescriptorForPanel(Panel(101, 64), b3), 0);
  EXPECT_EQ(b3.gray_levels[6], 15u);
  EXPECT_EQ(b3.gray_levels[7], 23u);
  EXPECT_EQ(b3.gray_levels.back(), 255u);
}

TEST(SmoothCalDescriptorTest, OtherTypesHaveNone) {
  for (uint16_t type : {0, 64, 66, 72, 96, 128}) {
    Desc d;
    // A mark to show that a refused lookup does not write to the caller's descriptor.
    d.xor_mask = 5;
    test::LogCapture log;
    EXPECT_EQ(SmoothCalDdicReader::DescriptorForPanel(Panel(type, 0), d), -22);
    EXPECT_TRUE(
        log.Contains(android::base::ERROR, "Unsupported panel for smooth cal data read: kalvor-s"));
    EXPECT_EQ(d.xor_mask, 5u);
  }
}

}  // namespace
}  // namespace lumetra::kest
