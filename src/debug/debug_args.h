// Reading the arguments of debug commands and printing the values of their
// replies.
//
// Numbers are read strictly: the whole argument must be one decimal number
// (blanks around it are allowed) that fits the type it is read into. Text
// that is not a number, NaN, an infinity and values beyond the type are
// refused with a reply naming the argument, so that nothing a command stores
// comes from a misread argument. Limits a command applies to the values it
// accepts are the command's own business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::debug {

// The whole of `text` as a decimal integer: optional blanks, an optional '+'
// or '-', digits, optional blanks. Empty, with `*reply` set to
// "invalid <name> [<text>]: not a number\n" or "...: out of range\n" (a value
// outside [min, max]), on failure; `*reply` is untouched on success.
std::optional<int64_t> ParseIntArg(const std::string& text, std::string_view name, int64_t min,
                                   int64_t max, std::string* reply);

// ParseIntArg over the range of a signed 32-bit integer.
std::optional<int32_t> ParseInt32Arg(const std::string& text, std::string_view name,
                                     std::string* reply);

// The whole of `text` as a decimal real (fixed or exponent form, optional
// sign and blanks; no hexadecimal form), narrowed to float. Refused, with
// `*reply` set as for ParseIntArg: text that is not a number and "nan"
// ("not a number"), infinities ("not finite"), and values beyond the float
// range ("out of range"). Values too small for a float read as 0 or the
// nearest subnormal.
std::optional<float> ParseFloatArg(const std::string& text, std::string_view name,
                                   std::string* reply);

// A flag argument: true exactly for the text "1".
inline bool IsFlagOn(const std::string& arg) { return arg == "1"; }

// v in the standard stream format for floats: up to six significant digits
// ("100", "0.35", "1e+06").
std::string FloatText(float v);

}  // namespace lumetra::debug
