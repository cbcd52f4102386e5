// UTF-8 checks of Protocol Buffers messages. The binary parser refuses a
// proto3 string field whose bytes are no valid UTF-8 while the text parser
// takes it, so a message read from a text file can hold a string that its
// own binary form will not read back. Text loaders check their message with
// FindInvalidUtf8 so that whatever they accept can be saved in either form.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace lumetra::proto {

// True when `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The full name of the first string field, in `message` or in any message
// within it (map keys and values included), that the binary parser checks
// (a string field of a proto3 file) and that holds no valid UTF-8; empty
// when there is none.
std::string FindInvalidUtf8(const google::protobuf::Message& message);

}  // namespace lumetra::proto
