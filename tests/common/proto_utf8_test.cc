#include "common/proto_utf8.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>

#include "tavo/ltm/tavo_ltm_tuning_data.pb.h"

namespace lumetra::proto {
namespace {

using Tuning = ::lumetra::tavo::ltm::proto::CorvoLtmTuningData;

// The check must agree with the binary parser, which is what refuses a
// saved file: each text is put into a proto3 string field on the wire.
TEST(ProtoUtf8Test, AgreesWithTheBinaryParser) {
  const std::string cases[] = {
      "",
      "plain ascii",
      "\xc3\xa9",              // U+00E9
      "\xe2\x82\xac",          // U+20AC
      "\xf0\x9f\x98\x80",      // U+1F600
      "\xf4\x8f\xbf\xbf",      // U+10FFFF
      std::string("a\0b", 3),  // NUL is a character
      "\xf0",                  // a lead byte alone
      "\x92",                  // a continuation byte alone
      "\xc3",                  // cut short
      "\xe2\x82",              // cut short
      "\xc0\x80",              // overlong NUL
      "\xc1\xbf",              // overlong
      "\xe0\x80\xaf",          // overlong
      "\xf0\x80\x80\xaf",      // overlong
      "\xed\xa0\x80",          // a surrogate
      "\xed\x9f\xbf",          // just below the surrogates
      "\xf4\x90\x80\x80",      // above U+10FFFF
      "\xf5\x80\x80\x80",      // no such lead byte
      "\xff",
      "\xc3\xa9\xc3",  // good, then cut short
  };
  google::protobuf::LogSilencer quiet;
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string wire = "\x0a";  // field 1 (desc), length-delimited
    wire += static_cast<char>(text.size());
    wire += text;
    Tuning parsed;
    const bool parses = parsed.ParseFromString(wire);
    EXPECT_EQ(IsValidUtf8(text), parses);
  }
}

}  // namespace
}  // namespace lumetra::proto
