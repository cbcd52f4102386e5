/*
 * Tests the whole smooth calibration read against a simulated DDIC. A read looks up the panel's
 * descriptor, takes the lines from the persisted protobuf file if that holds them, and otherwise
 * sends one command per band, checks and parses the replies and adds them to an existing file. The
 * tests compare results with codes from a panel model, count the commands sent and look into the
 * stored record. Further tests cover the checks on descriptors and results, and the text files
 * that are read for panel types 1 and 2.
 */
#include "kest/incal/smooth_cal_ddic_reader.h"

#include <android-base/file.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kest/incal/ddic_reader.h"
#include "kest/incal/smooth_cal_ddic_reader_intf.h"
#include "support/ddic_simulator.h"
#include "support/log_capture.h"
#include "support/smooth_cal_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::kest {
namespace {

using android::base::ERROR;
using android::base::INFO;
using test::DdicFault;
using test::GammaFamily;
using Desc = SmoothCalDdicReader::SmoothDdicDescriptor;
using Result = SmoothCalDdicReader::Result;
using PanelData = DdicReaderInterface::PanelData;

// The tests rely on is_secondary being false by default, as they ask the simulator and the file
// functions for the panel selected by false.
PanelData Panel(uint16_t type, int32_t revision) {
  PanelData p;
  p.name = "kalvor-x";
  p.serial = "SN1";
  p.panel_type = type;
  p.panel_revision = revision;
  return p;
}

Desc DescOf(const PanelData& panel) {
  Desc d;
  EXPECT_EQ(SmoothCalDdicReader::DescriptorForPanel(panel, d), 0);
  return d;
}

// The persisted file the RGBW acquisition creates first.
void CreateDataFile(const test::ScopedDeviceRoot& root, const PanelData& panel) {
  root.Prepare(DdicReader::GetDdicDataPbFile(panel.is_secondary));
  ddic_data::proto::Data data;
  // Marker text: later checks look for these 96 characters to see that adding gamma lines keeps
  // the rest of the record.
  data.set_rgbw_data(std::string(96, '1'));
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
  ASSERT_EQ(DdicReader::WriteProtoData(panel, data), 0);
}

ddic_data::proto::Data StoredData(const PanelData& panel) {
  ddic_data::proto::Data data;
  EXPECT_EQ(DdicReader::ReadProtoData(panel, data), 0);
  return data;
}

// What a read should give for the model's codes.
Result Expected(const Desc& desc, const test::RateCodes& codes) {
  Result r;
  // One table for each DBV, in the order the parser fills it: gray levels, red, green, blue.
  for (const auto& [dbv, band] : codes) r[dbv] = {desc.gray_levels, band[0], band[1], band[2]};
  return r;
}

// googletest builds a new fixture for each test, so commands, faults and files of one test do not
// reach the next.
class SmoothCalReaderTest : public ::testing::Test {
 protected:
  test::ScopedDeviceRoot root_;
  test::DdicSimulator sim_;
  const test::PanelModel model_ = test::PanelModel::Sample();
};

TEST_F(SmoothCalReaderTest, SdcLinesAreReadFromThePanelThenFromThePersistedFile) {
  const PanelData panel = Panel(68, 16);  // S1
  const Desc desc = DescOf(panel);
  // Shifts bands at 60 Hz only, so a 60 Hz result made from the 120 Hz lines would not match.
  const test::BandShifts shifts = {{382, 0.01}, {988, -0.02}};
  sim_.SetGammaFromModel(false, GammaFamily::kSdc, desc, model_, {{60, shifts}});
  CreateDataFile(root_, panel);

  Result at120, at60;
  test::LogCapture log;
  ASSERT_EQ(SmoothCalDdicReaderInterface::Read(120, panel, at120), 0);
  EXPECT_TRUE(log.Contains(INFO, "Reading smooth data from ddic"));
  // The second number of a command is the index; S1 has its four bands at 2 to 5.
  EXPECT_EQ(sim_.Commands(false), (std::vector<std::string>{"1 2", "1 3", "1 4", "1 5"}));
  EXPECT_EQ(at120, Expected(desc, test::ModelGammaCodes(model_, desc)));
  EXPECT_EQ(StoredData(panel).smooth_data_size(), 4);

  // 60 Hz reads indices 10..13, which the file does not hold yet.
  log.Clear();
  ASSERT_EQ(SmoothCalDdicReaderInterface::Read(60, panel, at60), 0);
  EXPECT_TRUE(log.Contains(INFO, "Reading smooth data from proto"));
  EXPECT_TRUE(log.Contains(ERROR, "ReadFromProto: no entry found at expected index 10"));
  EXPECT_EQ(at60, Expected(desc, test::ModelGammaCodes(model_, desc, shifts)));
  // Four commands more than before: the failed lookup in the file sent the reader to the panel,
  // starting at 2 + 8 = 10.
  EXPECT_EQ(sim_.Commands(false).size(), 8u);
  EXPECT_EQ(sim_.Commands(false)[4], "1 10");
  const ddic_data::proto::Data stored = StoredData(panel);
  // The 60 Hz lines are added beside those of 120 Hz and do not replace them.
  EXPECT_EQ(stored.smooth_data_size(), 8);
  EXPECT_EQ(stored.rgbw_data(), std::string(96, '1'));  // the RGBW text is kept
  EXPECT_EQ(stored.smooth_data().at(10).size(), 1536u);

  // Both rates now come from the file.
  for (int rate : {120, 60}) {
    Result again;
    ASSERT_EQ(SmoothCalDdicReaderInterface::Read(rate, panel, again), 0);
    EXPECT_EQ(again, rate == 120 ? at120 : at60);
  }
  EXPECT_EQ(sim_.Commands(false).size(), 8u);

  // Revision 17 takes S2, whose first band is DBV 365.
  Result s2;
  const PanelData rev17 = Panel(68, 17);
  sim_.SetGammaFromModel(false, GammaFamily::kSdc, DescOf(rev17), model_);
  ASSERT_EQ(SmoothCalDdicReaderInterface::Read(120, rev17, s2), 0);
  EXPECT_EQ(s2.begin()->first, 365u);
}

// A stored line holds what the layout reads at both rates (characters 0 to
// 600 of a BOE line), so both rates are served by the file: a panel that is
// not powered is not read again.
TEST_F(SmoothCalReaderTest, BoeSixtyHzIsParsedFromCharacter300AndServedByTheFile) {
  const PanelData panel = Panel(69, 16);  // B2
  const Desc desc = DescOf(panel);
  // One BOE line carries both rates, so the 60 Hz codes are shifted to expose a parse that starts
  // at character 0.
  const test::BandShifts shifts = {{159, 0.01}, {476, 0.01}, {692, 0.01}, {1111, 0.01}};
  sim_.SetGammaFromModel(false, GammaFamily::kBoe, desc, model_, {{60, shifts}});
  CreateDataFile(root_, panel);

  Result at60;
  ASSERT_EQ(SmoothCalDdicReaderInterface::Read(60, panel, at60), 0);
  EXPECT_EQ(at60, Expected(desc, test::ModelGammaCodes(model_, desc, shifts)));
  EXPECT_EQ(sim_.Commands(false), (std::vector<std::string>{"1 1", "1 3", "1 4", "1 5"}));
  // 300 + 3 · 100 = 600, so the stored text ends with the last 60 Hz channel, half way through the
  // 1200 characters of a full line. A 60 Hz read thus also stores what 120 Hz needs.
  EXPECT_EQ(StoredData(panel).smooth_data().at(1).size(), 600u);

  // The panel is gone: both rates come from the file.
  sim_.QueueFaults(false, std::vector<DdicFault>(8, DdicFault::kOpenFails));
  for (int rate : {120, 60}) {
    test::LogCapture log;
    Result again;
    ASSERT_EQ(SmoothCalDdicReaderInterface::Read(rate, panel, again), 0);
    EXPECT_TRUE(log.Contains(INFO, "Reading smooth data from proto"));
    // The empty text is part of any message, so this asks for no error at all.
    EXPECT_FALSE(log.ContainsSubstr(ERROR, ""));
    EXPECT_EQ(again, rate == 60 ? at60 : Expected(desc, test::ModelGammaCodes(model_, desc)));
  }
  EXPECT_EQ(sim_.Commands(false).size(), 4u);

  // A line of 1200 characters kept by an earlier version serves too; one
  // that ends before what the 60 Hz layout reads does not.
  ddic_data::proto::Data data = StoredData(panel);
  (*data.mutable_smooth_data())[1] += std::string(600, '0');
  (*data.mutable_smooth_data())[3].resize(599);
  ASSERT_EQ(DdicReader::WriteProtoData(panel, data), 0);
  test::LogCapture log;
  Result again;
  // The short line at index 3 sends the reader to the panel, where the open faults queued above
  // are still waiting because the two reads before did not use them.
  EXPECT_NE(SmoothCalDdicReaderInterface::Read(60, panel, again), 0);
  EXPECT_TRUE(log.Contains(
      ERROR, "ReadFromProto: read string of length 599 at index 3 is too short, expected 600"));
  EXPECT_FALSE(log.ContainsSubstr(ERROR, "at index 1 is too short"));
}

// A reply byte that is not a hexadecimal digit where the layout reads
// (here one that is not UTF-8 either) refuses the line; nothing is stored,
// and the persisted file stays readable with its RGBW text.
TEST_F(SmoothCalReaderTest, AGammaLineThatIsNotHexTextIsRefused) {
  const PanelData panel = Panel(69, 16);  // B2
  const Desc desc = DescOf(panel);
  sim_.SetGammaFromModel(false, GammaFamily::kBoe, desc, model_);
  CreateDataFile(root_, panel);
  // Character 450 lies in the part the 60 Hz layout reads; the 120 Hz parse
  // does not read it.
  std::string line(desc.line_chars, '0');
  for (size_t c = 0; c < 3; ++c) {
    // Fills the codes of both rates with 0123, so the line would be accepted but for the one byte
    // changed below.
    for (size_t i = 0; i < desc.gray_levels.size(); ++i) {
      line.replace(100 * c + 4 * i, 4, "0123");
      line.replace(300 + 100 * c + 4 * i, 4, "0123");
    }
  }
  // 450 = 300 + 100 + 50 lies in the 60 Hz green channel, within the code at characters 448 to
  // 451, gray index 12.
  line[450] = '\xff';
  sim_.SetReply(false, "1 1", line);
  test::LogCapture log;
  Result result;
  // The check covers what both rates read, even on a 120 Hz read, because the stored line would
  // later serve 60 Hz as well.
  EXPECT_EQ(SmoothCalDdicReaderInterface::Read(120, panel, result), -22);
  EXPECT_TRUE(log.Contains(
      ERROR, "Invalid gamma line at index 1: character 450 is not a hexadecimal digit"));
  const ddic_data::proto::Data stored = StoredData(panel);
  EXPECT_EQ(stored.smooth_data_size(), 0);
  EXPECT_EQ(stored.rgbw_data(), std::string(96, '1'));
}

// A record the reader would refuse is never written.
TEST(DdicDataFileTest, ARecordThatDoesNotParseBackIsNotWritten) {
  test::ScopedDeviceRoot root;
  const PanelData panel = Panel(69, 16);
  CreateDataFile(root, panel);
  // Starts from the valid stored record, so the line added next is the only cause for refusal. The
  // byte 0xFF cannot occur in UTF-8 text.
  ddic_data::proto::Data data = StoredData(panel);
  (*data.mutable_smooth_data())[1] = "00\xff";
  test::LogCapture log;
  EXPECT_EQ(DdicReader::WriteProtoData(panel, data), -22);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "the record does not parse back"));
  // The old record must survive, so the check has to come before the file is replaced.
  EXPECT_EQ(StoredData(panel).rgbw_data(), std::string(96, '1'));
}

// Calls ReadFromPanel directly, without the persisted file, so each status and message comes from
// the panel read alone.
TEST_F(SmoothCalReaderTest, PanelReadFailures) {
  const PanelData panel = Panel(68, 17);
  const Desc desc = DescOf(panel);
  const PanelData boe_panel = Panel(69, 16);
  const Desc boe = DescOf(boe_panel);
  // A BOE reply that ends with a zero byte at character 400: 60 Hz codes
  // start at 300, so only 100 characters reach the parser.
  std::string cut =
      test::GammaLines(GammaFamily::kBoe, boe, {{60, test::ModelGammaCodes(model_, boe)}})
          .at("1 1");
  cut[400] = '\0';
  struct Case {
    const char* name;
    bool boe;
    int rate;
    // Used up in order, one for each command: kNone then kReadFails lets "1 2" succeed and breaks
    // "1 3".
    std::vector<DdicFault> faults;
    std::string bad_reply;  // replaces the reply to the first command
    // -5 stands for a transfer that failed, -22 for a rate or reply that was refused.
    int status;
    std::string error;
  } cases[] = {
      {"90 Hz", false, 90, {}, "", -22, "Invalid refresh rate 90"},
      {"open",
       false,
       120,
       {DdicFault::kOpenFails},
       "",
       -5,
       "Failed to read color data with command \"1 2\""},
      {"second read",
       false,
       120,
       {DdicFault::kNone, DdicFault::kReadFails},
       "",
       -5,
       "Failed to read color data with command \"1 3\""},
      {"short reply",
       false,
       120,
       {DdicFault::kShortReply},
       "",
       -5,
       "Failed to read color data with command \"1 2\""},
      // A reply that is not hexadecimal text is refused before it is parsed.
      {"malformed", false, 120, {DdicFault::kMalformed}, "", -22, "Invalid gamma line at index 2"},
      // ('0' characters XOR 0xC7C7 are not zero codes for SDC)
      {"zeros", true, 120, {DdicFault::kZeros}, "", -22, "Invalid smooth cal data read error: -22"},
      {"zero byte", true, 60, {}, cut, -22, "Tried to parse gamma but only received 100 chars"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets good lines again for each case. The bad reply has to be set after this, as it replaces
    // one of them.
    sim_.SetGammaFromModel(false, c.boe ? GammaFamily::kBoe : GammaFamily::kSdc, c.boe ? boe : desc,
                           model_);
    if (!c.bad_reply.empty()) sim_.SetReply(false, "1 1", c.bad_reply);
    sim_.QueueFaults(false, c.faults);
    test::LogCapture log;
    std::map<uint32_t, std::string> raw;
    Result result;
    const SmoothCalDdicReaderBOE boe_reader;
    const SmoothCalDdicReaderSDC sdc_reader;
    const SmoothCalDdicReader& reader =
        c.boe ? static_cast<const SmoothCalDdicReader&>(boe_reader) : sdc_reader;
    EXPECT_EQ(reader.ReadFromPanel(c.rate, c.boe ? boe : desc, raw, result), c.status);
    EXPECT_TRUE(log.ContainsSubstr(ERROR, c.error));
  }
  // Nothing reached a persisted file.
  EXPECT_FALSE(std::filesystem::exists(root_.root() + DdicReader::GetDdicDataPbFile(false)));
}

TEST_F(SmoothCalReaderTest, WithoutAValidFileTheLinesAreNotPersisted) {
  const PanelData panel = Panel(100, 0);
  sim_.SetGammaFromModel(false, GammaFamily::kSdc, DescOf(panel), model_);
  test::LogCapture log;
  Result result;
  // CreateDataFile was not called, so there is no record to add the lines to. The read still
  // succeeds with the panel's codes; the missing file is only logged and none is created.
  ASSERT_EQ(SmoothCalDdicReaderInterface::Read(120, panel, result), 0);
  EXPECT_TRUE(log.Contains(ERROR, "failed to read ddic proto data"));
  EXPECT_FALSE(std::filesystem::exists(root_.root() + DdicReader::GetDdicDataPbFile(false)));
}

TEST_F(SmoothCalReaderTest, UnsupportedPanelsAreRefused) {
  test::LogCapture log;
  Result result;
  EXPECT_EQ(SmoothCalDdicReaderInterface::Read(120, Panel(64, 0), result), -22);
  EXPECT_TRUE(log.Contains(ERROR, "Unsupported panel for smooth cal data read: kalvor-x"));
  // The second call must log the same message itself, so the first one's is removed.
  log.Clear();
  // Read on a reader object goes on from the failed lookup to the descriptor check, which refuses
  // the descriptor too and logs the second message.
  EXPECT_EQ(SmoothCalDdicReaderSDC().Read(120, Panel(0, 0), result), -22);
  EXPECT_TRUE(log.Contains(ERROR, "Unsupported panel for smooth cal data read: kalvor-x"));
  EXPECT_TRUE(log.Contains(ERROR, "Invalid smooth cal DDIC desc"));
  EXPECT_TRUE(sim_.Commands(false).empty());
}

TEST_F(SmoothCalReaderTest, InvalidDescriptorsAreRefusedByEveryReader) {
  const Desc good = DescOf(Panel(68, 17));
  // Each case is a copy of the valid S2 descriptor with one field changed, so a refusal is down to
  // that field.
  auto changed = [&](auto change) {
    Desc d = good;
    change(d);
    return d;
  };
  // A code takes four characters, and neither 258 nor 1538 is a multiple of 4. The offset 769 plus
  // 3 · 256 makes 1537, one more than the line's 1536.
  const Desc cases[] = {
      changed([](Desc& d) { d.channel_chars = 258; }),
      changed([](Desc& d) { d.line_chars = 1538; }),
      changed([](Desc& d) { d.gray_levels.clear(); }),
      changed([](Desc& d) { d.dbv_ddic_index.clear(); }),
      changed([](Desc& d) { d.ddic_offsets.clear(); }),
      changed([](Desc& d) { d.ddic_offsets[60].index_offset = -1; }),
      changed([](Desc& d) { d.ddic_offsets[120].char_offset = 769; }),
      // 3 · channel_chars wraps around to 8.
      changed([](Desc& d) { d.channel_chars = 0x5555555555555558; }),
  };
  test::TempDir dir;
  // The file has to exist, because a missing one has a status of its own, -2, which could hide the
  // -22 expected here.
  ASSERT_TRUE(android::base::WriteStringToFile("", dir.File("t.txt")));
  const SmoothCalDdicReaderSDC reader;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(SmoothCalDdicReader::CheckDescriptor(cases[i]));
    test::LogCapture log;
    std::map<uint32_t, std::string> raw;
    Result r;
    EXPECT_EQ(reader.ReadFromPanel(120, cases[i], raw, r), -22);
    EXPECT_EQ(reader.ReadFromProto(120, cases[i], ddic_data::proto::Data(), r), -22);
    EXPECT_EQ(reader.ReadFromText(120, dir.File("t.txt"), cases[i], r), -22);
    // Exactly one message from each of the three ways of reading.
    EXPECT_EQ(log.Messages(ERROR), std::vector<std::string>(3, "Invalid smooth cal DDIC desc"));
    // r is empty, which is the matching number of bands for the case without DBVs, so there only
    // the descriptor check can refuse it.
    EXPECT_FALSE(SmoothCalDdicReader::IsValid(cases[i], r));
  }
  EXPECT_TRUE(SmoothCalDdicReader::CheckDescriptor(good));
  // The refusals come before any command is sent to the panel.
  EXPECT_TRUE(sim_.Commands(false).empty());
}

TEST(SmoothCalValidityTest, EveryBandNeedsOneCodePerGrayLevel) {
  Desc desc;
  // A small descriptor of two gray levels and two bands keeps the tables below short; its three
  // channels of 4 characters fill the line of 12.
  desc.channel_chars = 4;
  desc.line_chars = 12;
  desc.gray_levels = {0, 255};
  desc.dbv_ddic_index = {{10, 0}, {20, 1}};
  desc.ddic_offsets = {{60, {}}};
  const SmoothCalDdicReader::GammaTable ok = {{{0, 255}, {1, 2}, {3, 4}, {5, 6}}};
  // Puts t under dbv in place of band 20. The number of bands stays at two, so the count check
  // passes and the later ones are reached: with(21, ok) holds DBVs 10 and 21, and 20 is reported
  // as not found.
  auto with = [&](uint32_t dbv, SmoothCalDdicReader::GammaTable t) {
    Result r = {{10, ok}, {20, ok}};
    r.erase(20);
    r[dbv] = t;
    return r;
  };
  // In the size messages the first four numbers are the gray list and the three channels, and the
  // last is the descriptor's gray count: [2,1,2,2,2] means one red code where two are needed.
  struct Case {
    Result result;
    std::string error;  // empty: valid
  } cases[] = {
      {{{10, ok}, {20, ok}}, ""},
      {{{10, ok}}, "Invalid smooth cal: Table size 1 does not match expected DBV count"},
      {{{10, ok}, {20, ok}, {30, ok}},
       "Invalid smooth cal: Table size 3 does not match expected DBV count"},
      {with(21, ok), "Invalid smooth cal: DBV not found 20"},
      {with(20, {{{0, 255}, {1}, {3, 4}, {5, 6}}}),
       "Invalid smooth cal: Table sizes don't match [2,1,2,2,2]"},
      {with(20, {{{0}, {1, 2}, {3, 4}, {5, 6, 7}}}),
       "Invalid smooth cal: Table sizes don't match [1,2,2,3,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    test::LogCapture log;
    EXPECT_EQ(SmoothCalDdicReader::IsValid(desc, c.result), c.error.empty());
    // The whole list is compared, so a bad result must log its one message and a valid result
    // none.
    EXPECT_EQ(log.Messages(ERROR),
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
}

TEST(SmoothCalTextTest, SectionsOfTheRequestedRateAreRead) {
  const Desc desc = SmoothCalDdicReader::TestFileDescriptor(true);  // S1, SDC
  const test::PanelModel model = test::PanelModel::Sample();
  const test::RateCodes codes = test::ModelGammaCodes(model, desc);
  // Differs from codes at DBV 382, which shows below which of the two lines in that section was
  // kept.
  const test::RateCodes shifted = test::ModelGammaCodes(model, desc, {{382, 0.02}});
  auto line = [&](const test::RateCodes& c, uint32_t dbv) {
    return test::BandLine(GammaFamily::kSdc, desc, c.at(dbv));
  };
  const std::string text = "120 382\n" + line(codes, 382) + "\n" +                 // lines 1, 2
                           "\n" +                                                  // 3
                           "60 0\n" + line(codes, 524) + "\n" +                    // 4, 5: DBV 0
                           "60 524\n" + line(codes, 718).substr(0, 1000) + "\n" +  // 6, 7
                           "60 x9\n" + line(codes, 718) + "\n" +                   // 8, 9
                           "60 382\n" + line(codes, 382) + "\n" +                  // 10, 11
                           line(shifted, 382) + "\n" +                             // 12
                           "60 988\n" + line(codes, 988) + "\n";                   // 13, 14
  test::TempDir dir;
  const std::string path = dir.File("gamma.txt");
  ASSERT_TRUE(android::base::WriteStringToFile(text, path));

  test::LogCapture log;
  // Starts with an entry the file does not have. The expected result lacks it as well, so
  // ReadFromText must drop what the caller passed in.
  Result result = {{1, {}}};
  // Refused sections are logged and left out while the status stays 0, so a caller that needs all
  // bands has to check the result with IsValid.
  ASSERT_EQ(SmoothCalDdicReaderSDC().ReadFromText(60, path, desc, result), 0);
  EXPECT_EQ(log.Messages(ERROR),
            (std::vector<std::string>{
                "Invalid dbv at line 4", "Tried to parse gamma but only received 1000 chars",
                "Failed to parse ddic data at line 7", "Invalid section header at line 8"}));
  EXPECT_TRUE(log.Contains(INFO, "Read " + path + " for 14lines"));
  // The later line of the 382 section replaced the earlier; 120 Hz and the
  // refused sections are left out; no validity check is made.
  Result expected = Expected(desc, shifted);
  for (uint32_t dbv : {524u, 718u}) expected.erase(dbv);
  expected[988] = Expected(desc, codes).at(988);
  EXPECT_EQ(result, expected);

  log.Clear();
  EXPECT_EQ(SmoothCalDdicReaderSDC().ReadFromText(60, dir.File("none.txt"), desc, result), -2);
  EXPECT_TRUE(log.Contains(ERROR, "file not found: " + dir.File("none.txt")));
}

TEST(SmoothCalTextTest, TestPanelsReadTheirTextFilesFromTheWorkingDirectory) {
  // The data paths are relative, so the test moves to a temporary working directory and creates
  // data there.
  test::ScopedWorkingDir cwd;
  std::filesystem::create_directory(cwd.File("data"));
  const test::PanelModel model = test::PanelModel::Sample();
  for (bool sdc : {false, true}) {
    SCOPED_TRACE(sdc);
    const Desc& desc = SmoothCalDdicReader::TestFileDescriptor(sdc);
    // DBV 1 is the first band of the BOE descriptor and 382 that of S1, so the first band is
    // shifted in either pass and unshifted model codes would not match.
    const test::RateCodes codes = test::ModelGammaCodes(model, desc, {{1, 0.01}, {382, 0.01}});
    const std::string text =
        test::GammaTestText(sdc ? GammaFamily::kSdc : GammaFamily::kBoe, desc, {{120, codes}});
    ASSERT_TRUE(android::base::WriteStringToFile(
        text, cwd.File(sdc ? "data/ddic_test_data_pellow.txt" : "data/ddic_test_data.txt")));
    // Types 1 and 2 take their codes from the text files, so no simulator is set up.
    PanelData panel = Panel(sdc ? 2 : 1, 0);
    Result result;
    ASSERT_EQ(SmoothCalDdicReaderInterface::Read(120, panel, result), 0);
    EXPECT_EQ(result, Expected(desc, codes));
    // The test read uses S1, not the S2 that DescriptorForPanel gives.
    EXPECT_EQ(result.begin()->first, sdc ? 382u : 1u);
  }
}

}  // namespace
}  // namespace lumetra::kest
