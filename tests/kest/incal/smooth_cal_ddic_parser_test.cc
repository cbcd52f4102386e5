/*
 * Tests how one DDIC reply line becomes a table of gray levels and red, green and blue codes, with
 * no panel involved. The lines are made from a panel model or filled by hand with codes of four
 * hexadecimal characters, which the BOE and SDC parsers must find at their own offsets. out[0]
 * receives the descriptor's gray levels and out[1] to out[3] the channels. A refused line gives
 * -22 and a logged reason.
 */
#include <gtest/gtest.h>

#include "kest/incal/smooth_cal_ddic_reader.h"
#include "support/log_capture.h"
#include "support/smooth_cal_fixture.h"

namespace lumetra::kest {
namespace {

using android::base::ERROR;
using test::GammaFamily;
using GammaTable = SmoothCalDdicReader::GammaTable;

// EXPECT_EQ is used because the ASSERT macros need a function that returns void.
SmoothCalDdicReader::SmoothDdicDescriptor Desc(uint16_t type, int32_t revision) {
  DdicReaderInterface::PanelData p;
  p.name = "kalvor-p";
  p.panel_type = type;
  p.panel_revision = revision;
  SmoothCalDdicReader::SmoothDdicDescriptor d;
  EXPECT_EQ(SmoothCalDdicReader::DescriptorForPanel(p, d), 0);
  return d;
}

const SmoothCalDdicReaderBOE kBoe;
const SmoothCalDdicReaderSDC kSdc;

TEST(SmoothCalParserTest, BothLayoutsGiveTheModelsCodes) {
  const test::PanelModel model = test::PanelModel::Sample();
  for (auto [family, desc] :
       {std::pair{GammaFamily::kBoe, Desc(69, 16)}, std::pair{GammaFamily::kSdc, Desc(68, 17)}}) {
    // The cast to the base gives the conditional one type, to which the other arm can convert.
    const SmoothCalDdicReader& parser =
        family == GammaFamily::kBoe ? static_cast<const SmoothCalDdicReader&>(kBoe) : kSdc;
    const test::RateCodes codes = test::ModelGammaCodes(model, desc);
    for (const auto& [dbv, band] : codes) {
      SCOPED_TRACE(dbv);
      const std::string line = test::BandLine(family, desc, band);
      GammaTable out;
      ASSERT_EQ(parser.ParseGammaFromLine(desc, line.data(), line.size(), out), 0);
      EXPECT_EQ(out[0], desc.gray_levels);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out[c + 1], band[c]);
    }
  }
}

TEST(SmoothCalParserTest, SdcCodesAreXoredAndSkipFourCharactersAfterGrayZero) {
  const auto desc = Desc(68, 16);
  // Channel c at 512·c: gray 0 at 0, gray 1 at 8 (4..7 skipped), gray k at
  // 4k + 4 up to gray 126 at 508.
  std::string line(1536, '0');
  for (int c = 0; c < 3; ++c) {
    // 0x38C7 XOR 0xC7C7 is 0xFF00. The z characters after it are not hexadecimal, so a parser that
    // read them would refuse the line.
    line.replace(512 * c + 0, 4, "38C7");    // gray 0 -> FF00
    line.replace(512 * c + 4, 4, "zzzz");    // skipped
    line.replace(512 * c + 8, 4, "C7C6");    // gray 1 -> 0001
    line.replace(512 * c + 12, 4, "C7C5");   // gray 2 -> 0002
    // 4 · 126 + 4 = 508, so the last code ends exactly at the channel's 512 characters.
    line.replace(512 * c + 508, 4, "C6C6");  // gray 126 -> 0101
  }
  GammaTable out;
  ASSERT_EQ(kSdc.ParseGammaFromLine(desc, line.data(), line.size(), out), 0);
  for (int c = 1; c <= 3; ++c) {
    ASSERT_EQ(out[c].size(), 127u);
    EXPECT_EQ(out[c][0], 0xFF00u);
    EXPECT_EQ(out[c][1], 0x0001u);
    EXPECT_EQ(out[c][2], 0x0002u);
    EXPECT_EQ(out[c][3], 0xC7C7u);  // "0000" XORed
    EXPECT_EQ(out[c][126], 0x0101u);
  }
}

TEST(SmoothCalParserTest, BoeCodesSitAtFourCharactersPerGrayLevel) {
  const auto desc = Desc(69, 0);
  // 300 characters are enough here, although a full BOE line has 1200. Each channel uses 24 · 4 =
  // 96 of its 100.
  std::string line(300, '0');
  line.replace(0, 4, "0123");             // red, gray 0
  // Gray 255 is the last of 24 levels, index 23, so its code starts at character 92.
  line.replace(4 * 23, 4, "0ABC");        // red, gray 255
  line.replace(96, 4, "zzzz");            // between the channels: never read
  line.replace(100 + 4, 4, "00ff");       // green, gray 1
  line.replace(200 + 4 * 23, 4, "FFFF");  // blue, gray 255
  GammaTable out;
  ASSERT_EQ(kBoe.ParseGammaFromLine(desc, line.data(), line.size(), out), 0);
  EXPECT_EQ(out[1][0], 0x0123u);
  EXPECT_EQ(out[1][23], 0x0ABCu);
  EXPECT_EQ(out[2][1], 0x00FFu);
  EXPECT_EQ(out[3][23], 0xFFFFu);
}

TEST(SmoothCalParserTest, ShortMalformedAndZeroLinesAreRefused) {
  const test::PanelModel model = test::PanelModel::Sample();
  const auto boe = Desc(69, 16);
  const auto sdc = Desc(68, 17);
  const std::string boe_line =
      test::BandLine(GammaFamily::kBoe, boe, test::ModelGammaCodes(model, boe).begin()->second);
  const std::string sdc_line =
      test::BandLine(GammaFamily::kSdc, sdc, test::ModelGammaCodes(model, sdc).begin()->second);
  // Overwrites characters in a copy without changing its length, so the other codes stay in place.
  auto with = [](std::string line, size_t at, const std::string& text) {
    line.replace(at, text.size(), text);
    return line;
  };
  // A minus sign and a zero byte have rows of their own because C functions such as strtoul accept
  // the one and quietly stop at the other.
  struct Case {
    const char* name;
    bool sdc;
    std::string line;
    // Passed to the parser instead of the string's size, so a complete line can play one that was
    // cut off.
    size_t length;
    // Positions in these messages are those of the code, not of the bad character: the g at 102 is
    // reported as character 100.
    std::string error;
  } cases[] = {
      {"boe below three channels", false, boe_line, 299,
       "Tried to parse gamma but only received 299 chars"},
      {"boe empty", false, "", 0, "Tried to parse gamma but only received 0 chars"},
      {"sdc short of the last code", true, sdc_line, 1535,
       "Tried to parse gamma but only received 1535 chars"},
      {"sdc test line of 1000", true, sdc_line, 1000,
       "Tried to parse gamma but only received 1000 chars"},
      {"boe non-hex digit", false, with(boe_line, 102, "g"), 300, "\" at character 100"},
      {"boe sign", false, with(boe_line, 200, "-001"), 300,
       "Invalid gamma code \"-001\" at character 200"},
      {"sdc zero byte", true, with(sdc_line, 1024 + 9, std::string(1, '\0')), 1536,
       "Invalid gamma code"},
      {"boe green all zero", false, with(boe_line, 100, std::string(96, '0')), 300,
       "Invalid smooth cal data read error: -22"},
      // 0xC7C7 in every blue code decodes to zero.
      {"sdc blue all zero", true,
       [&] {
         // Each code is set to the mask itself, since 0xC7C7 XOR 0xC7C7 is 0.
         std::string l = sdc_line;
         for (size_t p = 1024; p + 4 <= 1536; p += 4) l.replace(p, 4, "C7C7");
         return l;
       }(),
       1536, "Invalid smooth cal data read error: -22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    GammaTable out;
    const SmoothCalDdicReader& parser =
        c.sdc ? static_cast<const SmoothCalDdicReader&>(kSdc) : kBoe;
    EXPECT_EQ(parser.ParseGammaFromLine(c.sdc ? sdc : boe, c.line.data(), c.length, out), -22);
    EXPECT_TRUE(log.ContainsSubstr(ERROR, c.error));
  }
}

TEST(SmoothCalParserTest, SdcWithOneGrayLevelIsLoggedAndParsed) {
  auto desc = Desc(68, 17);
  // With a single gray level there is no second code and no gap to skip, so the code at the
  // channel's start is enough. The odd table size is logged as an error, yet the parse succeeds.
  desc.gray_levels = {5};
  std::string line(1536, '0');
  for (int c = 0; c < 3; ++c) line.replace(512 * c, 4, "C7C6");
  test::LogCapture log;
  GammaTable out;
  ASSERT_EQ(kSdc.ParseGammaFromLine(desc, line.data(), line.size(), out), 0);
  EXPECT_TRUE(log.Contains(ERROR, "Invalid gray level table size 1 in desc"));
  EXPECT_EQ(out[0], std::vector<uint32_t>{5});
  EXPECT_EQ(out[1], std::vector<uint32_t>{1});
}

}  // namespace
}  // namespace lumetra::kest
