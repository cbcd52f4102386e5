/*
 * Checks text for well-formed UTF-8 and searches a Protocol Buffers message for a string that
 * fails the check. The search walks the set fields through reflection, descends depth first into
 * nested messages and returns at the first failure. An empty result means that nothing was found,
 * and each level of the recursion passes a non-empty name straight up.
 */
#include "common/proto_utf8.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <vector>

namespace lumetra::proto {

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
    // C0 and C1 could only start overlong forms of ASCII, and 80..BF are continuation bytes
    // without a lead; both fall through to the refusal.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // no overlong form
      if (c == 0xED) high = 0x9F;  // no surrogate
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // no overlong form
      if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its bytes are read.
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      // Only the second byte has narrowed bounds. ED A0 80 fails because A0 is above 9F, while E2
      // 82 AC passes.
      if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

std::string FindInvalidUtf8(const google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  using google::protobuf::FileDescriptor;
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set, in order of field number, which decides what counts as first.
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->type() == FieldDescriptor::TYPE_STRING &&
        field->file()->syntax() == FileDescriptor::SYNTAX_PROTO3) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (!IsValidUtf8(reflection->GetRepeatedString(message, field, i))) {
            return field->full_name();
          }
        }
      } else if (!IsValidUtf8(reflection->GetString(message, field))) {
        return field->full_name();
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map fields arrive here as repeated entry messages, so their keys and values are checked by
      // the same recursion.
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          std::string inner = FindInvalidUtf8(reflection->GetRepeatedMessage(message, field, i));
          if (!inner.empty()) return inner;
        }
      } else {
        std::string inner = FindInvalidUtf8(reflection->GetMessage(message, field));
        if (!inner.empty()) return inner;
      }
    }
  }
  return std::string();
}

}  // namespace lumetra::proto
