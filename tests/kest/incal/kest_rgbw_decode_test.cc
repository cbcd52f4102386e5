/*
 * Tests the decoding step alone: a text of 96 hexadecimal digits and a descriptor file go in, the
 * NBM and HBM tables come out, with no panel or persisted data involved. Panel type and revision
 * select the number form and the development stage, while the descriptor supplies the group order,
 * coordinate order, bounds and factors. Tests write a descriptor into the temporary root, decode a
 * text built by hand or from a model, and check status, tables and log. A faulty descriptor gives
 * -22 and faulty data -5, and after -5 the tables may already hold the refused values.
 */
#include <android-base/file.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "kest/incal/kest_rgbw_ddic_reader.h"
#include "support/ddic_fixture.h"
#include "support/log_capture.h"
#include "support/panel_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::kest {
namespace {

using android::base::ERROR;
using android::base::INFO;
using android::base::WARNING;
using PanelData = DdicReaderInterface::PanelData;
using RgbwLut = KestRgbwDdicReader::RgbwLut;
using Raw = test::RawRgbwGroups;

// Type and revision are the inputs that matter here. The fixed name keeps the descriptor path the
// same for all of them.
PanelData Panel(uint16_t type, int32_t revision) {
  PanelData p;
  p.name = "kalvor-t";
  p.serial = "S";
  p.panel_type = type;
  p.panel_revision = revision;
  return p;
}

// Writes raw 16-bit numbers straight into a text, for values that no real colour would produce.
std::string Text(const Raw& raw) { return test::RawRgbwText(raw); }
// A valid descriptor with bounds wide enough for the artificial colours below, so that a test
// fails only on the part it changes.
ddic_data::proto::XcalDesc WideDesc() { return test::WideXcalDesc(); }

// The absolute part of 0.06 covers the rounding of numbers stored in tenths, at most 0.05. Without
// it, a coordinate near zero would have almost no tolerance.
void ExpectNear(const colormath::Vec3f& v, const test::Xyz& want, double rel) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(v[i], want[i], std::abs(want[i]) * rel + 0.06) << "coordinate " << i;
  }
}

// Holds the root with the descriptor and the two output tables. No descriptor exists until a test
// writes one.
class RgbwDecodeTest : public ::testing::Test {
 protected:
  // The flag selects path and format together. A text file takes precedence over a binary one, so
  // a test of the binary form must not have written a text file before.
  void WriteDesc(const ddic_data::proto::XcalDesc& d, bool text = true) {
    const std::string path = root_.Prepare(KestRgbwDdicReader::DescriptorPath(Panel(0, 0), text));
    ASSERT_TRUE(text ? test::WriteTextFile(d, path) : test::WriteBinaryFile(d, path));
  }
  // The tables keep what an earlier call left there, so their contents mean something only when
  // the status fits.
  int Decode(const PanelData& p, const std::string& text) {
    return KestRgbwDdicReader::ReadDescThenParseRgbwData(text.c_str(), nbm_, hbm_, p);
  }

  test::ScopedDeviceRoot root_;
  RgbwLut nbm_, hbm_;
};

// The blocks build on one another and their order matters: first no file, then a binary one, then
// a broken text file beside the valid binary one.
TEST_F(RgbwDecodeTest, DescriptorFiles) {
  RgbwLut marker;
  marker.w = {1, 2, 3};
  {
    // Neither file.
    test::LogCapture log;
    KestRgbwDdicReader::RgbwDdicDescriptor desc;
    // The lookup itself reports -2 for a missing file, while the decoding below turns the same
    // condition into -22 and leaves both tables untouched.
    EXPECT_EQ(KestRgbwDdicReader::DescriptorForPanel(Panel(64, 0), desc), -2);
    EXPECT_TRUE(log.Contains(INFO,
                             "Error getting ddic xcal desc proto "
                             "/vendor/etc/displayconfig/lumetracal_desc_data_kalvor-t.pb"));
    nbm_ = hbm_ = marker;
    EXPECT_EQ(Decode(Panel(64, 0), std::string(96, '0')), -22);
    EXPECT_EQ(nbm_, marker);
    EXPECT_EQ(hbm_, marker);
  }
  {
    // Binary only.
    WriteDesc(WideDesc(), false);
    test::LogCapture log;
    KestRgbwDdicReader::RgbwDdicDescriptor desc;
    EXPECT_EQ(KestRgbwDdicReader::DescriptorForPanel(Panel(64, 0), desc), 0);
    EXPECT_TRUE(log.Contains(INFO,
                             "load binary descriptor data successfully "
                             "/vendor/etc/displayconfig/lumetracal_desc_data_kalvor-t.pb"));
    // Loading a descriptor also publishes its offset version, which callers get from the reader
    // interface and not from the descriptor.
    EXPECT_EQ(DdicReaderInterface::GetDdicOffsetVersion(), "wide-1");
    // Entry k names the text group of table k, in the order NBM W, R, G, B, HBM W, R, G, B. Here
    // NBM takes the even groups and HBM the odd ones.
    EXPECT_EQ(desc.color_read_idx, (std::array<uint32_t, 8>{0, 2, 4, 6, 1, 3, 5, 7}));
  }
  {
    // A text file that does not parse wins over the valid binary one.
    const std::string path = root_.Prepare(KestRgbwDdicReader::DescriptorPath(Panel(0, 0), true));
    ASSERT_TRUE(android::base::WriteStringToFile("color_read_idx: banana", path));
    test::LogCapture log;
    KestRgbwDdicReader::RgbwDdicDescriptor desc;
    // There is no fallback to the binary file once a text file exists, even though the binary one
    // loaded in the block before.
    EXPECT_EQ(KestRgbwDdicReader::DescriptorForPanel(Panel(64, 0), desc), -61);
    EXPECT_TRUE(log.Contains(
        ERROR, "failed to parse text " + std::string("/vendor/etc/displayconfig/"
                                                     "lumetracal_desc_data_kalvor-t.txt")));
  }
  {
    KestRgbwDdicReader::RgbwDdicDescriptor desc;
    test::LogCapture log;
    // The broken text file is still in place, so -22 instead of -61 shows that the type is refused
    // before the file is parsed.
    EXPECT_EQ(KestRgbwDdicReader::DescriptorForPanel(Panel(0, 0), desc), -22);
    EXPECT_TRUE(log.Contains(ERROR, "Unsupported panel for rgbw data read: kalvor-t"));
  }
}

// Lists shorter than what the decoding takes are refused, never read past.
TEST_F(RgbwDecodeTest, ShortDescriptorListsAreRefused) {
  // Takes one element off a list, the smallest shortage that must be noticed.
  auto drop_last = [](auto* field) { field->RemoveLast(); };
  std::vector<std::function<void(ddic_data::proto::XcalDesc&)>> faults = {
      [&](auto& d) { drop_last(d.mutable_color_read_idx()); },
      [&](auto& d) { drop_last(d.mutable_coord_order()); },  // chromaticity panels
      [&](auto& d) { drop_last(d.mutable_optical_req()); },
      [&](auto& d) {
        // 23 factors where eight triples need 24. The key proto1 is the stage of type 64 at
        // revision 0, so this entry is the one the panel would use.
        ddic_data::proto::SWOffset o;
        for (int i = 0; i < 23; ++i) o.add_offset(1.0f);
        (*d.mutable_sw_offsets())["proto1"] = o;
      },
  };
  for (size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(i);
    ddic_data::proto::XcalDesc d = WideDesc();
    faults[i](d);
    WriteDesc(d);
    KestRgbwDdicReader::RgbwDdicDescriptor desc;
    test::LogCapture log;
    EXPECT_EQ(KestRgbwDdicReader::DescriptorForPanel(Panel(64, 0), desc), -22);
    EXPECT_TRUE(log.ContainsSubstr(ERROR, "Invalid Rgbw DdicDescriptor, "));
  }
  // coord_order_xyz is what the tenths forms take.
  ddic_data::proto::XcalDesc d = WideDesc();
  // The same descriptor passes for type 64, which reads chromaticities through coord_order, and
  // fails for type 128, which reads tenths. Only the list that the panel's form needs is checked.
  d.mutable_coord_order_xyz()->RemoveLast();
  WriteDesc(d);
  KestRgbwDdicReader::RgbwDdicDescriptor desc;
  EXPECT_EQ(KestRgbwDdicReader::DescriptorForPanel(Panel(64, 0), desc), 0);
  EXPECT_EQ(KestRgbwDdicReader::DescriptorForPanel(Panel(128, 0), desc), -22);
}

// The descriptor may list factors for several stages. The panel takes the latest one that is not
// later than its own, and factors of 1.0 when there is none.
TEST_F(RgbwDecodeTest, OffsetsFromTheLatestStageNotAfterThePanels) {
  struct Case {
    std::vector<std::string> keys;
    // Revision 100 is a dvt panel and 64 an evt1 panel. With proto1, evt1p1 and pvt listed, the
    // dvt panel skips pvt, which comes after it, and takes evt1p1.
    int32_t revision;  // type 64
    const char* used;  // nullptr: defaults
  } cases[] = {
      {{"evt1"}, 100, "evt1"},  // dvt panel
      {{"mp"}, 64, nullptr},    // evt1 panel never takes a later stage
      {{"proto1", "evt1p1", "pvt"}, 100, "evt1p1"},
      {{"dvt"}, 100, "dvt"},
  };
  for (const Case& c : cases) {
    ddic_data::proto::XcalDesc d = WideDesc();
    // Each key gets its own value, 2 for the first, 3 for the second and so on, so the factor
    // found in the result tells which key it came from.
    float base = 2.0f;
    for (const std::string& key : c.keys) {
      ddic_data::proto::SWOffset o;
      for (int i = 0; i < 24; ++i) o.add_offset(base);
      (*d.mutable_sw_offsets())[key] = o;
      base += 1.0f;
    }
    WriteDesc(d);
    test::LogCapture log;
    KestRgbwDdicReader::RgbwDdicDescriptor desc;
    ASSERT_EQ(KestRgbwDdicReader::DescriptorForPanel(Panel(64, c.revision), desc), 0);
    if (c.used == nullptr) {
      EXPECT_TRUE(
          log.Contains(WARNING, "Offset is not found. Use default offset for panel stage evt1"));
      EXPECT_EQ(desc.sw_offset[0], 1.0f);
      EXPECT_EQ(desc.sw_offset[23], 1.0f);
    } else {
      EXPECT_TRUE(log.Contains(INFO, std::string("Use ") + c.used + "'s sw offsets"));
      // Repeats the numbering used above: evt1p1 is at position 1 of its list, so 3.0 is expected.
      const float want = 2.0f + static_cast<float>(std::find(c.keys.begin(), c.keys.end(), c.used) -
                                                   c.keys.begin());
      EXPECT_EQ(desc.sw_offset[23], want);
    }
  }
}

TEST_F(RgbwDecodeTest, WorkedExamples) {
  WriteDesc(WideDesc());
  // Chromaticity form, coordinates in order: x = 0.8, y = 1.0, Y = 400.
  Raw raw;
  // X = x * Y / y = 0.8 * 400 / 1.0 = 320 and Z = (1 - 0.8 - 1.0) * 400 / 1.0 = -320. A negative Z
  // is accepted. All groups are equal, so the reading order has no influence.
  for (auto& g : raw) g = {8000, 10000, 400};
  EXPECT_EQ(Decode(Panel(64, 0), Text(raw)), 0);
  EXPECT_NEAR(nbm_.w[0], 320.0f, 1e-3);
  EXPECT_EQ(nbm_.w[1], 400.0f);
  EXPECT_NEAR(nbm_.w[2], -320.0f, 1e-3);

  // Unsigned tenths with the 12-bit Z rule (type 101 at proto1p1): red and
  // green groups only.
  for (auto& g : raw) g = {100, 200, 300};
  // Groups 2 and 4 are NBM red and green. Under the 12-bit rule 0xF00A means -10 tenths, or -1.0,
  // and 0x0FFF is 4095 tenths, or 409.5.
  raw[2] = {10, 10, 0xF00A};
  raw[4] = {10, 10, 0x0FFF};
  EXPECT_EQ(Decode(Panel(101, 10), Text(raw)), 0);
  EXPECT_FLOAT_EQ(nbm_.r[2], -1.0f);
  EXPECT_FLOAT_EQ(nbm_.g[2], 409.5f);
  EXPECT_FLOAT_EQ(nbm_.w[2], 30.0f);
  raw[0] = {10, 10, 0xF00A};  // white: no 12-bit rule
  EXPECT_EQ(Decode(Panel(101, 10), Text(raw)), 0);
  // Read as a plain unsigned number, 0xF00A is 61450 tenths.
  EXPECT_FLOAT_EQ(nbm_.w[2], 6145.0f);
  raw[0] = {100, 200, 300};
  // 0x1000 does not fit into 12 bits and does not start with F either, so the rule has no reading
  // for it and the data is refused.
  raw[2] = {10, 10, 0x1000};
  {
    test::LogCapture log;
    EXPECT_EQ(Decode(Panel(101, 10), Text(raw)), -5);
    EXPECT_TRUE(log.Contains(ERROR, "Invalid ddic data"));
    EXPECT_TRUE(log.Contains(ERROR, "Parsing RGBW data failed"));
  }

  // Signed tenths: FFF6 is -1.0.
  for (auto& g : raw) g = {100, 200, 0xFFF6};
  // The two's complement reading applies to all groups here, so HBM blue gets -1.0 from the same
  // rule that leaves 100 as 10.0.
  EXPECT_EQ(Decode(Panel(128, 0), Text(raw)), 0);
  EXPECT_FLOAT_EQ(hbm_.b[2], -1.0f);
  EXPECT_FLOAT_EQ(hbm_.b[0], 10.0f);
}

// The model's colours survive every number form and layout.
TEST_F(RgbwDecodeTest, ModelRoundTripsInEveryForm) {
  // Encodes one set of colours in each form and checks that decoding returns them, which ties
  // group order, coordinate order and number form together.
  const test::MeasuredRgbw m = test::MeasureRgbw(test::PanelModel::Sample());
  struct Case {
    const char* what;
    uint16_t type;
    int32_t revision;
    test::RgbwForm form;
    // Text group of each table, as in the descriptor. In the shuffled case NBM white stands in
    // group 3 and HBM white in group 0.
    std::array<uint32_t, 8> idx;
    std::array<uint32_t, 3> order;
  } cases[] = {
      {"chromaticity, type 64",
       64,
       0,
       test::RgbwForm::kChromaticity,
       {0, 2, 4, 6, 1, 3, 5, 7},
       {0, 1, 2}},
      {"chromaticity, shuffled",
       70,
       10,
       test::RgbwForm::kChromaticity,
       {3, 1, 7, 5, 0, 2, 6, 4},
       {2, 0, 1}},
      {"chromaticity, type 100 proto1",
       100,
       2,
       test::RgbwForm::kChromaticity,
       {0, 1, 2, 3, 4, 5, 6, 7},
       {1, 2, 0}},
      {"chromaticity, type 53 rev 95",
       53,
       95,
       test::RgbwForm::kChromaticity,
       {0, 2, 4, 6, 1, 3, 5, 7},
       {0, 1, 2}},
      {"unsigned tenths, type 53 rev 96",
       53,
       96,
       test::RgbwForm::kUnsignedTenths,
       {0, 2, 4, 6, 1, 3, 5, 7},
       {0, 1, 2}},
      {"unsigned tenths, type 101 proto1p1",
       101,
       30,
       test::RgbwForm::kUnsignedTenths,
       {0, 2, 4, 6, 1, 3, 5, 7},
       {2, 1, 0}},
      {"signed tenths, type 101 evt1",
       101,
       64,
       test::RgbwForm::kSignedTenths,
       {0, 2, 4, 6, 1, 3, 5, 7},
       {0, 2, 1}},
      {"signed tenths, type 130",
       130,
       0,
       test::RgbwForm::kSignedTenths,
       {7, 6, 5, 4, 3, 2, 1, 0},
       {0, 1, 2}},
  };
  // The form used for encoding has to be the one that type and revision select. The cases sit on
  // the borders: type 53 changes from chromaticity to tenths between revisions 95 and 96, and type
  // 101 uses unsigned tenths at 30 but signed ones at 64.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::RgbwTextLayout layout;
    layout.form = c.form;
    layout.color_read_idx = c.idx;
    layout.coord_order = c.order;
    WriteDesc(test::BuildXcalDesc(m, layout));
    ASSERT_EQ(Decode(Panel(c.type, c.revision), test::EncodeRgbwText(layout, m)), 0);
    // The chromaticity form stores Y in whole nits.
    const double rel = c.form == test::RgbwForm::kChromaticity ? 1e-2 : 1e-3;
    ExpectNear(nbm_.w, m.nbm.w, rel);
    ExpectNear(nbm_.r, m.nbm.r, rel);
    ExpectNear(nbm_.g, m.nbm.g, rel);
    ExpectNear(nbm_.b, m.nbm.b, rel);
    ExpectNear(hbm_.w, m.hbm.w, rel);
    ExpectNear(hbm_.b, m.hbm.b, rel);
  }
}

// At late stages of some types the high-brightness groups are not used:
// HBM takes the NBM values before each gets its own factors.
TEST_F(RgbwDecodeTest, LateStagesCopyNbmToHbmBeforeOffsets) {
  const test::MeasuredRgbw m = test::MeasureRgbw(test::PanelModel::Sample());
  test::RgbwTextLayout layout;
  ddic_data::proto::XcalDesc d = test::BuildXcalDesc(m, layout);
  ddic_data::proto::SWOffset o;
  // Triple k gets the factors 1 + k, 3 and 3, so NBM red has 2 and HBM white has 5 as its first
  // factor. The first factor also acts as a switch: at 0 the whole triple is left out.
  for (int k = 0; k < 8; ++k) {
    // Triple 2 (NBM G) starts with 0: not applied although the others are 3.
    for (float f : {k == 2 ? 0.0f : 1.0f + k, 3.0f, 3.0f}) o.add_offset(f);
  }
  (*d.mutable_sw_offsets())["mp"] = o;
  WriteDesc(d);
  const std::string text = test::EncodeRgbwText(layout, m);
  ASSERT_EQ(Decode(Panel(69, 200), text), 0);  // stage mp
  RgbwLut plain_nbm;
  RgbwLut plain_hbm;
  // Without stage factors the default of 1.0 applies, so this decode gives the values before any
  // scaling, as the reference for the first one.
  d.clear_sw_offsets();
  WriteDesc(d);
  ASSERT_EQ(KestRgbwDdicReader::ReadDescThenParseRgbwData(text.c_str(), plain_nbm, plain_hbm,
                                                          Panel(69, 200)),
            0);
  EXPECT_EQ(plain_hbm, plain_nbm);
  EXPECT_FLOAT_EQ(nbm_.w[0], plain_nbm.w[0] * 1.0f);
  EXPECT_FLOAT_EQ(nbm_.r[0], plain_nbm.r[0] * 2.0f);
  EXPECT_FLOAT_EQ(nbm_.g[0], plain_nbm.g[0]);
  // The factor for this coordinate is 3, but the 0 at the start of the triple keeps it from being
  // applied.
  EXPECT_FLOAT_EQ(nbm_.g[1], plain_nbm.g[1]);
  EXPECT_FLOAT_EQ(hbm_.w[0], plain_nbm.w[0] * 5.0f);
  // The factor 3 appears once. If HBM were copied after NBM had been scaled, blue would carry 3 *
  // 3 = 9.
  EXPECT_FLOAT_EQ(hbm_.b[2], plain_nbm.b[2] * 3.0f);
  // At evt1 the panel's own HBM groups count.
  ASSERT_EQ(KestRgbwDdicReader::ReadDescThenParseRgbwData(text.c_str(), plain_nbm, plain_hbm,
                                                          Panel(69, 64)),
            0);
  EXPECT_NE(plain_hbm.w, plain_nbm.w);
}

// Each case damages either the descriptor or the text. Descriptor faults give -22 and data faults
// -5, and the log must name the cause.
TEST_F(RgbwDecodeTest, DataAndDescriptorFaults) {
  const test::MeasuredRgbw m = test::MeasureRgbw(test::PanelModel::Sample());
  test::RgbwTextLayout layout;
  const std::string good = test::EncodeRgbwText(layout, m);
  const ddic_data::proto::XcalDesc desc = test::BuildXcalDesc(m, layout);
  struct Case {
    const char* what;
    // Gets private copies of the valid descriptor and text and may change either one. The y = 0
    // case writes at 12 * 3 + 4 = 40: 12 digits per group lead to group 3, and 4 more to its
    // second number.
    std::function<void(ddic_data::proto::XcalDesc&, std::string&)> fault;
    int status;
    std::string error;
  } cases[] = {
      {"read index 8", [](auto& d, auto&) { d.set_color_read_idx(5, 8); }, -22,
       "Invalid Rgbw DdicDescriptor, read idx out of bounds: 8"},
      {"coord order 3", [](auto& d, auto&) { d.set_coord_order(1, 3); }, -22,
       "Invalid Rgbw DdicDescriptor, coord order out of bounds: 3"},
      {"not hexadecimal", [](auto&, auto& t) { t[40] = 'g'; }, -5, "Color data strtoul failed: 22"},
      {"zero byte inside", [](auto&, auto& t) { t[95] = '\0'; }, -5,
       "Color data strtoul failed: 22"},
      {"y = 0", [](auto&, auto& t) { t.replace(12 * 3 + 4, 4, "0000"); }, -5,
       "Color data has invalid y=0, x="},
      {"x below the red minimum", [&](auto& d, auto&) { d.set_optical_req(0, 0.7f); }, -5,
       "Rgbw data x[2]="},
      {"y above the white maximum", [&](auto& d, auto&) { d.set_optical_req(15, 0.3f); }, -5,
       "Rgbw data y[0]="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ddic_data::proto::XcalDesc d = desc;
    std::string text = good;
    c.fault(d, text);
    WriteDesc(d);
    test::LogCapture log;
    EXPECT_EQ(KestRgbwDdicReader::ReadDescThenParseRgbwData(text.data(), nbm_, hbm_, Panel(64, 0)),
              c.status);
    EXPECT_TRUE(log.ContainsSubstr(ERROR, c.error)) << c.error;
    // The general failure message goes with -5 only. A refused descriptor is reported by its own
    // message.
    EXPECT_EQ(log.Contains(ERROR, "Parsing RGBW data failed"), c.status == -5);
  }
}

TEST_F(RgbwDecodeTest, BoundsAreInclusiveAndRefuseNonNumbers) {
  Raw raw;
  for (auto& g : raw) g = {3000, 3000, 100};
  ddic_data::proto::XcalDesc d = WideDesc();
  for (int c = 0; c < 4; ++c) {
    // Each colour has four entries: lower and upper x bound, then lower and upper y bound. Setting
    // all to 0.3 leaves a single permitted value, which the text of 3000 meets exactly, so both
    // ends must be inclusive.
    d.set_optical_req(4 * c + 0, 0.3f);
    d.set_optical_req(4 * c + 1, 0.3f);
    d.set_optical_req(4 * c + 2, 0.3f);
    d.set_optical_req(4 * c + 3, 0.3f);
  }
  WriteDesc(d);
  EXPECT_EQ(Decode(Panel(64, 0), Text(raw)), 0);

  // Tenths whose three values cancel out have no chromaticity.
  WriteDesc(WideDesc());
  for (auto& g : raw) g = {100, 200, 300};
  // Group 6 is NBM blue with 1.0, 0.0 and -1.0. The sum X + Y + Z is 0, and dividing by it gives
  // no x or y that could be held against the bounds.
  raw[6] = {0x000A, 0x0000, 0xFFF6};
  test::LogCapture log;
  EXPECT_EQ(Decode(Panel(128, 0), Text(raw)), -5);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "Color data has invalid X+Y+Z=0"));
  EXPECT_TRUE(log.Contains(ERROR, "Invalid ddic data"));
}

// A factor that is not a number would carry NaN into the tables.
TEST_F(RgbwDecodeTest, FactorsThatAreNotFiniteAreRefused) {
  ddic_data::proto::XcalDesc d = WideDesc();
  ddic_data::proto::SWOffset o;
  // Index 4 is the second factor of triple 1, NBM red, so the NaN lands in nbm_.r[1]. The first
  // factor of that triple stays 1.0, which keeps the triple in use.
  for (int i = 0; i < 24; ++i) o.add_offset(i == 4 ? std::nanf("") : 1.0f);
  (*d.mutable_sw_offsets())["proto1"] = o;
  WriteDesc(d);
  Raw raw;
  for (auto& g : raw) g = {3000, 3000, 100};
  test::LogCapture log;
  EXPECT_EQ(Decode(Panel(64, 0), Text(raw)), -5);
  EXPECT_TRUE(log.Contains(ERROR, "Invalid ddic data"));
  EXPECT_TRUE(std::isnan(nbm_.r[1]));  // written before the check, as for every -5
}

TEST_F(RgbwDecodeTest, LogsTheDecodedValues) {
  Raw raw;
  for (auto& g : raw) g = {100, 200, 300};
  WriteDesc(WideDesc());
  test::LogCapture log;
  ASSERT_EQ(Decode(Panel(128, 0), Text(raw)), 0);
  // The logger passes the text on line by line.
  const std::vector<std::string> lines = log.Messages(INFO);
  // The log shows the values before the factors, NBM first, each table in the order w, r, g, b.
  // Type 128 reads tenths, so 100 appears as 10.000.
  const std::vector<std::string> want = {"panel nbm rgbw data (without sw offset):",
                                         "w: x:10.000 y:20.000 z:30.000",
                                         "r: x:10.000 y:20.000 z:30.000",
                                         "g: x:10.000 y:20.000 z:30.000",
                                         "b: x:10.000 y:20.000 z:30.000",
                                         "panel hbm rgbw data (without sw offset):",
                                         "w: x:10.000 y:20.000 z:30.000",
                                         "r: x:10.000 y:20.000 z:30.000",
                                         "g: x:10.000 y:20.000 z:30.000",
                                         "b: x:10.000 y:20.000 z:30.000"};
  // Other messages may come before the tables, so the comparison starts at the first heading. From
  // there on the ten lines must follow one another without a gap.
  auto start = std::find(lines.begin(), lines.end(), want[0]);
  ASSERT_NE(start, lines.end());
  // Has to hold before the range below is built, which would otherwise run past the end of the
  // list.
  ASSERT_GE(lines.end() - start, static_cast<long>(want.size()));
  EXPECT_EQ(std::vector<std::string>(start, start + want.size()), want);
}

// Y is passed through, and X and Z are scaled by Y / y = 957.36 / 0.3246, about 2949.35. This
// gives X of about 913.4 and, with z = 1 - 0.3097 - 0.3246 = 0.3657, Z of about 1078.6.
TEST(RgbwConvertTest, XyyToXyz) {
  colormath::Vec3f out;
  KestRgbwDdicReader::ConvertCieXyyToXyz(0.3097f, 0.3246f, 957.36f, out);
  EXPECT_NEAR(out[0], 0.3097 * 957.36 / 0.3246, 1e-2);
  EXPECT_FLOAT_EQ(out[1], 957.36f);
  EXPECT_NEAR(out[2], (1 - 0.3097 - 0.3246) * 957.36 / 0.3246, 1e-2);
}

}  // namespace
}  // namespace lumetra::kest
