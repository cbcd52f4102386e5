/*
 * Stores, reads and deletes an RGBW overwrite in the display data file of one panel and checks
 * what happens to the rest of that file. The first number of a command vector picks read (0),
 * store (1) or delete (2), and a store carries 24 more values. Results are checked through
 * DdicReader, KestRgbwDdicReader, the captured log and stat. The fixture prepares a device root
 * for each test, which starts without a data file.
 */
#include <android-base/file.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "kest/incal/ddic_reader.h"
#include "kest/incal/kest_rgbw_ddic_reader.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace lumetra::kest {
namespace {

using android::base::ERROR;
using android::base::INFO;
using PanelData = DdicReaderInterface::PanelData;

constexpr const char* kFile = "/mnt/vendor/persist/display/ddic_data0.pb";

PanelData Panel() {
  PanelData p;
  p.name = "kalvor-a";
  p.serial = "S1";
  p.panel_type = 100;
  return p;
}

std::vector<double> Values() {
  std::vector<double> v;
  for (int i = 0; i < 24; ++i) v.push_back(100.1 + i * 10.3);
  return v;
}

std::vector<double> Store(const std::vector<double>& values) {
  std::vector<double> in = {1};
  in.insert(in.end(), values.begin(), values.end());
  return in;
}

class OverwriteTest : public ::testing::Test {
 protected:
  void SetUp() override { host_ = root_.Prepare(kFile); }
  int Run(const std::vector<double>& in) {
    out_.clear();
    return RgbwDdicReaderInterface::ProcessAiCalRgbwOverwrite(Panel(), in, out_);
  }
  std::string Bytes() const {
    std::string s;
    android::base::ReadFileToString(host_, &s);
    return s;
  }
  bool Exists() const { return access(host_.c_str(), F_OK) == 0; }

  test::ScopedDeviceRoot root_;
  std::string host_;
  std::vector<double> out_;
};

TEST_F(OverwriteTest, StoreReadDeleteKeepsTheRest) {
  ddic_data::proto::Data d;
  // The record has text and a gamma line before the store, so a store that rebuilt the record from
  // the overwrite alone would be noticed below.
  d.set_rgbw_data(std::string(96, 'A'));
  (*d.mutable_smooth_data())[2] = "gamma";
  ASSERT_EQ(DdicReader::WriteProtoData(Panel(), d), 0);

  {
    test::LogCapture log;
    EXPECT_EQ(Run(Store(Values())), 0);
    EXPECT_TRUE(log.Contains(
        INFO, std::string("Successfully wrote AICAL RGBW overwrite data to ") + kFile));
  }
  EXPECT_TRUE(RgbwDdicReaderInterface::HasAiCalRgbwOverwrite(Panel()));
  EXPECT_EQ(Run({0}), 0);
  ASSERT_EQ(out_.size(), 24u);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(out_[i], static_cast<float>(Values()[i])) << i;
  KestRgbwDdicReader::RgbwLut nbm, hbm;
  ASSERT_EQ(KestRgbwDdicReader::ReadAiCalRgbwOverwrite(Panel(), nbm, hbm), 0);
  // The 24 values are two groups of twelve, nbm first, with three values per channel and white in
  // front. Index 7 is thus the second green value of nbm, and index 12 the first white value of
  // hbm.
  EXPECT_EQ(nbm.g[1], static_cast<float>(Values()[7]));
  EXPECT_EQ(hbm.w[0], static_cast<float>(Values()[12]));
  // The stored record kept its text, gamma lines and metadata.
  ddic_data::proto::Data back;
  ASSERT_EQ(DdicReader::ReadProtoData(Panel(), back), 0);
  EXPECT_EQ(back.rgbw_data(), std::string(96, 'A'));
  EXPECT_EQ(back.smooth_data().at(2), "gamma");

  {
    test::LogCapture log;
    EXPECT_EQ(Run({2}), 0);
    EXPECT_TRUE(log.Contains(
        INFO, std::string("Successfully deleted AICAL RGBW overwrite data from ") + kFile));
  }
  EXPECT_FALSE(RgbwDdicReaderInterface::HasAiCalRgbwOverwrite(Panel()));
  ASSERT_EQ(DdicReader::ReadProtoData(Panel(), back), 0);
  // back still holds the overwrite from the previous read, so this also needs ReadProtoData to
  // replace the message and not merge into it.
  EXPECT_FALSE(back.has_aical_rgbw_overwrite());
  EXPECT_EQ(back.rgbw_data(), std::string(96, 'A'));
  EXPECT_EQ(back.smooth_data().at(2), "gamma");
  // Nothing to read: 0 and nothing appended.
  EXPECT_EQ(Run({0}), 0);
  EXPECT_TRUE(out_.empty());
}

TEST_F(OverwriteTest, Commands) {
  // A refused command leaves no file, so the next case starts just as empty. NaN and 1e300 do not
  // fit an integer command, -1 and 3 name none, and a store needs exactly 25 numbers: the command
  // and 24 values.
  struct Case {
    std::vector<double> in;
    int status;
    bool stored;
  } cases[] = {
      {{}, -22, false},
      {{-1}, -22, false},
      {{3}, -22, false},
      {{std::nan("")}, -22, false},
      {{1e300}, -22, false},
      {Store(std::vector<double>(25, 1.0)), -22, false},  // 26 values
      {Store(std::vector<double>(23, 1.0)), -22, false},
      {{1}, -22, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.in), c.status);
    EXPECT_EQ(Exists(), c.stored);
  }
  // 1.9 truncates to 1.
  std::vector<double> in = Store(Values());
  in[0] = 1.9;
  EXPECT_EQ(Run(in), 0);
  EXPECT_TRUE(Exists());
  // 0.5 truncates to 0. The values behind it are ignored, and the output comes from the store just
  // made.
  in[0] = 0.5;  // read
  EXPECT_EQ(Run(in), 0);
  EXPECT_EQ(out_.size(), 24u);
}

TEST_F(OverwriteTest, ValuesThatAreNotFiniteAreRefused) {
  // 1e39 is finite as a double but above the float maximum of about 3.4e38, and the values are
  // kept as floats. One bad entry refuses the whole store before a file is made.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e39}) {
    std::vector<double> v = Values();
    v[5] = bad;
    test::LogCapture log;
    EXPECT_EQ(KestRgbwDdicReader::InjectAiCalRgbwOverwrite(Panel(), v), -22);
    EXPECT_TRUE(log.ContainsSubstr(ERROR, "Invalid value for AICAL RGBW overwrite: "));
    EXPECT_FALSE(Exists());
  }
  test::LogCapture log;
  EXPECT_EQ(KestRgbwDdicReader::InjectAiCalRgbwOverwrite(Panel(), std::vector<double>(3, 1.0)),
            -22);
  EXPECT_TRUE(log.Contains(ERROR, "Invalid vector size for AICAL RGBW overwrite: 3"));
}

TEST_F(OverwriteTest, DeleteWithoutFileOrOverwrite) {
  EXPECT_EQ(Run({2}), -22);
  ddic_data::proto::Data d;
  d.set_rgbw_data(std::string(96, 'A'));
  ASSERT_EQ(DdicReader::WriteProtoData(Panel(), d), 0);
  // Inode and bytes are both compared: replacing the file by a new one changes the inode, a
  // rewrite in place can change the bytes. With no overwrite to delete the status is still 0,
  // unlike the -22 for an absent file.
  struct stat before {};
  ASSERT_EQ(stat(host_.c_str(), &before), 0);
  const std::string bytes = Bytes();
  EXPECT_EQ(Run({2}), 0);
  struct stat after {};
  ASSERT_EQ(stat(host_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // untouched
  EXPECT_EQ(Bytes(), bytes);
  // An unparsable file is not rewritten by a delete.
  ASSERT_TRUE(android::base::WriteStringToFile("\x12\x10x", host_));
  EXPECT_EQ(Run({2}), -22);
  EXPECT_EQ(Bytes(), "\x12\x10x");
}

// A store on a panel without a file makes a file with the panel's name and
// serial: the next validating read keeps it, and the overwrite stays.
TEST_F(OverwriteTest, StoreWithoutFileAndIntoAnUnparsableFile) {
  EXPECT_EQ(KestRgbwDdicReader::InjectAiCalRgbwOverwrite(Panel(), Values()), 0);
  EXPECT_TRUE(KestRgbwDdicReader::HasAiCalRgbwOverwrite(Panel()));
  ddic_data::proto::Data d;
  EXPECT_EQ(DdicReader::ReadProtoData(Panel(), d), 0);
  EXPECT_EQ(d.metadata().panel(), Panel().name);
  EXPECT_EQ(d.metadata().panel_serial(), Panel().serial);
  EXPECT_TRUE(DdicReaderInterface::PanelReadRequired(Panel()));  // for the gamma lines
  EXPECT_TRUE(Exists());
  // A panel without gamma lines to read needs no read: the overwrite takes
  // the place of the RGBW text.
  PanelData no_gamma = Panel();
  no_gamma.panel_type = 64;
  EXPECT_FALSE(DdicReaderInterface::PanelReadRequired(no_gamma));
  EXPECT_TRUE(KestRgbwDdicReader::HasAiCalRgbwOverwrite(Panel()));

  ASSERT_TRUE(android::base::WriteStringToFile("\x12\x10x", host_));
  struct stat before {};
  ASSERT_EQ(stat(host_.c_str(), &before), 0);
  test::LogCapture log;
  // Unlike a delete, a store does not stop at an unparsable file: it logs the error, starts a new
  // record and returns 0.
  EXPECT_EQ(KestRgbwDdicReader::InjectAiCalRgbwOverwrite(Panel(), Values()), 0);
  EXPECT_TRUE(
      log.Contains(ERROR, std::string("Failed to parse existing DDIC data file: ") + kFile));
  EXPECT_TRUE(KestRgbwDdicReader::HasAiCalRgbwOverwrite(Panel()));
  // Replaced by a new file, not rewritten in place.
  struct stat after {};
  ASSERT_EQ(stat(host_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
}

// An overwrite applies to the panel (name and serial) it was stored for; a
// store for a new panel drops the old panel's record.
TEST_F(OverwriteTest, AnOverwriteIsForItsPanelOnly) {
  PanelData other = Panel();
  other.serial = "S2";
  ddic_data::proto::Data d;
  d.set_rgbw_data(std::string(96, 'A'));
  ASSERT_EQ(DdicReader::WriteProtoData(Panel(), d), 0);
  ASSERT_EQ(KestRgbwDdicReader::InjectAiCalRgbwOverwrite(Panel(), Values()), 0);
  EXPECT_FALSE(KestRgbwDdicReader::HasAiCalRgbwOverwrite(other));
  KestRgbwDdicReader::RgbwLut nbm, hbm;
  // For another serial the direct read fails with -22, while the read command below reports status
  // 0 and no values.
  EXPECT_EQ(KestRgbwDdicReader::ReadAiCalRgbwOverwrite(other, nbm, hbm), -22);
  out_.clear();
  EXPECT_EQ(RgbwDdicReaderInterface::ProcessAiCalRgbwOverwrite(other, {0}, out_), 0);
  EXPECT_TRUE(out_.empty());

  std::vector<double> values = Values();
  values[0] = 7;
  ASSERT_EQ(KestRgbwDdicReader::InjectAiCalRgbwOverwrite(other, values), 0);
  EXPECT_FALSE(KestRgbwDdicReader::HasAiCalRgbwOverwrite(Panel()));
  ASSERT_EQ(DdicReader::ReadProtoData(other, d), 0);
  EXPECT_TRUE(d.rgbw_data().empty());  // the old panel's text is gone
  EXPECT_EQ(d.aical_rgbw_overwrite().rgbw_nbm().w().x(), 7.0f);
}

TEST_F(OverwriteTest, StoreWithoutDirectory) {
  // rmdir takes only an empty directory, so this comes before any store. The file then cannot be
  // opened, which gives -5 and not the -22 of refused input.
  ASSERT_EQ(rmdir(host_.substr(0, host_.rfind('/')).c_str()), 0);
  test::LogCapture log;
  EXPECT_EQ(KestRgbwDdicReader::InjectAiCalRgbwOverwrite(Panel(), Values()), -5);
  EXPECT_TRUE(log.Contains(ERROR, std::string("Error opening DDIC data file for write: ") + kFile));
}

}  // namespace
}  // namespace lumetra::kest
