/*
 * Checks how DdicReader keeps a panel's colour data in a protobuf file and how PanelReadRequired
 * uses that file to decide whether the panel itself must be read. The tests put a record in place,
 * directly or through WriteProtoData, then look at the status, the log and whether the file
 * survived. Reading can have a side effect: a record that belongs to another panel or holds no
 * data is deleted, so a test that asks two questions may have to store the record again in
 * between. Paths are redirected below a temporary root.
 */
#include <android-base/file.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/incal/ddic_data.pb.h"
#include "kest/incal/ddic_reader.h"
#include "support/ddic_simulator.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace lumetra::kest {
namespace {

using android::base::ERROR;
using android::base::INFO;
using PanelData = DdicReaderInterface::PanelData;

// These are the device paths that the reader returns and logs. The files really live below the
// test root, so log checks use these names while file checks use the host path from Prepare.
constexpr const char* kFile0 = "/mnt/vendor/persist/display/ddic_data0.pb";
constexpr const char* kFile1 = "/mnt/vendor/persist/display/ddic_data1.pb";

// The defaults match the name and serial most tests store. Fields are assigned one by one, so the
// type is the one passed in and does not depend on any extinfo.
PanelData Panel(uint16_t type, const std::string& name = "kalvor-a",
                const std::string& serial = "S1") {
  PanelData p;
  p.name = name;
  p.serial = serial;
  p.panel_type = type;
  return p;
}

// An empty rgbw argument leaves the field unset rather than present and empty. Gamma lines get the
// keys 2, 3 and so on, so two entries fill keys 2 and 3.
ddic_data::proto::Data Record(const std::string& name, const std::string& serial,
                              const std::string& rgbw, int smooth_entries) {
  ddic_data::proto::Data d;
  d.mutable_metadata()->set_panel(name);
  d.mutable_metadata()->set_panel_serial(serial);
  if (!rgbw.empty()) d.set_rgbw_data(rgbw);
  for (int i = 0; i < smooth_entries; ++i) (*d.mutable_smooth_data())[i + 2] = "line";
  return d;
}

class DdicDataFileTest : public ::testing::Test {
 protected:
  void SetUp() override { host_ = root_.Prepare(kFile0); }
  // A failed ASSERT_TRUE returns from this helper alone: the test is marked as failed, but its
  // body carries on.
  void Store(const ddic_data::proto::Data& d) {
    ASSERT_TRUE(android::base::WriteStringToFile(d.SerializeAsString(), host_));
  }
  bool Exists() const { return access(host_.c_str(), F_OK) == 0; }

  test::ScopedDeviceRoot root_;
  std::string host_;
};

TEST_F(DdicDataFileTest, Paths) {
  EXPECT_EQ(DdicReader::GetDdicDataPbFile(false), kFile0);
  EXPECT_EQ(DdicReader::GetDdicDataPbFile(true), kFile1);
}

TEST_F(DdicDataFileTest, NoFile) {
  test::LogCapture log;
  ddic_data::proto::Data d;
  // A missing file gives -5, distinct from -22 for a rejected record and -61 for a file that
  // cannot be parsed or is too large.
  EXPECT_EQ(DdicReader::ReadProtoData(Panel(64), d), -5);
  EXPECT_TRUE(log.Contains(INFO, std::string("No ddic data file for ") + kFile0));
  EXPECT_TRUE(DdicReaderInterface::PanelReadRequired(Panel(64)));
  // Types 1 and 2 need no panel read even though there is no file.
  EXPECT_FALSE(DdicReaderInterface::PanelReadRequired(Panel(1)));
  EXPECT_FALSE(DdicReaderInterface::PanelReadRequired(Panel(2)));
  // Type 0 goes to the file as well.
  EXPECT_TRUE(DdicReaderInterface::PanelReadRequired(Panel(0)));
}

TEST_F(DdicDataFileTest, FileOfAnotherPanelIsDeleted) {
  const std::string text(96, 'A');
  for (const auto& [name, serial] : std::vector<std::pair<std::string, std::string>>{
           {"kalvor-b", "S1"}, {"kalvor-a", "S2"}, {"", ""}}) {
    // The read in the previous pass deleted the file, so it has to be written anew. In the last
    // pass the file has no identity at all, which counts as a mismatch when the panel's own is
    // known.
    Store(Record(name, serial, text, 1));
    test::LogCapture log;
    ddic_data::proto::Data d;
    EXPECT_EQ(DdicReader::ReadProtoData(Panel(64), d), -22);
    EXPECT_TRUE(
        log.Contains(INFO, "Panel name or serial differs from stored name kalvor-a and serial S1"));
    EXPECT_TRUE(log.Contains(INFO, std::string("Invalid or outdated ddic data file ") + kFile0));
    EXPECT_FALSE(Exists());
  }
}

// Without a serial (or name) the panel cannot be told from the file's: the
// file stays for the read that knows the panel.
TEST_F(DdicDataFileTest, UnknownIdentityKeepsTheFile) {
  Store(Record("kalvor-a", "S1", std::string(96, 'A'), 0));
  for (const PanelData& p : {Panel(64, "kalvor-a", ""), Panel(64, "", "S1")}) {
    ddic_data::proto::Data d;
    // The status is the same -22 as for a foreign file; only the file's survival tells the two
    // outcomes apart.
    EXPECT_EQ(DdicReader::ReadProtoData(p, d), -22);
    EXPECT_TRUE(Exists());
    EXPECT_TRUE(DdicReaderInterface::PanelReadRequired(p));
    EXPECT_TRUE(Exists());
  }
  ddic_data::proto::Data d;
  // With both name and serial given, the same file is accepted, so the refused reads left its
  // content usable.
  EXPECT_EQ(DdicReader::ReadProtoData(Panel(64), d), 0);
}

TEST_F(DdicDataFileTest, ValidityAndReadRequired) {
  // A status of 0 does not mean the data is complete. Type 100 with colour data but no gamma lines
  // reads with 0 and still requires a panel read, while type 64 has no smooth description and
  // needs only the colour data. Gamma lines alone are a valid record, yet the missing colour data
  // forces a read.
  struct Case {
    const char* what;
    std::string rgbw;
    int smooth;
    uint16_t type;
    int status;
    bool read_required;
    bool kept;
  } cases[] = {
      {"only gamma lines", "", 2, 64, 0, true, true},
      {"rgbw, no gamma, type without smooth desc", std::string(96, 'A'), 0, 64, 0, false, true},
      {"rgbw, no gamma, type with smooth desc", std::string(96, 'A'), 0, 100, 0, true, true},
      {"rgbw and gamma, type with smooth desc", std::string(96, 'A'), 1, 100, 0, false, true},
      {"no data at all", "", 0, 64, -22, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store(Record("kalvor-a", "S1", c.rgbw, c.smooth));
    ddic_data::proto::Data d;
    EXPECT_EQ(DdicReader::ReadProtoData(Panel(c.type), d), c.status);
    // The read above deletes the record in the no-data case. Storing it again lets
    // PanelReadRequired start from the same file, and the log opened afterwards holds its messages
    // alone.
    Store(Record("kalvor-a", "S1", c.rgbw, c.smooth));
    test::LogCapture log;
    EXPECT_EQ(DdicReaderInterface::PanelReadRequired(Panel(c.type)), c.read_required);
    EXPECT_EQ(Exists(), c.kept);
    // The gamma check is reached only when the record is valid and has colour data, so the error
    // is expected for just the second case.
    EXPECT_EQ(log.ContainsSubstr(ERROR, "Unsupported panel for smooth cal data read: "),
              c.status == 0 && !c.rgbw.empty() && c.type == 64);
  }
}

TEST_F(DdicDataFileTest, TruncatedFileStaysAndIsNotValid) {
  const std::string bytes = Record("kalvor-a", "S1", std::string(96, 'A'), 1).SerializeAsString();
  // Dropping five bytes leaves the last length-delimited field shorter than its stated length, so
  // parsing fails. Such a file says nothing reliable about its owner and is kept, unlike a foreign
  // one.
  ASSERT_TRUE(android::base::WriteStringToFile(bytes.substr(0, bytes.size() - 5), host_));
  test::LogCapture log;
  ddic_data::proto::Data d;
  EXPECT_EQ(DdicReader::ReadProtoData(Panel(64), d), -61);
  EXPECT_TRUE(log.Contains(ERROR, std::string("failed to parse binary ") + kFile0));
  EXPECT_TRUE(Exists());
  EXPECT_TRUE(DdicReaderInterface::PanelReadRequired(Panel(64)));
  EXPECT_TRUE(Exists());
}

TEST_F(DdicDataFileTest, OversizedFileIsNotRead) {
  ddic_data::proto::Data d = Record("kalvor-a", "S1", std::string(96, 'A'), 0);
  (*d.mutable_smooth_data())[1] = std::string(DdicReader::kMaxDdicDataFileSize, 'x');
  // One gamma line alone is as long as the limit, so the whole message exceeds it. The content is
  // well formed; the size is what leads to -61.
  Store(d);
  ddic_data::proto::Data back;
  EXPECT_EQ(DdicReader::ReadProtoData(Panel(64), back), -61);
  EXPECT_TRUE(Exists());
}

TEST_F(DdicDataFileTest, WriteSetsMetadataAndReadsBack) {
  ddic_data::proto::Data d;
  d.set_rgbw_data(std::string(96, 'B'));
  (*d.mutable_smooth_data())[3] = "gamma";
  // The writer fills in the metadata from the panel, also in the caller's message, which had none
  // before the call.
  EXPECT_EQ(DdicReader::WriteProtoData(Panel(64), d), 0);
  EXPECT_EQ(d.metadata().ver_major(), 1u);
  ddic_data::proto::Data back;
  ASSERT_EQ(DdicReader::ReadProtoData(Panel(64), back), 0);
  EXPECT_EQ(back.metadata().ver_major(), 1u);
  EXPECT_EQ(back.metadata().ver_minor(), 0u);
  EXPECT_EQ(back.metadata().ver_patch(), 0u);
  EXPECT_EQ(back.metadata().panel(), "kalvor-a");
  EXPECT_EQ(back.metadata().panel_serial(), "S1");
  EXPECT_EQ(back.rgbw_data(), std::string(96, 'B'));
  EXPECT_EQ(back.smooth_data().at(3), "gamma");
  // The secondary panel has its own file.
  PanelData secondary = Panel(64);
  secondary.is_secondary = true;
  EXPECT_EQ(DdicReader::ReadProtoData(secondary, back), -5);
}

// The file is replaced by a rename, never truncated in place: a reader that
// holds the old file keeps seeing it whole, and a write that cannot create
// its new file leaves the old one as it was.
TEST_F(DdicDataFileTest, WriteReplacesAtomically) {
  ddic_data::proto::Data d;
  d.set_rgbw_data(std::string(96, 'C'));
  ASSERT_EQ(DdicReader::WriteProtoData(Panel(64), d), 0);
  std::string old_bytes;
  ASSERT_TRUE(android::base::ReadFileToString(host_, &old_bytes));
  struct stat before {};
  ASSERT_EQ(stat(host_.c_str(), &before), 0);
  // A descriptor opened on the old file.
  FILE* held = fopen(host_.c_str(), "rb");
  ASSERT_NE(held, nullptr);

  d.set_rgbw_data(std::string(96, 'D'));
  ASSERT_EQ(DdicReader::WriteProtoData(Panel(64), d), 0);
  // The buffer has ten spare bytes, so a longer file would show up too. After the resize to the
  // count read, equality covers length as well as content.
  std::string seen(old_bytes.size() + 10, '\0');
  seen.resize(fread(seen.data(), 1, seen.size(), held));
  fclose(held);
  EXPECT_EQ(seen, old_bytes);
  struct stat after {};
  ASSERT_EQ(stat(host_.c_str(), &after), 0);
  // The new file was created while the old one still existed, so the two cannot share an inode
  // number. An in-place rewrite would keep it.
  EXPECT_NE(before.st_ino, after.st_ino);

  // Root ignores directory permission bits, so the write below would succeed and the check would
  // be meaningless.
  if (geteuid() != 0) {
    // A directory where no new file can be made: -5, the old file intact.
    const std::string dir = host_.substr(0, host_.rfind('/'));
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    test::LogCapture log;
    d.set_rgbw_data(std::string(96, 'E'));
    EXPECT_EQ(DdicReader::WriteProtoData(Panel(64), d), -5);
    EXPECT_TRUE(
        log.Contains(INFO, std::string("Error getting output ddic data proto file ") + kFile0));
    // Removing files from a directory needs write permission on it, so the mode is restored before
    // the test ends.
    chmod(dir.c_str(), 0755);
    ddic_data::proto::Data back;
    ASSERT_EQ(DdicReader::ReadProtoData(Panel(64), back), 0);
    EXPECT_EQ(back.rgbw_data(), std::string(96, 'D'));
  }
}

TEST_F(DdicDataFileTest, WriteWithoutDirectory) {
  // The rmdir works only on an empty directory, so no file exists yet. The writer does not create
  // missing directories and reports -5.
  ASSERT_EQ(rmdir(host_.substr(0, host_.rfind('/')).c_str()), 0);
  test::LogCapture log;
  ddic_data::proto::Data d;
  EXPECT_EQ(DdicReader::WriteProtoData(Panel(64), d), -5);
  EXPECT_TRUE(
      log.Contains(INFO, std::string("Error getting output ddic data proto file ") + kFile0));
}

}  // namespace
}  // namespace lumetra::kest

namespace lumetra::kest {
namespace {

// The composer's early power-on question, from the name and serial it
// gives: the identity is built (extinfo read) and the file consulted.
TEST(EarlyPowerOnTest, AnswersFromNameAndSerial) {
  test::ScopedDeviceRoot root;
  const std::string host = root.Prepare(kFile0);
  test::DdicSimulator sim;
  sim.SetExtinfo(false, test::DdicSimulator::ExtinfoText(64, 0x10));
  EXPECT_TRUE(DdicReaderInterface::PanelReadRequired(PanelData("kalvor-p", "SN")));
  // Names starting with test_ map to types 1 and 2, which never ask for a read.
  EXPECT_FALSE(DdicReaderInterface::PanelReadRequired(PanelData("test_p", "SN")));
  EXPECT_FALSE(DdicReaderInterface::PanelReadRequired(PanelData("test_p_sdc", "SN")));
  ddic_data::proto::Data d;
  d.set_rgbw_data(std::string(96, 'A'));
  ASSERT_EQ(DdicReader::WriteProtoData(PanelData("kalvor-p", "SN"), d), 0);
  EXPECT_FALSE(DdicReaderInterface::PanelReadRequired(PanelData("kalvor-p", "SN")));
  // Another unit of the same panel.
  EXPECT_TRUE(DdicReaderInterface::PanelReadRequired(PanelData("kalvor-p", "SN2")));
  // The question about SN2 deleted the file, so it is not a pure query: the first unit would now
  // have to be read again.
  EXPECT_EQ(access(host.c_str(), F_OK), -1);
}

}  // namespace
}  // namespace lumetra::kest
