/*
 * Runs the RGBW acquisition end to end inside a temporary device root, with a simulator in place
 * of the panel and a test plugin in place of the real decoder. The fixture writes a descriptor and
 * loads the simulator with the text of a model panel. Tests then call Read or GetRgbwData and
 * judge the source used by the status, the tables, the commands the simulator saw and the
 * persisted file. A manual overwrite comes first, then the persisted text, then up to four panel
 * reads. Read also corrects the values of types 69 and 72. The plugin timeout and plugin version
 * are process-wide, so tests restore or set them.
 */
#include "kest/incal/kest_rgbw_ddic_reader.h"

#include <android-base/file.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/incal/aical_plugin_client.h"
#include "kest/incal/ddic_reader.h"
#include "support/aical_test_plugin.h"
#include "support/ddic_fixture.h"
#include "support/ddic_simulator.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace lumetra::kest {
namespace {

using android::base::ERROR;
using android::base::INFO;
using android::base::WARNING;
using PanelData = DdicReaderInterface::PanelData;
using RgbwLut = KestRgbwDdicReader::RgbwLut;
using test::DdicFault;

// Device path of the persisted panel data. SetUp turns it into a path under the temporary root,
// and PersistedText and Inode look at the file through that host path.
constexpr const char* kFile = "/mnt/vendor/persist/display/ddic_data0.pb";

// The name stays the same for every panel, so all types share one descriptor file. The serial is
// what tells two panels apart, both for the persisted data and for a manual overwrite.
PanelData Panel(uint16_t type, int32_t revision = 0, const std::string& serial = "S1") {
  PanelData p;
  p.name = "kalvor-r";
  p.serial = serial;
  p.panel_type = type;
  p.panel_revision = revision;
  return p;
}

// Gives each test its own root, simulator and tables. Nothing is persisted at the start, so a
// plain GetRgbwData call has to go to the panel.
class RgbwReaderTest : public ::testing::Test {
 protected:
  // measured_ has to be filled before the descriptor is built, because the descriptor and the
  // simulator's text must describe the same colours. The timeout of 1500 ms keeps the plugin's
  // "hang" mode from holding up the run.
  void SetUp() override {
    host_ = root_.Prepare(kFile);
    measured_ = test::MeasureRgbw(test::PanelModel::Sample());
    WriteDesc(test::BuildXcalDesc(measured_, layout_));
    sim_.SetRgbwFromModel(false, test::PanelModel::Sample(), layout_);
    aical::plugin::AicalPluginClient::SetTimeoutMs(1500);
    ASSERT_FALSE(test::InstallTestPlugin(root_, LUMETRA_AICAL_TEST_PLUGIN).empty());
  }
  // The timeout is static state of the client and outlives the fixture, so the default is put back
  // for tests that run later in this process.
  void TearDown() override {
    aical::plugin::AicalPluginClient::SetTimeoutMs(
        aical::plugin::AicalPluginClient::kDefaultTimeoutMs);
  }
  // Panel(0) is enough for the path, since the type plays no part in it. A test may call this
  // again to swap the descriptor, and the next decode picks up the new one.
  void WriteDesc(const ddic_data::proto::XcalDesc& d) {
    ASSERT_TRUE(
        test::WriteTextFile(d, root_.Prepare(KestRgbwDdicReader::DescriptorPath(Panel(0), true))));
  }
  // Stores the text through DdicReader, so that the file belongs to panel p. Passing another
  // serial or revision than the later read uses is how tests set up a foreign file.
  void Persist(const PanelData& p, const std::string& text) {
    ddic_data::proto::Data d;
    d.set_rgbw_data(text);
    ASSERT_EQ(DdicReader::WriteProtoData(p, d), 0);
  }
  // Parses the file directly instead of using ReadProtoData, so the text is visible whichever
  // panel the file belongs to. A missing or unparsable file gives "(none)", which differs from a
  // file with empty RGBW data.
  std::string PersistedText() const {
    std::string bytes;
    ddic_data::proto::Data d;
    if (!android::base::ReadFileToString(host_, &bytes) || !d.ParseFromString(bytes))
      return "(none)";
    return d.rgbw_data();
  }
  // Yields 0 when there is no file. Comparing the number before and after a read catches a file
  // that was replaced by a new one even when its text is the same.
  ino_t Inode() const {
    struct stat st {};
    return stat(host_.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The 96 hexadecimal digits that the simulator is set up to return: 8 groups of 3 numbers with 4
  // digits each. It follows layout_, so it is not the panel's text in PluginPanelTest, which loads
  // another layout.
  std::string ModelText() const { return test::EncodeRgbwText(layout_, measured_); }

  // Declared first, so the redirected root exists before the simulator is built and goes away
  // after it.
  test::ScopedDeviceRoot root_;
  test::DdicSimulator sim_;
  test::RgbwTextLayout layout_;  // chromaticity form
  test::MeasuredRgbw measured_;
  std::string host_;
  // Output tables, shared by all calls within a test. A second read overwrites the first one's
  // values, so a test that compares two reads has to copy them in between.
  RgbwLut nbm_, hbm_;
};

// A valid persisted text and a working panel are both available here, so the result can only come
// from the overwrite if neither is touched.
TEST_F(RgbwReaderTest, OverwriteComesFirst) {
  Persist(Panel(64), ModelText());
  // The 24 values are taken as NBM W, R, G, B and then HBM W, R, G, B, three each. NBM white is
  // therefore 1, 2, 3, and HBM blue starts at index 21 with 22, 23, 24.
  std::vector<double> values(24);
  for (int i = 0; i < 24; ++i) values[i] = i + 1;
  ASSERT_EQ(KestRgbwDdicReader::InjectAiCalRgbwOverwrite(Panel(64), values), 0);
  // Also for a type no decoder supports.
  for (uint16_t type : {64, 0}) {
    test::LogCapture log;
    EXPECT_EQ(RgbwDdicReaderInterface::Read(Panel(type), nbm_, hbm_), 0);
    EXPECT_TRUE(log.Contains(
        INFO, "Using manually overwritten RGBW data for AICAL (bypassing DDIC & plugin)."));
    EXPECT_FALSE(log.Contains(INFO, "Reading RGBW data from proto"));
    EXPECT_EQ(nbm_.w, (colormath::Vec3f{1, 2, 3}));
    EXPECT_EQ(hbm_.b, (colormath::Vec3f{22, 23, 24}));
  }
  // Covers both passes of the loop: neither type 64 nor type 0 made the reader send a command.
  EXPECT_TRUE(sim_.Commands(false).empty());
}

// The first call finds no file, reads the panel and stores the raw text. The second call must be
// served from that text alone.
TEST_F(RgbwReaderTest, PanelReadOnceThenPersistedText) {
  {
    test::LogCapture log;
    ASSERT_EQ(KestRgbwDdicReader::GetRgbwData(Panel(64), nbm_, hbm_), 0);
    // The message with the number of tries belongs to reads that needed a retry, so a first try
    // that succeeds does not log it.
    EXPECT_FALSE(log.ContainsSubstr(INFO, "Successfully read RGBW data after"));
  }
  EXPECT_EQ(sim_.Commands(false), std::vector<std::string>{"0 0"});
  EXPECT_EQ(PersistedText(), ModelText());
  // The tolerance of a whole unit allows for this text form, which keeps Y as an integer.
  EXPECT_NEAR(nbm_.w[1], measured_.nbm.w[1], 1.0);
  // Stored text for this panel is what makes a further panel read unnecessary.
  EXPECT_FALSE(DdicReaderInterface::PanelReadRequired(Panel(64)));

  const RgbwLut first_nbm = nbm_, first_hbm = hbm_;
  test::LogCapture log;
  ASSERT_EQ(KestRgbwDdicReader::GetRgbwData(Panel(64), nbm_, hbm_), 0);
  EXPECT_TRUE(log.Contains(INFO, "Reading RGBW data from proto"));
  // Still the one command of the first call. The tables must also match exactly, because both
  // calls decode the same text.
  EXPECT_EQ(sim_.Commands(false).size(), 1u);
  EXPECT_EQ(nbm_, first_nbm);
  EXPECT_EQ(hbm_, first_hbm);
}

// 95 digits are one short of the 96 a complete text has, so the stored text is not used. The
// values come from the panel, but the file of this same panel is left alone, which both the inode
// and the text confirm.
TEST_F(RgbwReaderTest, ShortPersistedTextReadsThePanelWithoutRewriting) {
  Persist(Panel(64), ModelText().substr(0, 95));
  const ino_t before = Inode();
  ASSERT_EQ(KestRgbwDdicReader::GetRgbwData(Panel(64), nbm_, hbm_), 0);
  EXPECT_EQ(sim_.Commands(false).size(), 1u);
  EXPECT_EQ(Inode(), before);
  EXPECT_EQ(PersistedText(), ModelText().substr(0, 95));
}

// The stored text has the full length, so the only reason to pass it over is that it was written
// for serial OTHER. Unlike a short text of the same panel, a foreign file is overwritten.
TEST_F(RgbwReaderTest, AnotherPanelsFileIsReplaced) {
  Persist(Panel(64, 0, "OTHER"), std::string(96, 'F'));
  ASSERT_EQ(KestRgbwDdicReader::GetRgbwData(Panel(64), nbm_, hbm_), 0);
  EXPECT_EQ(sim_.Commands(false).size(), 1u);
  ddic_data::proto::Data d;
  // Reading as Panel(64) with status 0 shows that the new file now counts as this panel's own.
  ASSERT_EQ(DdicReader::ReadProtoData(Panel(64), d), 0);
  EXPECT_EQ(d.rgbw_data(), ModelText());
}

// A read without the panel's serial cannot tell whose file is there: the
// values come from the panel, and the file stays as it was.
TEST_F(RgbwReaderTest, UnknownSerialKeepsTheFile) {
  // The file has the right length and belongs to S1, while the read below passes an empty serial.
  // The unchanged inode shows that the file was not replaced, and the command count shows that its
  // text was not used.
  Persist(Panel(64), std::string(96, 'F'));
  const ino_t before = Inode();
  EXPECT_EQ(KestRgbwDdicReader::GetRgbwData(Panel(64, 0, ""), nbm_, hbm_), 0);
  EXPECT_EQ(sim_.Commands(false).size(), 1u);
  EXPECT_EQ(Inode(), before);
  EXPECT_EQ(PersistedText(), std::string(96, 'F'));
}

// Queued faults are used up one per read: the first two replies do not decode and the third is the
// model's text. Only the text that decoded is persisted.
TEST_F(RgbwReaderTest, DecodingFailuresAreRetried) {
  sim_.QueueFaults(false, {DdicFault::kMalformed, DdicFault::kZeros});
  test::LogCapture log;
  ASSERT_EQ(KestRgbwDdicReader::GetRgbwData(Panel(64), nbm_, hbm_), 0);
  EXPECT_TRUE(log.Contains(WARNING, "GetPanelRgbwData try 1 parse xcal data failed error: -5"));
  EXPECT_TRUE(log.Contains(WARNING, "GetPanelRgbwData try 2 parse xcal data failed error: -5"));
  EXPECT_FALSE(log.ContainsSubstr(WARNING, "GetPanelRgbwData try 3"));
  EXPECT_TRUE(log.Contains(INFO, "Successfully read RGBW data after 3 tries"));
  EXPECT_EQ(sim_.Commands(false).size(), 3u);
  EXPECT_EQ(PersistedText(), ModelText());
}

// Separates two kinds of failure. An open, read or reply-length error ends the acquisition at once
// with -5, while a reply that does not decode is retried until four reads are used up, which gives
// -22.
TEST_F(RgbwReaderTest, PanelFailures) {
  struct Case {
    std::vector<DdicFault> faults;
    int status;
    // Commands the simulator must have seen. A failed open counts 0, because nothing was sent. A
    // malformed reply followed by a failed read counts 2, because the second failure stops the
    // retries.
    size_t reads;
  } cases[] = {
      {{DdicFault::kOpenFails}, -5, 0},
      {{DdicFault::kMalformed, DdicFault::kReadFails}, -5, 2},
      {{DdicFault::kShortReply}, -5, 1},
      {{DdicFault::kMalformed, DdicFault::kMalformed, DdicFault::kZeros, DdicFault::kMalformed},
       -22,
       4},
  };
  for (const Case& c : cases) {
    // A new simulator for each case starts with an empty command list and fault queue, so that
    // counts do not add up across cases.
    test::DdicSimulator sim;
    sim.SetRgbwText(false, ModelText());
    sim.QueueFaults(false, c.faults);
    EXPECT_EQ(KestRgbwDdicReader::GetRgbwData(Panel(64), nbm_, hbm_), c.status);
    EXPECT_EQ(sim.Commands(false).size(), c.reads);
    EXPECT_EQ(access(host_.c_str(), F_OK), -1);  // nothing persisted
  }
}

// A persisted text that no longer decodes reports the decoder's status and
// stays.
TEST_F(RgbwReaderTest, PersistedTextThatNoLongerDecodes) {
  Persist(Panel(64), ModelText());
  // The minimum of 0.9 turns a text that was fine when stored into one that fails the bounds. The
  // reader reports -5 and does not fall back to the panel, as the empty command list shows.
  ddic_data::proto::XcalDesc d = test::BuildXcalDesc(measured_, layout_);
  d.set_optical_req(0, 0.9f);  // red x minimum above the panel's red
  WriteDesc(d);
  EXPECT_EQ(KestRgbwDdicReader::GetRgbwData(Panel(64), nbm_, hbm_), -5);
  EXPECT_TRUE(sim_.Commands(false).empty());
  EXPECT_EQ(PersistedText(), ModelText());
  // Group indices run from 0 to 7, so 9 is a fault of the descriptor and not of the data, hence
  // -22 instead of -5.
  d.set_color_read_idx(0, 9);
  WriteDesc(d);
  EXPECT_EQ(KestRgbwDdicReader::GetRgbwData(Panel(64), nbm_, hbm_), -22);
}

// Sets up a panel whose text is decoded by the plugin, which the tests reach with type 100.
class PluginPanelTest : public RgbwReaderTest {
 protected:
  // The base SetUp has to come first, since it installs the plugin and fills measured_. The
  // simulator's text is then replaced by one in the plugin's layout, while layout_ keeps the
  // chromaticity form.
  void SetUp() override {
    RgbwReaderTest::SetUp();
    sim_.SetRgbwFromModel(false, test::PanelModel::Sample(), test::PluginTextLayout());
  }
};

TEST_F(PluginPanelTest, PluginDecodesAndReportsItsBuild) {
  // The version is static and may hold a value from an earlier test. Clearing it proves that this
  // read has set it.
  DdicReaderInterface::SetAicalPluginVersion("");
  test::LogCapture log;
  ASSERT_EQ(RgbwDdicReaderInterface::Read(Panel(100), nbm_, hbm_), 0);
  EXPECT_NEAR(nbm_.r[0], measured_.nbm.r[0], 0.06);
  EXPECT_NEAR(hbm_.w[1], measured_.hbm.w[1], 0.06);
  EXPECT_EQ(DdicReaderInterface::GetAicalPluginVersion(), test::kTestPluginBuild);
  EXPECT_TRUE(
      log.Contains(INFO, std::string("AICal plugin build number: ") + test::kTestPluginBuild));
  EXPECT_TRUE(log.Contains(INFO, "Successfully populated LUTs from AICal plugin"));
  // What gets persisted is the panel's raw text, not the tables the plugin returned, so a later
  // read from the file has to decode it again.
  EXPECT_EQ(PersistedText(), test::EncodeRgbwText(test::PluginTextLayout(), measured_));
}

// A status the plugin itself returns is passed on unchanged, such as 7. A call that breaks down,
// or an answer with missing tables or non-finite values, becomes -71.
TEST_F(PluginPanelTest, PluginFailures) {
  struct Case {
    const char* mode;
    int status;
    const char* error;
  } cases[] = {
      {"status7", 7, "AICal plugin returned error status 7. Message: plugin error"},
      {"empty", -71, "AICal plugin response missing LUTs. Message: "},
      {"no_hbm", -71, "AICal plugin response missing LUTs. Message: decoded"},
      {"nan", -71, "AICal plugin response holds values that are not finite. Message: decoded"},
      {"exit1", -71,
       "AicalPluginClient::Invoke failed. Message: aical_plugin terminated abnormally"},
      {"hang", -71,
       "AicalPluginClient::Invoke failed. Message: Failed to read response header from "
       "aical_plugin"},
  };
  const std::string text = test::EncodeRgbwText(test::PluginTextLayout(), measured_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(test::SetTestPluginMode(root_, c.mode));
    RgbwLut marker;
    // A recognisable value in both tables shows that a failed call writes neither of them, not
    // even when only the HBM part is missing.
    marker.g = {7, 7, 7};
    nbm_ = hbm_ = marker;
    test::LogCapture log;
    EXPECT_EQ(KestRgbwDdicReader::InvokePluginAndPopulateLuts(Panel(100), text.data(), text.size(),
                                                              nbm_, hbm_),
              c.status);
    EXPECT_TRUE(log.Contains(ERROR, c.error));
    EXPECT_EQ(nbm_, marker);
    EXPECT_EQ(hbm_, marker);
  }
  // Four failed plugin calls end the acquisition.
  ASSERT_TRUE(test::SetTestPluginMode(root_, "status7"));
  test::LogCapture log;
  EXPECT_EQ(KestRgbwDdicReader::GetRgbwData(Panel(100), nbm_, hbm_), -22);
  EXPECT_TRUE(log.Contains(WARNING, "GetPanelRgbwData try 4 parse xcal data failed error: 7"));
  // The direct plugin calls in the loop work on a given text and send no command, so all four come
  // from this acquisition. The plugin's status 7 counts as a decoding failure and is retried like
  // one.
  EXPECT_EQ(sim_.Commands(false).size(), 4u);
}

// The build number is extra information: failing to get it is logged but costs neither the decoded
// tables nor the version known before.
TEST_F(PluginPanelTest, FailedBuildNumberKeepsTheResultAndTheOldVersion) {
  DdicReaderInterface::SetAicalPluginVersion("older");
  ASSERT_TRUE(test::SetTestPluginMode(root_, "build_fails"));
  test::LogCapture log;
  EXPECT_EQ(KestRgbwDdicReader::GetRgbwData(Panel(100), nbm_, hbm_), 0);
  EXPECT_TRUE(log.Contains(ERROR, "Failed to get AICal plugin build number"));
  EXPECT_EQ(DdicReaderInterface::GetAicalPluginVersion(), "older");
}

// Corrections of Read for types 69 and 72, on texts kept in the file.
class RgbwCorrectionTest : public RgbwReaderTest {
 protected:
  // The wide descriptor replaces the model's, because the hand-written groups below do not match
  // the model's colours. It reads NBM from the even groups and HBM from the odd ones.
  void SetUp() override {
    RgbwReaderTest::SetUp();
    WriteDesc(test::WideXcalDesc());
  }
};

// HBM white has no luminance, so it is estimated from the HBM colours as 957.36. Its X is then
// 0.3097 * 957.36 / 0.3246, about 913.4. The NBM tables are the HBM ones times 0.5, which gives
// the white Y of 478.68.
TEST_F(RgbwCorrectionTest, Type69RecoversNbmFromHbm) {
  // Groups: NBM in 0, 2, 4, 6; HBM in 1, 3, 5, 7 (x·10000, y·10000, Y).
  test::RawRgbwGroups raw = {{{3100, 3200, 500},   // NBM W
                              {3100, 3200, 0},     // HBM W: Y = 0
                              {6800, 3100, 0},     // NBM R: Y = 0
                              {6800, 3100, 300},   // HBM R
                              {2600, 6900, 400},   // NBM G
                              {2600, 6900, 600},   // HBM G
                              {1400, 500, 50},     // NBM B
                              {1400, 500, 100}}};  // HBM B
  ddic_data::proto::XcalDesc d = test::WideXcalDesc();
  // Entries 0 and 1 are the lower and upper x bound of red. With 0.6 and 0.7, the HBM red of 0.68
  // passes, and the NBM red of 0.1 set below fails.
  d.set_optical_req(0, 0.6f);  // R x minimum
  d.set_optical_req(1, 0.7f);
  WriteDesc(d);
  // Break the NBM red bound only: NBM R x = 0.1.
  raw[2][0] = 1000;
  const std::string text = test::RawRgbwText(raw);
  Persist(Panel(69, 65), text);
  test::LogCapture log;
  ASSERT_EQ(RgbwDdicReaderInterface::Read(Panel(69, 65), nbm_, hbm_), 0);
  EXPECT_NEAR(hbm_.w[1], 957.36f, 1e-3);
  EXPECT_NEAR(hbm_.w[0], 0.3097 * 957.36 / 0.3246, 1e-2);
  EXPECT_TRUE(log.ContainsSubstr(INFO, "Estimating HBM W.Y=957.36 from RGB data"));
  EXPECT_TRUE(log.ContainsSubstr(INFO, "Used normalized HBM RGBW data for NBM W.Y=478.68"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(nbm_.w[i], hbm_.w[i] * 0.5f);
    EXPECT_FLOAT_EQ(nbm_.r[i], hbm_.r[i] * 0.5f);
    EXPECT_FLOAT_EQ(nbm_.b[i], hbm_.b[i] * 0.5f);
  }
  // Revision 70 is not recovered.
  Persist(Panel(69, 70), text);
  // The same text as before, so only the revision decides: without the recovery, the decoder's -5
  // reaches the caller.
  EXPECT_EQ(RgbwDdicReaderInterface::Read(Panel(69, 70), nbm_, hbm_), -5);
  // Missing HBM luminance cannot be recovered.
  raw[5][2] = 0;
  // Group 5 is HBM green. The white estimate needs the luminance of the HBM colours, so with this
  // one at 0 the recovery gives up and the original -5 stands.
  Persist(Panel(69, 65), test::RawRgbwText(raw));
  test::LogCapture log2;
  EXPECT_EQ(RgbwDdicReaderInterface::Read(Panel(69, 65), nbm_, hbm_), -5);
  EXPECT_TRUE(
      log2.ContainsSubstr(WARNING, "Could not recover RGBW data due to invalid HBM data. W.Y="));
}

// The same recovery after four panel reads whose decode found invalid data,
// from the values the last read decoded.
TEST_F(RgbwCorrectionTest, Type69RecoversAfterThePanelReads) {
  test::RawRgbwGroups raw = {{{3100, 3200, 500},
                              {3100, 3200, 0},
                              {1000, 3100, 0},  // NBM R: Y = 0, x outside its bounds
                              {6800, 3100, 300},
                              {2600, 6900, 400},
                              {2600, 6900, 600},
                              {1400, 500, 50},
                              {1400, 500, 100}}};
  ddic_data::proto::XcalDesc d = test::WideXcalDesc();
  d.set_optical_req(0, 0.6f);
  d.set_optical_req(1, 0.7f);
  WriteDesc(d);
  sim_.SetRgbwText(false, test::RawRgbwText(raw));
  test::LogCapture log;
  // Every read returns the same text and fails with -5, so all four tries are spent before the
  // recovery starts. It can work because the decoder fills the tables before it refuses them.
  ASSERT_EQ(RgbwDdicReaderInterface::Read(Panel(69, 65), nbm_, hbm_), 0);
  EXPECT_EQ(sim_.Commands(false).size(), 4u);
  EXPECT_TRUE(log.Contains(WARNING, "GetPanelRgbwData try 4 parse xcal data failed error: -5"));
  EXPECT_TRUE(log.ContainsSubstr(INFO, "Used normalized HBM RGBW data for NBM W.Y=478.68"));
  EXPECT_NEAR(hbm_.w[1], 957.36f, 1e-3);
  EXPECT_FLOAT_EQ(nbm_.g[1], hbm_.g[1] * 0.5f);
}

// Values that are not finite are no data to recover from: a descriptor
// whose software offsets take HBM white to infinity.
TEST_F(RgbwCorrectionTest, Type69RecoveryRefusesValuesThatAreNotFinite) {
  test::RawRgbwGroups raw = {{{3100, 3200, 500},
                              {3100, 3200, 1000},
                              {6800, 3100, 0},  // NBM R: Y = 0
                              {6800, 3100, 300},
                              {2600, 6900, 400},
                              {2600, 6900, 600},
                              {1400, 500, 50},
                              {1400, 500, 100}}};
  ddic_data::proto::XcalDesc d = test::WideXcalDesc();
  // The factors come as eight triples, NBM W, R, G, B and then HBM W, R, G, B, so k == 4 is HBM
  // white. Its Y of 1000 times 1e38 exceeds the range of a float and becomes infinity.
  ddic_data::proto::SWOffset& offsets = (*d.mutable_sw_offsets())["evt1"];
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < 3; ++i) offsets.add_offset(k == 4 ? 1e38f : 1.0f);  // HBM W
  }
  WriteDesc(d);
  Persist(Panel(69, 65), test::RawRgbwText(raw));
  test::LogCapture log;
  EXPECT_EQ(RgbwDdicReaderInterface::Read(Panel(69, 65), nbm_, hbm_), -5);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "Invalid ddic data"));
  EXPECT_TRUE(
      log.ContainsSubstr(WARNING, "Could not recover RGBW data due to invalid HBM data. W.Y=inf"));
  EXPECT_FALSE(log.ContainsSubstr(INFO, "Used normalized HBM RGBW data"));
}

// A manual overwrite is for the panel it was stored for: another panel of
// the same name (a swapped panel) is read as if there were none.
TEST_F(RgbwReaderTest, OverwriteOfAnotherPanelIsNotUsed) {
  std::vector<double> values(24);
  for (int i = 0; i < 24; ++i) values[i] = i + 1;
  // Name and type match the panel read below, and only the serial differs, OLD against S1.
  ASSERT_EQ(KestRgbwDdicReader::InjectAiCalRgbwOverwrite(Panel(64, 0, "OLD"), values), 0);
  test::LogCapture log;
  ASSERT_EQ(RgbwDdicReaderInterface::Read(Panel(64), nbm_, hbm_), 0);
  EXPECT_FALSE(log.ContainsSubstr(INFO, "Using manually overwritten RGBW data"));
  EXPECT_EQ(sim_.Commands(false).size(), 1u);
  EXPECT_NEAR(nbm_.w[1], measured_.nbm.w[1], 1.0);
  // The query also goes by the panel: a stored overwrite does not count for a panel it was not
  // stored for.
  EXPECT_FALSE(KestRgbwDdicReader::HasAiCalRgbwOverwrite(Panel(64)));
}

// Compares the same text at two revisions. At revision 3 all NBM colours are scaled by 2, which
// takes white from 400 to 800, and all HBM colours by 1.6, which takes red from 300 to 480. One
// factor per table keeps the proportions between the colours.
TEST_F(RgbwCorrectionTest, Type72NormalisesWhiteAtEarlyRevisions) {
  test::RawRgbwGroups raw = {{{3100, 3200, 400},
                              {3100, 3200, 1000},
                              {6800, 3100, 100},
                              {6800, 3100, 300},
                              {2600, 6900, 200},
                              {2600, 6900, 600},
                              {1400, 500, 20},
                              {1400, 500, 100}}};
  // Revision 5 gives the uncorrected values, which serve as the reference for the factors at
  // revision 3.
  RgbwLut plain_nbm, plain_hbm;
  Persist(Panel(72, 5), test::RawRgbwText(raw));
  ASSERT_EQ(RgbwDdicReaderInterface::Read(Panel(72, 5), plain_nbm, plain_hbm), 0);
  EXPECT_FLOAT_EQ(plain_nbm.w[1], 400.0f);  // unchanged at revision 5
  Persist(Panel(72, 3), test::RawRgbwText(raw));
  ASSERT_EQ(RgbwDdicReaderInterface::Read(Panel(72, 3), nbm_, hbm_), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(nbm_.w[i], plain_nbm.w[i] * 2.0f);
    EXPECT_FLOAT_EQ(nbm_.g[i], plain_nbm.g[i] * 2.0f);
    EXPECT_FLOAT_EQ(hbm_.r[i], plain_hbm.r[i] * 1.6f);
    EXPECT_FLOAT_EQ(hbm_.b[i], plain_hbm.b[i] * 1.6f);
  }
  // A white without luminance is not normalised into infinities.
  raw[0][2] = 0;
  // Normalising divides by the white luminance, so an NBM white with Y = 0 has to end in an error
  // instead of a factor.
  Persist(Panel(72, 3), test::RawRgbwText(raw));
  test::LogCapture log;
  EXPECT_EQ(RgbwDdicReaderInterface::Read(Panel(72, 3), nbm_, hbm_), -5);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "Cannot normalize RGBW data with NBM W.Y=0"));
}

}  // namespace
}  // namespace lumetra::kest
