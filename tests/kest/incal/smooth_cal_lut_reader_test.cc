/*
 * Checks how a sectioned calibration text file is turned into maps, and which input is refused.
 * The fixture's tests write literal text to a new temporary file, run a section reader on its
 * path, and compare the return value, the filled container and often the captured log. Section
 * readers return 0 on success and -22 on failure; the container's old content is replaced, and
 * entries read before a bad line stay in it. The last two tests skip the file and call the number
 * parsers and stream helpers directly, where 1 means that something was read and 0 that nothing
 * was.
 */
#include "kest/incal/smooth_cal_lut_reader.h"

#include <android-base/file.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace lumetra::kest::smoothcal {
namespace {

using android::base::ERROR;
using android::base::INFO;
using Key = LutReader::LutKey;
using Entry = LutReader::PredictionLutEntry;

// Gives each test its own temporary directory, so files written by one test can't be picked up by
// another.
class LutReaderTest : public ::testing::Test {
 protected:
  // Writes `text` as the LUT file and returns its path.
  std::string File(const std::string& text) {
    // The counter gives each call a new name (lut0.txt, lut1.txt and so on), so a test that calls
    // File() repeatedly never reads text left by an earlier call.
    const std::string path = dir_.File("lut" + std::to_string(files_++) + ".txt");
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(android::base::WriteStringToFile(text, path));
    return path;
  }

  test::TempDir dir_;
  int files_ = 0;
};

TEST_F(LutReaderTest, AbsentSectionsReadAsEmptyWithoutALogLine) {
  const std::string path = File("<MetaData>\nversion: 1\n");
  // Every container starts with one entry, so the empty() checks below prove that the readers
  // clear their output even when the section is absent.
  LutReader::VoltageLut voltage = {{1, 1.0f}};
  LutReader::PredictionLut prediction = {{Key{1, 1}, {}}};
  LutReader::RegammaLut regamma = {{Key{1, 1}, {}}};
  LutReader::AdditionalCompDbvMap dbv_map = {{1, {2}}};
  LutReader::AdditionalLut additional = {{1, {}}};
  test::LogCapture log;
  EXPECT_EQ(LutReader::ReadVoltageLut(path, voltage), 0);
  EXPECT_EQ(LutReader::ReadPredictionLut(path, prediction), 0);
  EXPECT_EQ(LutReader::ReadRegammaLut(path, regamma), 0);
  EXPECT_EQ(LutReader::ReadAdditionalCompDbvMap(path, dbv_map), 0);
  EXPECT_EQ(LutReader::ReadAdditionalLut(path, additional), 0);
  EXPECT_TRUE(voltage.empty() && prediction.empty() && regamma.empty() && dbv_map.empty() &&
              additional.empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(LutReaderTest, MissingAndUnreadableFiles) {
  LutReader::MetaData meta;
  LutReader::AdditionalLut additional;
  test::LogCapture log;
  const std::string none = dir_.File("none.txt");
  EXPECT_EQ(LutReader::ReadMetaData(none, meta), -22);
  EXPECT_EQ(LutReader::ReadAdditionalLut(none, additional), -22);
  // The two-element vector demands exactly one error from each of the two calls, with the same
  // text.
  EXPECT_EQ(log.Messages(ERROR), std::vector<std::string>(2, "file not found: " + none));

  // A directory exists but cannot be read as a file.
  log.Clear();
  // The same unreadable input has two outcomes: it is an error for the metadata, but an empty
  // success with an INFO line for the additional LUT.
  EXPECT_EQ(LutReader::ReadMetaData(dir_.path(), meta), -22);
  EXPECT_TRUE(log.Contains(ERROR, "ReadMetaData: Section not found"));
  EXPECT_EQ(LutReader::ReadAdditionalLut(dir_.path(), additional), 0);
  EXPECT_TRUE(log.Contains(INFO, "ReadAdditionalLut: Section not found. Return empty data."));
}

TEST_F(LutReaderTest, MetaData) {
  LutReader::MetaData meta;
  // Text before the header and other sections are skipped; the last section
  // may end in blank lines only.
  ASSERT_EQ(LutReader::ReadMetaData(File("junk\n< MetaData >\nx: 1\n<VoltageLut>\n1,1\n"
                                         "  <MetaData>  \n\nversion : 1.0\nempty:\n"
                                         "version: 2.0\n\n\n"),
                                    meta),
            0);
  // "x" is missing because "< MetaData >", with spaces inside the brackets, does not match, while
  // spaces around the real header do no harm. The repeated "version" keeps its first value, 1.0,
  // and a key with nothing after the colon gets an empty string.
  EXPECT_EQ(meta, (LutReader::MetaData{{"version", "1.0"}, {"empty", ""}}));

  // The next header ends the section, so "b" is not read. The entries of the previous read must be
  // gone as well.
  ASSERT_EQ(LutReader::ReadMetaData(File("<MetaData>\na: 1\n<Other>\nb: 2\n"), meta), 0);
  EXPECT_EQ(meta, (LutReader::MetaData{{"a", "1"}}));

  test::LogCapture log;
  // A value with a colon of its own makes the line fail. Reading stops there: "a" stays and "b" is
  // never reached.
  EXPECT_EQ(LutReader::ReadMetaData(File("<MetaData>\na: 1\nurl: http://x\nb: 2\n"), meta), -22);
  EXPECT_TRUE(log.Contains(ERROR, "ReadMetaDataEntry: failed to parse line \"url: http://x\""));
  EXPECT_EQ(meta, (LutReader::MetaData{{"a", "1"}}));
  EXPECT_EQ(LutReader::ReadMetaData(File("<MetaData>\nno separator\n"), meta), -22);
}

TEST_F(LutReaderTest, VoltageLut) {
  LutReader::VoltageLut v;
  // Codes are hexadecimal without a prefix: 1A is 1*16 + 10 = 26 and ff is 255. "1a" is therefore
  // the same code as "1A", and its 9 is dropped in favour of 0.85.
  ASSERT_EQ(LutReader::ReadVoltageLut(File("<VoltageLut>\n\n1A, 0.85\n 0 ,1.5\n1a,9\nff,nan\n"
                                           "\n2, 3\n"),
                                      v),
            0);
  // A blank line ends the section (the one right after the header is
  // skipped); a repeated code keeps its first voltage; NaN is read.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.at(26), 0.85f);
  EXPECT_EQ(v.at(0), 1.5f);
  // NaN compares unequal to itself, so EXPECT_EQ could not check this entry.
  EXPECT_TRUE(std::isnan(v.at(255)));

  ASSERT_EQ(LutReader::ReadVoltageLut(File("<VoltageLut>\n1, 2\n<PredictionLut>\n"), v), 0);
  EXPECT_EQ(v.size(), 1u);

  // Covers a prefix, a sign, too few or too many fields, infinity, values too large or too small
  // for a float, trailing characters, an empty field, a non-hex digit, and nine hex digits, which
  // is 2^32 and one past the 32-bit range.
  for (const char* bad : {"0x1A, 0.85", "-1, 0.5", "1A", "1A, 0.85, 1", "1A, inf", "1A, 1e39",
                          "1A, 1e-50", "1A, 0.8x", "1A, ", "G, 1", "100000000, 1"}) {
    SCOPED_TRACE(bad);
    // A new capture for each bad line lets the check below demand exactly one error, with no
    // leftovers from the previous round.
    test::LogCapture log;
    EXPECT_EQ(LutReader::ReadVoltageLut(File("<VoltageLut>\n5, 1\n" + std::string(bad) + "\n"), v),
              -22);
    EXPECT_EQ(log.Messages(ERROR),
              std::vector<std::string>{"ReadVoltageLutEntry: failed to parse line \"" +
                                       std::string(bad) + "\""});
    EXPECT_EQ(v, (LutReader::VoltageLut{{5, 1.0f}}));  // entries before the bad line stay
  }
}

TEST_F(LutReaderTest, PredictionLutBlocks) {
  LutReader::PredictionLut p;
  // A leading zero does not mean octal, so 010 is 10, while 0x10 and 0X10 are both 16 and share
  // one key. A line in angle brackets ends the block but not the section here: "7 7" after it is
  // read as the next key.
  const std::string text =
      "<PredictionLut>\n"
      "2048 0x10\n-1 0 1\n0 1 2\n"
      "\n"
      "2048 010\n\t0.5   1.5\t-3  \n"
      "<ends the block>\n"
      "7 7\n1 2 3\n"
      "\n"
      "2048 0X10\n5 6 4\n"  // a repeated key appends
      "\n\n"
      "9 9\n1 2 3\n";  // after two blank lines: not read
  ASSERT_EQ(LutReader::ReadPredictionLut(File(text), p), 0);
  EXPECT_EQ(p, (LutReader::PredictionLut{
                   {Key{7, 7}, {{1, 2, 3}}},
                   {Key{2048, 10}, {{0.5f, 1.5f, -3}}},
                   {Key{2048, 16}, {{-1, 0, 1}, {0, 1, 2}, {5, 6, 4}}},
               }));

  // A key without entries is kept empty (the calibration rejects it).
  ASSERT_EQ(LutReader::ReadPredictionLut(File("<PredictionLut>\n1 2\n\n3 4\n5 6 7\n"), p), 0);
  // at() throws for an absent key, so this also proves that the key itself was stored.
  EXPECT_EQ(p.at(Key{1, 2}).size(), 0u);

  // Each text starts with the good key "1 2" and one good row, which must survive the failure. The
  // function named in the error tells whether a row or a key line was refused; the third field of
  // a row must be an integer, and key fields must be unsigned and below 2^32.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"1 2\n0.1 0.2 3\n0.1 0.2\n", "ReadPredictionLutEntry: failed to parse line \"0.1 0.2\""},
      {"1 2\n0.1 0.2 3\n0.1 0.2 3 4\n",
       "ReadPredictionLutEntry: failed to parse line \"0.1 0.2 3 4\""},
      {"1 2\n0.1 0.2 3\n0.1 0.2 3.5\n",
       "ReadPredictionLutEntry: failed to parse line \"0.1 0.2 3.5\""},
      {"1 2\n0.1 0.2 3\n-inf 0.2 3\n",
       "ReadPredictionLutEntry: failed to parse line \"-inf 0.2 3\""},
      {"1 2\n0.1 0.2 3\n\n-1 2\n", "ReadLutKey: failed to parse line \"-1 2\""},
      {"1 2\n0.1 0.2 3\n\n1 2 3\n", "ReadLutKey: failed to parse line \"1 2 3\""},
      {"1 2\n0.1 0.2 3\n\n1 4294967296\n", "ReadLutKey: failed to parse line \"1 4294967296\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    test::LogCapture log;
    EXPECT_EQ(LutReader::ReadPredictionLut(File("<PredictionLut>\n" + c.text), p), -22);
    EXPECT_EQ(log.Messages(ERROR), std::vector<std::string>{c.error});
    EXPECT_EQ(p.at(Key{1, 2}), (std::vector<Entry>{{0.1f, 0.2f, 3}}));
  }
  // NaN bounds are read as they are.
  ASSERT_EQ(LutReader::ReadPredictionLut(File("<PredictionLut>\n1 2\nnan 1 0\n"), p), 0);
  EXPECT_TRUE(std::isnan(p.at(Key{1, 2})[0].lower));
}

TEST_F(LutReaderTest, RegammaLutBlocks) {
  LutReader::RegammaLut r;
  ASSERT_EQ(LutReader::ReadRegammaLut(File("<RegammaLut>\n5 255\n-3 4 -5 6\n0x1 1 1 1\n"
                                           "-3 9 9 9\n\n5 255\n2 -0x10 0 +7\n"),
                                      r),
            0);
  using Rows = std::map<int32_t, LutReader::Offsets>;
  // The two "5 255" blocks merge into one key. Within it the first row for -3 wins, so "9 9 9" is
  // dropped, and -0x10 is read as -16.
  EXPECT_EQ(r, (LutReader::RegammaLut{
                   {Key{5, 255}, Rows{{-3, {4, -5, 6}}, {1, {1, 1, 1}}, {2, {-16, 0, 7}}}}}));

  // A row needs exactly four integers. 2147483648 is one above INT32_MAX, and 4.0 is refused
  // although its value is whole.
  for (const char* bad : {"1 2 3", "1 2 3 4 5", "1 2 3 x", "2147483648 0 0 0", "1 2 3 4.0"}) {
    SCOPED_TRACE(bad);
    test::LogCapture log;
    EXPECT_EQ(LutReader::ReadRegammaLut(File("<RegammaLut>\n1 1\n" + std::string(bad) + "\n"), r),
              -22);
    EXPECT_TRUE(log.Contains(
        ERROR, "ReadRegammaLutEntry: failed to parse line \"" + std::string(bad) + "\""));
  }
}

TEST_F(LutReaderTest, AdditionalSections) {
  LutReader::AdditionalCompDbvMap m;
  LutReader::AdditionalLut a;
  // The map's section comes second in the file but is read first, so the readers do not depend on
  // the order of sections.
  const std::string path = File(
      "<AdditionalLut>\n100 5 1 2 3\n\n100 5 4 5 6\n100 9 -1 -2 -3\n<AdditionalCompDbvMap>\n"
      "100 200\n\n100 300 0x10\n7 7\n<End>\n8 8\n");
  ASSERT_EQ(LutReader::ReadAdditionalCompDbvMap(path, m), 0);
  // The first number of a row is the key and the rest are appended, so the two rows for 100 give
  // 200, 300 and 16. "<End>" closes the section, which leaves "8 8" out.
  EXPECT_EQ(m, (LutReader::AdditionalCompDbvMap{{7, {7}}, {100, {200, 300, 16}}}));
  ASSERT_EQ(LutReader::ReadAdditionalLut(path, a), 0);
  using Grays = std::map<uint32_t, LutReader::Offsets>;
  // Here the last row wins, unlike in the regamma LUT: "100 5" ends up with 4, 5, 6. The blank
  // line between rows does not end the section.
  EXPECT_EQ(a, (LutReader::AdditionalLut{{100, Grays{{5, {4, 5, 6}}, {9, {-1, -2, -3}}}}}));

  test::LogCapture log;
  EXPECT_EQ(LutReader::ReadAdditionalCompDbvMap(File("<AdditionalCompDbvMap>\n1 2\n100\n"), m),
            -22);
  EXPECT_TRUE(log.Contains(
      ERROR, "ReadAdditionalCompDbvMap: There should be least 2 integers for each row!"));
  EXPECT_EQ(m, (LutReader::AdditionalCompDbvMap{{1, {2}}}));
  EXPECT_EQ(LutReader::ReadAdditionalLut(File("<AdditionalLut>\n1 2 3 4\n"), a), -22);
  EXPECT_TRUE(log.Contains(
      ERROR, "ReadAdditionalLut: There should 5 integers for each row but 4 integers found!"));
  // Five fields are present, so the count is right; the error comes from converting the row
  // instead.
  EXPECT_EQ(LutReader::ReadAdditionalLut(File("<AdditionalLut>\n1 2 3 4 five\n"), a), -22);
  EXPECT_TRUE(log.Contains(ERROR, "ReadNextRow: failed to parse line \"1 2 3 4 five\""));
}

TEST(LutReaderNumbersTest, FieldsMustConvertCompletely) {
  // The whole field must convert, apart from surrounding spaces. A minus sign is refused even for
  // "-0", whereas a plus sign is accepted.
  struct Unsigned {
    const char* text;
    std::optional<uint32_t> value;
  } unsigned_cases[] = {
      {"0", 0u},
      {" 42 ", 42u},
      {"010", 10u},
      {"0x10", 16u},
      {"0XfF", 255u},
      {"+7", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"0x", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"0x-1", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Unsigned& c : unsigned_cases) {
    EXPECT_EQ(LutReader::ParseUnsigned(c.text), c.value) << c.text;
  }
  // The sign stands before the 0x prefix, so "-0x10" is -16. The limits are uneven: 2147483648
  // fits only as a negative number.
  struct Signed {
    const char* text;
    std::optional<int32_t> value;
  } signed_cases[] = {
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"-0x10", -16},
      {"+0x7FFFFFFF", INT32_MAX},
      {"--1", std::nullopt},
      {"- 1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"5x", std::nullopt},
  };
  for (const Signed& c : signed_cases) {
    EXPECT_EQ(LutReader::ParseSigned(c.text), c.value) << c.text;
  }
  EXPECT_EQ(LutReader::ParseVoltageCode("1A"), 26u);
  EXPECT_EQ(LutReader::ParseVoltageCode("ffffffff"), 4294967295u);
  // Stricter than ParseUnsigned, which accepts both "0x10" and "+7".
  for (const char* bad : {"0x1A", "-1", "+1", "", "1G", "100000000"}) {
    EXPECT_EQ(LutReader::ParseVoltageCode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(LutReader::ParseFloat(" 0.85 "), 0.85f);
  EXPECT_EQ(LutReader::ParseFloat("-1e3"), -1000.0f);
  EXPECT_TRUE(std::isnan(*LutReader::ParseFloat("nan")));
  for (const char* bad : {"inf", "-infinity", "1e39", "1e-50", "", "1.5f", "0.1.2", "x"}) {
    EXPECT_EQ(LutReader::ParseFloat(bad), std::nullopt) << bad;
  }
  // Runs of separators, also at the ends, give no empty strings, so columns may be padded freely.
  EXPECT_EQ(LutReader::split("  a \t b,,c  ", " \t,"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LutReaderStreamTest, LineHelpers) {
  // The calls below share this stream and each one consumes lines, so their order matters.
  std::istringstream in("\n  \n first \n\nsecond");
  std::string line;
  EXPECT_EQ(LutReader::ReadLine(in, line), 0);  // blank
  EXPECT_EQ(LutReader::ReadUntilNonemptyLine(in, line), 1);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(LutReader::ReadLine(in, line), 0);
  EXPECT_EQ(LutReader::ReadLine(in, line), 1);  // last line without a line feed
  EXPECT_EQ(line, "second");
  // The end of the stream gives 0 just as a blank line does; the return value alone does not tell
  // them apart.
  EXPECT_EQ(LutReader::ReadLine(in, line), 0);
  EXPECT_EQ(LutReader::ReadUntilNonemptyLine(in, line), 0);

  std::istringstream rows("<Hdr>\n\n 1 -2 0x3 \n<Next>\n");
  std::vector<int32_t> row;
  EXPECT_EQ(LutReader::ForwardToSection(rows, "Hdr"), 1);
  EXPECT_EQ(LutReader::ReadNextRow(rows, row), 1);
  EXPECT_EQ(row, (std::vector<int32_t>{1, -2, 3}));
  // The next header ends the rows with 0 rather than a parse error.
  EXPECT_EQ(LutReader::ReadNextRow(rows, row), 0);

  std::istringstream keys("1 2\n");
  LutReader::LutKey key;
  EXPECT_EQ(LutReader::ReadLutKey(keys, key), 1);
  EXPECT_EQ(key, (LutReader::LutKey{1, 2}));
  EXPECT_EQ(LutReader::ReadLutKey(keys, key), 0);
  // The first field decides the order before the second: 1 < 2 outweighs 9 > 0.
  EXPECT_TRUE((LutReader::LutKey{1, 9}) < (LutReader::LutKey{2, 0}));
}

}  // namespace
}  // namespace lumetra::kest::smoothcal
