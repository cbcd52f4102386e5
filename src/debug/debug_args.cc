/*
 * Turns the text arguments of debug commands into numbers, and floats back into text. Integers and
 * reals take the same path: trim the blanks, take off one sign, read the unsigned rest with
 * from_chars, insist that it was consumed to its end, then check the range and put the sign back.
 * A failure writes its reply through Refuse and returns an empty optional. No state is kept
 * between calls.
 */
#include "debug/debug_args.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace lumetra::debug {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without the blanks around it.
std::string_view Trimmed(const std::string& text) {
  std::string_view v(text);
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  return v;
}

// Takes an optional sign off `v`; true when it was '-'.
bool TakeSign(std::string_view* v) {
  if (v->empty() || (v->front() != '+' && v->front() != '-')) return false;
  const bool negative = v->front() == '-';
  v->remove_prefix(1);
  return negative;
}

void Refuse(const std::string& text, std::string_view name, std::string_view why,
            std::string* reply) {
  *reply = "invalid " + std::string(name) + " [" + text + "]: " + std::string(why) + "\n";
}

}  // namespace

std::optional<int64_t> ParseIntArg(const std::string& text, std::string_view name, int64_t min,
                                   int64_t max, std::string* reply) {
  std::string_view v = Trimmed(text);
  const bool negative = TakeSign(&v);
  // A second sign or blanks after the sign are not part of a number.
  if (v.empty() || v.front() < '0' || v.front() > '9') {
    Refuse(text, name, "not a number", reply);
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  // The end check refuses "12abc" and "1.5". from_chars moves `end` past all the digits even when
  // the value overflows, so twenty nines followed by "x" are not a number rather than out of
  // range.
  if (error == std::errc::invalid_argument || end != v.data() + v.size()) {
    Refuse(text, name, "not a number", reply);
    return std::nullopt;
  }
  // A minus sign admits one more magnitude: "-9223372036854775808" passes, the same digits without
  // the sign are out of range.
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (error == std::errc::result_out_of_range ||
      magnitude > (negative ? kMinMagnitude : kMinMagnitude - 1)) {
    Refuse(text, name, "out of range", reply);
    return std::nullopt;
  }
  // Unsigned negation wraps, so a magnitude of 2^63 becomes the smallest int64_t; negating it as a
  // signed value would overflow.
  const int64_t value =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (value < min || value > max) {
    Refuse(text, name, "out of range", reply);
    return std::nullopt;
  }
  return value;
}

std::optional<int32_t> ParseInt32Arg(const std::string& text, std::string_view name,
                                     std::string* reply) {
  const std::optional<int64_t> v = ParseIntArg(text, name, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max(), reply);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<float> ParseFloatArg(const std::string& text, std::string_view name,
                                   std::string* reply) {
  std::string_view v = Trimmed(text);
  const bool negative = TakeSign(&v);
  // from_chars takes no sign of its own, so "--1" and "+-1" stay refused.
  if (v.empty() || v.front() == '+' || v.front() == '-') {
    Refuse(text, name, "not a number", reply);
    return std::nullopt;
  }
  double magnitude = 0;
  const auto [end, error] =
      std::from_chars(v.data(), v.data() + v.size(), magnitude, std::chars_format::general);
  // from_chars itself accepts "nan" and "inf", so each needs its own test.
  if (error == std::errc::invalid_argument || end != v.data() + v.size() || std::isnan(magnitude)) {
    Refuse(text, name, "not a number", reply);
    return std::nullopt;
  }
  if (std::isinf(magnitude)) {
    Refuse(text, name, "not finite", reply);
    return std::nullopt;
  }
  // One error code covers both ends of the double range, so strtod tells them apart: "1e999"
  // yields HUGE_VAL, "1e-999" a value near 0. The std::string copy supplies the terminator strtod
  // needs.
  if (error == std::errc::result_out_of_range) {
    // The text is a well-formed number beyond the double range: overflow is
    // refused, underflow reads as zero.
    if (std::fabs(std::strtod(std::string(v).c_str(), nullptr)) >= 1.0) {
      Refuse(text, name, "out of range", reply);
      return std::nullopt;
    }
    magnitude = 0;
  }
  // Compared as double, before narrowing could leave the float range: "1e39" stops here.
  if (magnitude > std::numeric_limits<float>::max()) {
    Refuse(text, name, "out of range", reply);
    return std::nullopt;
  }
  const float value = static_cast<float>(magnitude);
  return negative ? -value : value;
}

std::string FloatText(float v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace lumetra::debug
