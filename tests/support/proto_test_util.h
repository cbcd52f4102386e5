// Helpers for the schema tests: wire bytes as hex, text and binary round
// trips, a filler that sets every field of a message, the enumeration table
// check and a well-filled calibration file.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stages/tavo/lumetra_tavo.pb.h"

namespace lumetra::test {

// Bytes as lowercase hex pairs separated by single spaces ("0a 00").
std::string Hex(std::string_view bytes);
// The reverse of Hex; whitespace between pairs is ignored.
std::string Unhex(std::string_view hex);

// Text form as written by the runtime's default printer.
std::string ToText(const google::protobuf::Message& message);
// Parses the text form with the default parser; on failure the parser's
// messages go to `errors` (when given).
bool FromText(const std::string& text, google::protobuf::Message* message,
              std::string* errors = nullptr);

// Whether two messages are equal, field presence included.
::testing::AssertionResult SameMessage(const google::protobuf::Message& expected,
                                       const google::protobuf::Message& actual);

// Serialises `message` in the binary and in the text form, parses each back
// into a fresh message of the same type and compares with the original.
::testing::AssertionResult RoundTrips(const google::protobuf::Message& message);

// Checks that `message` serialises to exactly `hex`, and that parsing those
// bytes gives a message equal to it.
::testing::AssertionResult HasWireBytes(const google::protobuf::Message& message,
                                        std::string_view hex);

// Sets every field of `message` to a value that is not the field's default:
// two elements in every list and map (distinct keys), non-zero scalars,
// the highest named value of enumerations, sub-messages filled recursively.
// `seed` varies the values.
void FillEveryField(google::protobuf::Message* message, int seed = 1);

// FillEveryField and RoundTrips for every message type declared in `file`.
::testing::AssertionResult EveryMessageRoundTrips(const google::protobuf::FileDescriptor* file);

// One row of a table of expected wire bytes.
struct GoldenCase {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  const char* hex;
};

// A message of type M filled by `fill`, for GoldenCase::build.
template <typename M>
std::unique_ptr<google::protobuf::Message> Make(const std::function<void(M&)>& fill) {
  auto message = std::make_unique<M>();
  fill(*message);
  return message;
}

// HasWireBytes for every row of `cases`.
void ExpectGoldenCases(const std::vector<GoldenCase>& cases);

using EnumValues = std::vector<std::pair<std::string, int>>;
// Checks that the enumeration has exactly the given values, in this order.
::testing::AssertionResult HasEnumValues(const google::protobuf::EnumDescriptor* descriptor,
                                         const EnumValues& expected);

// A calibration file with tables in every section, keyed the way calibration
// files key them.
lumetra::proto::tavo::TavoLumetraCalibration MakeTavoCalibration();

}  // namespace lumetra::test
