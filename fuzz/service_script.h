// The input form of the service transaction target, shared with its seed
// generator: a sequence of calls, each
//
//   op      one byte: below 0xf8 an index into ServiceOps() (modulo its
//           size); 0xf8 and above: the next four bytes (little endian) are
//           the code itself, served or not
//   header  one byte: the low five bits count the explicit values, the high
//           three pick a fill appended after them (ServiceFill)
//   values  the explicit values (ValueReader's encoding)
//   patches one byte: its low three bits count patches, each a 16-bit index
//           (little endian) into the request (modulo its size) and a value
//           that replaces the one there
//
// The fills let small inputs reach the large table forms: the previous
// call's reply (for instance a table read back and stored again) or ramps of
// the sizes of the service's table views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"

namespace lumetra::fuzz {

// Every operation code the service serves, and a few it does not.
inline const std::vector<uint32_t>& ServiceOps() {
  static const auto* ops = new std::vector<uint32_t>{
      0,     1,     2,     3,     4,     5,   6,   7,   8,   9,   10,   11,    231,   101,   102,
      103,   104,   105,   106,   151,   152, 153, 154, 155, 156, 201,  202,   203,   204,   205,
      206,   220,   221,   230,   251,   252, 253, 254, 255, 256, 451,  452,   453,   454,   455,
      456,   501,   502,   503,   504,   505, 506, 551, 552, 553, 555,  556,   558,   559,   601,
      602,   603,   605,   608,   609,   610, 652, 653, 656, 682, 683,  686,   688,   689,   701,
      702,   703,   704,   706,   752,   753, 756, 802, 803, 806, 832,  833,   836,   852,   853,
      856,   902,   903,   906,   913,   932, 933, 936, 938, 939, 943,  10001, 10002, 10003, 10011,
      10012, 10099, 20000, 20001, 20002, 12,  107, 554, 604, 705, 10000};
  return *ops;
}

enum class ServiceFill : uint8_t {
  kNone = 0,
  kPreviousReply = 1,      // the previous call's reply
  kPreviousReplyTail = 2,  // the same without its first value (a locked [1, form])
  kTransferRamps = 3,      // x and y of a 129-point LUT: 2 x 129 values
  kOetfRamps = 4,          // 2 x 65
  kRegammaRamps = 5,       // 6 x 257
  kCgcRamps = 6,           // 3 x 4913
  kDtmRamps = 7,           // 2 x 33
};

struct ServiceCall {
  ServiceCall() = default;
  ServiceCall(uint32_t code, std::vector<double> request, ServiceFill with = ServiceFill::kNone)
      : op(code), values(std::move(request)), fill(with) {}

  uint32_t op = 0;
  std::vector<double> values;
  ServiceFill fill = ServiceFill::kNone;
  std::vector<std::pair<uint16_t, double>> patches;
};

// At most this many calls of an input run.
inline constexpr size_t kMaxServiceCalls = 24;

inline std::vector<ServiceCall> ReadServiceScript(const uint8_t* data, size_t size) {
  ValueReader reader(data, size);
  std::vector<ServiceCall> calls;
  const std::vector<uint32_t>& ops = ServiceOps();
  while (!reader.Empty() && calls.size() < kMaxServiceCalls) {
    ServiceCall call;
    const uint8_t selector = reader.Byte();
    if (selector < 0xf8) {
      call.op = ops[selector % ops.size()];
    } else {
      for (int i = 0; i < 4; ++i) call.op |= static_cast<uint32_t>(reader.Byte()) << (8 * i);
    }
    const uint8_t header = reader.Byte();
    for (int i = 0; i < (header & 0x1f) && !reader.Empty(); ++i) {
      call.values.push_back(reader.Value());
    }
    call.fill = static_cast<ServiceFill>(header >> 5);
    const uint8_t patches = reader.Byte() & 0x07;
    for (int i = 0; i < patches && !reader.Empty(); ++i) {
      const uint16_t at = static_cast<uint16_t>(reader.Byte() | (reader.Byte() << 8));
      call.patches.emplace_back(at, reader.Value());
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// The request of `call` after a call that replied `previous`.
inline std::vector<double> BuildServiceRequest(const ServiceCall& call,
                                               const std::vector<double>& previous) {
  std::vector<double> request = call.values;
  auto ramps = [&](size_t count, size_t points) {
    for (size_t c = 0; c < count; ++c) {
      for (size_t i = 0; i < points; ++i) {
        request.push_back(static_cast<double>(i) / static_cast<double>(points - 1));
      }
    }
  };
  switch (call.fill) {
    case ServiceFill::kNone:
      break;
    case ServiceFill::kPreviousReply:
      request.insert(request.end(), previous.begin(), previous.end());
      break;
    case ServiceFill::kPreviousReplyTail:
      if (!previous.empty()) request.insert(request.end(), previous.begin() + 1, previous.end());
      break;
    case ServiceFill::kTransferRamps:
      ramps(2, 129);
      break;
    case ServiceFill::kOetfRamps:
      ramps(2, 65);
      break;
    case ServiceFill::kRegammaRamps:
      ramps(6, 257);
      break;
    case ServiceFill::kCgcRamps:
      ramps(3, 4913);
      break;
    case ServiceFill::kDtmRamps:
      ramps(2, 33);
      break;
  }
  if (!request.empty()) {
    for (const auto& [at, value] : call.patches) request[at % request.size()] = value;
  }
  return request;
}

// The encoding ReadServiceScript reads (for the seeds).
inline void AppendServiceCall(std::string& out, const ServiceCall& call) {
  const std::vector<uint32_t>& ops = ServiceOps();
  size_t index = 0;
  while (index < ops.size() && ops[index] != call.op) ++index;
  if (index < ops.size()) {
    out += static_cast<char>(index);
  } else {
    out += static_cast<char>(0xf8);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((call.op >> (8 * i)) & 0xff);
  }
  const size_t explicit_values = call.values.size() < 31 ? call.values.size() : 31;
  out += static_cast<char>(explicit_values | (static_cast<size_t>(call.fill) << 5));
  for (size_t i = 0; i < explicit_values; ++i) AppendValue(out, call.values[i]);
  const size_t patches = call.patches.size() < 7 ? call.patches.size() : 7;
  out += static_cast<char>(patches);
  for (size_t i = 0; i < patches; ++i) {
    out += static_cast<char>(call.patches[i].first & 0xff);
    out += static_cast<char>(call.patches[i].first >> 8);
    AppendValue(out, call.patches[i].second);
  }
}

}  // namespace lumetra::fuzz
