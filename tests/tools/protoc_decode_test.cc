// A calibration file written by the library is readable by `protoc --decode`
// with the library's own schema files, and one written by `protoc --encode`
// from the library's text form reads back the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "stages/tavo/lumetra_tavo.pb.h"
#include "support/proto_test_util.h"
#include "support/temp_dir.h"

namespace lumetra {
namespace {

constexpr char kRoot[] = "lumetra.proto.tavo.TavoLumetraCalibration";
constexpr char kSchema[] = "stages/tavo/lumetra_tavo.proto";

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Runs protoc with `mode` ("--decode" or "--encode") on the schema, feeding
// it `input` and writing its output to `output`; returns protoc's status.
int RunProtoc(const std::string& mode, const std::string& input, const std::string& output) {
  const std::string command =
      "protoc --proto_path=" + Quote(std::string(LUMETRA_SOURCE_DIR) + "/src") + " " + mode + "=" +
      kRoot + " " + kSchema + " < " + Quote(input) + " > " + Quote(output);
  return std::system(command.c_str());
}

class ProtocDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v protoc > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "protoc is not on PATH";
    }
    ASSERT_FALSE(dir_.path().empty());
  }
  test::TempDir dir_;
};

TEST_F(ProtocDecodeTest, BinaryFileDecodesToTheSameMessage) {
  const proto::tavo::TavoLumetraCalibration cal = test::MakeTavoCalibration();
  const std::string bin = dir_.File("cal0.pb");
  const std::string txt = dir_.File("cal0.txt");
  ASSERT_TRUE(WriteFile(bin, cal.SerializeAsString()));
  ASSERT_EQ(RunProtoc("--decode", bin, txt), 0);

  proto::tavo::TavoLumetraCalibration decoded;
  std::string errors;
  ASSERT_TRUE(test::FromText(ReadFile(txt), &decoded, &errors)) << errors;
  EXPECT_TRUE(test::SameMessage(cal, decoded));
}

TEST_F(ProtocDecodeTest, TextFileEncodesToTheSameMessage) {
  const proto::tavo::TavoLumetraCalibration cal = test::MakeTavoCalibration();
  const std::string txt = dir_.File("cal0.txt");
  const std::string bin = dir_.File("cal0.pb");
  ASSERT_TRUE(WriteFile(txt, test::ToText(cal)));
  ASSERT_EQ(RunProtoc("--encode", txt, bin), 0);

  proto::tavo::TavoLumetraCalibration encoded;
  ASSERT_TRUE(encoded.ParseFromString(ReadFile(bin)));
  EXPECT_TRUE(test::SameMessage(cal, encoded));
}

}  // namespace
}  // namespace lumetra
