/*
 * Checks how MarlCgc packs a 17x17x17 colour cube into 16-bit halves of 32-bit words and reads it
 * back, against three outside forms: interleaved normalised floats, a proto with one vector per
 * channel, and a flat service list of doubles. The conversion tests build a LUT, convert it into a
 * configuration, then read halves back with Half or compare whole configurations. Refusal tests
 * fill the configuration with noise or a known image, keep a copy, and expect that copy to be
 * unchanged after the error. Parallel packing is compared with a serial result for the same input.
 */
#include "stages/marl/marl_cgc.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/lumetra.pb.h"
#include "common/lumetra_3dlut_threadpool.h"
#include "support/log_capture.h"

namespace lumetra::marl {
namespace {

using android::base::ERROR;
using colormath::Lut3dThreadPool;
using Lut = MarlCgc::Lut;

// 17 * 17 * 17 nodes. The count is odd, so each channel needs 2457 words and the last one is only
// half used.
constexpr size_t kNodes = 4913;

// make_unique value-initialises config_, so words start at zero; the check of the spare half in
// LinearCodesPerIndex relies on that.
class MarlCgcTest : public ::testing::Test {
 protected:
  MarlCgc cgc_{MarlCgc::kPipelineBitDepth, MarlCgc::kPipelineMaxValue};
  std::unique_ptr<CgcConfigType> config_ = std::make_unique<CgcConfigType>();
};

// Reads the code of node n: even nodes sit in the low half of word n / 2, odd nodes in the high
// half. Node 289, for example, is word 144 shifted right by 16.
uint16_t Half(const std::array<uint32_t, CgcConfigType::kWords>& words, size_t n) {
  return static_cast<uint16_t>(words[n / 2] >> (n % 2 * 16));
}

// Noise from a fixed seed makes an unwanted write visible, including one to the spare half of the
// last word, and keeps failures repeatable.
void FillPattern(CgcConfigType& config, uint32_t seed) {
  std::mt19937 rng(seed);
  for (auto* words : {&config.r_values, &config.g_values, &config.b_values}) {
    for (uint32_t& w : *words) w = rng();
  }
}

TEST_F(MarlCgcTest, LinearCodesPerIndex) {
  EXPECT_EQ(cgc_.MaxValue(), 16383);
  ASSERT_EQ(cgc_.PopulateLinear(*config_), 0);
  // Expected value of round(i * 16383 / 16), where a step is 1023.9375. Index 8 gives 8191.5 and
  // rounds up to 8192; index 9 gives 9215.4375 and rounds down to 9215, hence the -1 in the upper
  // half.
  auto code = [](size_t i) -> uint16_t {
    if (i <= 8) return static_cast<uint16_t>(1024 * i);
    if (i <= 15) return static_cast<uint16_t>(1024 * i - 1);
    return 16383;
  };
  for (size_t r = 0; r < 17; ++r) {
    for (size_t g = 0; g < 17; ++g) {
      for (size_t b = 0; b < 17; ++b) {
        // Red varies slowest and blue fastest; node (1, 0, 0) is 289 and node (0, 1, 0) is 17.
        const size_t n = r * 289 + g * 17 + b;
        ASSERT_EQ(Half(config_->r_values, n), code(r));
        ASSERT_EQ(Half(config_->g_values, n), code(g));
        ASSERT_EQ(Half(config_->b_values, n), code(b));
      }
    }
  }
  // The high half of the last word belongs to no node.
  EXPECT_EQ(config_->r_values[2456] >> 16, 0u);
  EXPECT_EQ(config_->r_values[2456] & 0xFFFF, 16383u);

  Lut lut;
  // The interval is not part of the configuration, so filling the LUT must leave the value set by
  // the caller.
  lut.SetInterval(0.5f);
  ASSERT_EQ(cgc_.OutputToNormalizedLut3d(*config_, lut), 0);
  EXPECT_EQ(lut.Interval(), 0.5f);
  for (size_t n = 0; n < kNodes; ++n) {
    // Inverse of r * 289 + g * 17 + b.
    const size_t index[3] = {n / 289, n / 17 % 17, n % 17};
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(lut.Data()[3 * n + c], code(index[c]) / 16383.0f);
      // Rounding to a code moves a value by at most half a code, about 0.00003, which the
      // tolerance of 0.0001 covers.
      ASSERT_NEAR(lut.Data()[3 * n + c], index[c] / 16.0f, 1e-4f);
    }
  }
}

TEST_F(MarlCgcTest, NormalizedValuesToCodes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The value is scaled by 16383 and rounded before the range test. 1.00003 becomes 16383.49 and
  // still rounds to 16383, while 1.0001 becomes 16384.64 and is refused; -0.00001 becomes -0.16
  // and rounds to 0. 4.1 scales to about 67170, whose low 16 bits (1634) would pass for a code if
  // the value were narrowed before the test.
  struct Case {
    float value;
    int expected;  // -1: refused
  } cases[] = {
      {1.0f, 16383}, {0.5f, 8192},   {1.00003f, 16383}, {1.0001f, -1},    {0.0f, 0},
      {-0.0f, 0},    {-0.00001f, 0}, {-0.2f, -1},       {4.1f, -1},       {nan, -1},
      {1e30f, -1},   {-1e30f, -1},   {0.25f, 4096},     {1.0f / 3, 5461},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Lut lut;
    for (size_t i = 0; i < Lut::kValueCount; ++i) lut.Data()[i] = c.value;
    FillPattern(*config_, 1);
    const CgcConfigType before = *config_;
    test::LogCapture logs;
    if (c.expected < 0) {
      ASSERT_EQ(cgc_.PopulateFromNormalizedLut3d(*config_, lut), -22);
      // The whole LUT holds the bad value, so the error must name the first one met: component 0
      // of node 0.
      EXPECT_TRUE(logs.ContainsSubstr(ERROR, "of component 0 at node 0 out of range error: -22"));
      EXPECT_TRUE(*config_ == before);
      continue;
    }
    ASSERT_EQ(cgc_.PopulateFromNormalizedLut3d(*config_, lut), 0);
    EXPECT_EQ(logs.Count(ERROR), 0u);
    // Covers both halves of the first word, the two sides of the first red plane boundary (288 and
    // 289) and the last node, which has a word to itself.
    for (size_t n : {size_t{0}, size_t{1}, size_t{288}, size_t{289}, size_t{4912}}) {
      ASSERT_EQ(Half(config_->g_values, n), c.expected) << n;
    }
    // The spare half keeps its noise, so packing must merge into the last word rather than
    // overwrite it.
    EXPECT_EQ(config_->b_values[2456] >> 16, before.b_values[2456] >> 16);
  }
}

TEST_F(MarlCgcTest, RefusedNormalizedLutLeavesThePreviousImage) {
  // One value out of range anywhere: nothing of the new LUT is written, so
  // the image never mixes two LUTs.
  const struct {
    // Position in the interleaved LUT, 3 * node + component.
    size_t index;
    float value;
    const char* message;
  } cases[] = {
      {3 * 289 + 1, 1.0001f, "normalized cgc value 1.0001 of component 1 at node 289 out of range"},
      {3 * 4912 + 2, -0.001f,
       "normalized cgc value -0.001 of component 2 at node 4912 out of range"},
      {3 * 100, -0.2f, "normalized cgc value -0.2 of component 0 at node 100 out of range"},
      {3 * 2000 + 1, std::numeric_limits<float>::quiet_NaN(),
       "normalized cgc value nan of component 1 at node 2000 out of range"},
      {3 * 3000 + 2, std::numeric_limits<float>::infinity(),
       "normalized cgc value inf of component 2 at node 3000 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_EQ(cgc_.PopulateLinear(*config_), 0);
    // The linear image differs from the 0.25 fill below, so even a partial write before the
    // refusal would show in the final comparison.
    const CgcConfigType before = *config_;
    Lut lut;
    for (size_t i = 0; i < Lut::kValueCount; ++i) lut.Data()[i] = 0.25f;
    lut.Data()[c.index] = c.value;
    test::LogCapture logs;
    EXPECT_EQ(cgc_.PopulateFromNormalizedLut3d(*config_, lut), -22);
    EXPECT_TRUE(logs.Contains(ERROR, std::string(c.message) + " error: -22"));
    EXPECT_TRUE(*config_ == before);
  }
}

// Every code 0..16383 (and the codes above, which a configuration can hold)
// becomes code / 16383 in single precision, on every node position (odd and
// even halves, the last node alone).
TEST_F(MarlCgcTest, NormalizedLutOfEveryCode) {
  // One pass covers 14739 consecutive values, so the five offsets together run from 0 to 34390.
  // The offsets overlap and 4913 is not a multiple of 3, so codes recur in another component: 5000
  // is component 2 at offset 0 and component 0 at offset 4913.
  for (uint32_t offset : {0u, 4913u, 9826u, 14739u, 19652u}) {
    SCOPED_TRACE(offset);
    auto config = std::make_unique<CgcConfigType>();
    const auto code = [offset](size_t n, size_t c) {
      return static_cast<uint16_t>((offset + 3 * n + c) % 65536);
    };
    for (size_t n = 0; n < kNodes; ++n) {
      for (size_t c = 0; c < 3; ++c) {
        auto& words = c == 0 ? config->r_values : c == 1 ? config->g_values : config->b_values;
        // OR-ing the halves in works only because the new configuration starts at zero.
        words[n / 2] |= static_cast<uint32_t>(code(n, c)) << (n % 2 * 16);
      }
    }
    auto lut = std::make_unique<Lut>();
    ASSERT_EQ(cgc_.OutputToNormalizedLut3d(*config, *lut), 0);
    for (size_t n = 0; n < kNodes; ++n) {
      for (size_t c = 0; c < 3; ++c) {
        const float expected = static_cast<float>(code(n, c)) / 16383.0f;
        // Compares the bits, which is stricter than float equality because it also tells 0.0 from
        // -0.0.
        ASSERT_EQ(std::memcmp(&expected, lut->Data() + 3 * n + c, sizeof(float)), 0)
            << n << " " << c;
      }
    }
  }
}

TEST_F(MarlCgcTest, ParallelPackingEqualsSerialWordForWord) {
  // Codes above the largest value leave their half as it was, so words that
  // two planes share must keep both halves.
  std::mt19937 rng(2);
  std::vector<uint16_t> codes(3 * kNodes);
  // About 18 percent of these codes lie above 16383, so many words have one half written and the
  // other left alone.
  for (uint16_t& code : codes) code = static_cast<uint16_t>(rng() % 20000);
  const MarlCgc::ValueFunction red = [&codes](uint16_t n) { return codes[3 * n]; };
  const MarlCgc::ValueFunction green = [&codes](uint16_t n) { return codes[3 * n + 1]; };
  const MarlCgc::ValueFunction blue = [&codes](uint16_t n) { return codes[3 * n + 2]; };

  auto serial = std::make_unique<CgcConfigType>();
  FillPattern(*serial, 3);
  // Must be copied before the packing below, since it supplies the old halves that codes out of
  // range leave in place.
  auto initial = std::make_unique<CgcConfigType>(*serial);
  cgc_.PackDataToRegister(*serial, red, green, blue, false);
  for (size_t n = 0; n < kNodes; ++n) {
    const uint16_t expected = codes[3 * n] <= 16383 ? codes[3 * n] : Half(initial->r_values, n);
    ASSERT_EQ(Half(serial->r_values, n), expected) << n;
  }

  // A normalised LUT with a code above the largest value is refused whole;
  // this one holds the codes in range.
  auto lut = std::make_unique<Lut>();
  // The float form of a code must round back to the same code; the modulo keeps the values within
  // [0, 1] so that the LUT is accepted.
  for (size_t i = 0; i < Lut::kValueCount; ++i) lut->Data()[i] = (codes[i] % 16384) / 16383.0f;
  auto serial_norm = std::make_unique<CgcConfigType>(*initial);
  {
    // The pool is taken here so that the conversion runs without it and gives the serial
    // reference; it is joined before the parallel rounds start.
    ASSERT_TRUE(Lut3dThreadPool::TryAcquire(Lut3dThreadPool::Pool()));
    ASSERT_EQ(cgc_.PopulateFromNormalizedLut3d(*serial_norm, *lut), 0);
    Lut3dThreadPool::Join(Lut3dThreadPool::Pool());
  }
  for (size_t n = 0; n < kNodes; ++n) {
    ASSERT_EQ(Half(serial_norm->b_values, n), codes[3 * n + 2] % 16384) << n;
  }

  // A plane has 289 nodes, an odd number, so nodes 288 and 289 share word 144 although they belong
  // to different planes. A lost update there would depend on thread timing, hence the many rounds,
  // each from a fresh copy of the initial noise.
  for (int round = 0; round < 400; ++round) {
    auto parallel = std::make_unique<CgcConfigType>(*initial);
    cgc_.PackDataToRegister(*parallel, red, green, blue, true);
    ASSERT_TRUE(*parallel == *serial) << "round " << round;
    auto parallel_norm = std::make_unique<CgcConfigType>(*initial);
    cgc_.PopulateFromNormalizedLut3d(*parallel_norm, *lut);
    ASSERT_TRUE(*parallel_norm == *serial_norm) << "round " << round;
  }
}

TEST_F(MarlCgcTest, PackAndUnpackVisitNodesInOrder) {
  std::vector<std::pair<char, uint16_t>> calls;
  // Records the channel and node of a call, so the order of the callbacks is checked along with
  // their count. It needs the serial mode, because calls is appended to without a lock.
  auto value = [&calls](char channel) {
    return [&calls, channel](uint16_t n) {
      calls.emplace_back(channel, n);
      // The largest result is 4912 * 3 = 14736, so no code is out of range and each one reaches
      // the register.
      return static_cast<uint16_t>(n * 3 % 16384);
    };
  };
  cgc_.PackDataToRegister(*config_, value('r'), value('g'), value('b'), false);
  ASSERT_EQ(calls.size(), 3 * kNodes);
  EXPECT_EQ(calls[0], std::make_pair('r', uint16_t{0}));
  EXPECT_EQ(calls[1], std::make_pair('g', uint16_t{0}));
  EXPECT_EQ(calls[2], std::make_pair('b', uint16_t{0}));
  EXPECT_EQ(calls[3], std::make_pair('r', uint16_t{1}));
  EXPECT_EQ(calls.back(), std::make_pair('b', uint16_t{4912}));

  std::vector<std::pair<char, uint16_t>> sunk;
  auto sink = [&sunk](char channel) {
    return [&sunk, channel](uint16_t code) { sunk.emplace_back(channel, code); };
  };
  // The sinks get only codes, no node number, so the order of the calls is what tells them the
  // node. Entries 3 to 5 belong to node 1, whose code is 3.
  cgc_.UnpackDataFromRegister(*config_, sink('r'), sink('g'), sink('b'));
  ASSERT_EQ(sunk.size(), 3 * kNodes);
  EXPECT_EQ(sunk[3], std::make_pair('r', uint16_t{3}));
  EXPECT_EQ(sunk[5], std::make_pair('b', uint16_t{3}));
  EXPECT_EQ(sunk.back(), std::make_pair('b', static_cast<uint16_t>(4912 * 3 % 16384)));
}

// Builds a message that PopulateFromProto accepts, as the starting point for the round trip and
// for the single edits in ProtoRefusals.
proto::GmLut3dRgb LinearProto(const MarlCgc& cgc) {
  CgcConfigType linear;
  cgc.PopulateLinear(linear);
  proto::GmLut3dRgb lut;
  cgc.OutputToProto(linear, lut);
  return lut;
}

TEST_F(MarlCgcTest, ProtoRoundTrip) {
  proto::GmLut3dRgb lut = LinearProto(cgc_);
  for (const proto::Vector* v : {&lut.r(), &lut.g(), &lut.b()}) {
    EXPECT_EQ(v->d_size(), 4913);
    EXPECT_EQ(v->min(), 0);
    EXPECT_EQ(v->max(), 16383);
    EXPECT_EQ(v->desc().sign_bit(), proto::DataDescriptor::UNSIGNED);
    // 14 integer bits and no fraction bits describe exactly the codes 0 to 16383.
    EXPECT_EQ(v->desc().int_bit(), 14u);
    EXPECT_EQ(v->desc().frac_bit(), 0u);
    EXPECT_EQ(v->attr(), 0u);
  }
  EXPECT_EQ(lut.r().d(289), 1024);
  EXPECT_EQ(lut.b().d(16), 16383);
  ASSERT_EQ(cgc_.PopulateFromProto(*config_, lut), 0);
  CgcConfigType linear;
  cgc_.PopulateLinear(linear);
  EXPECT_TRUE(*config_ == linear);
}

TEST_F(MarlCgcTest, ProtoRefusals) {
  // Each edit breaks one property of an otherwise valid message, so the expected error can only
  // come from that property.
  struct Case {
    const char* name;
    void (*edit)(proto::GmLut3dRgb&);
    const char* error;
  } cases[] = {
      {"short g", [](proto::GmLut3dRgb& l) { l.mutable_g()->mutable_d()->RemoveLast(); },
       "wrong lut size when set cgc from proto"},
      {"missing b", [](proto::GmLut3dRgb& l) { l.clear_b(); },
       "wrong lut size when set cgc from proto"},
      {"signed g",
       [](proto::GmLut3dRgb& l) {
         l.mutable_g()->mutable_desc()->set_sign_bit(proto::DataDescriptor::SIGNED);
       },
       "wrong format for component 1 when set cgc"},
      {"int_bit 13", [](proto::GmLut3dRgb& l) { l.mutable_b()->mutable_desc()->set_int_bit(13); },
       "wrong format for component 2 when set cgc"},
      {"frac_bit", [](proto::GmLut3dRgb& l) { l.mutable_r()->mutable_desc()->set_frac_bit(1); },
       "wrong format for component 0 when set cgc"},
      {"max 16384", [](proto::GmLut3dRgb& l) { l.mutable_r()->set_max(16384); },
       "vector max > 16383 when set cgc"},
      // Values outside [0, M] are refused before anything is written, also
      // where their low 16 bits would be a code.
      {"value 16384", [](proto::GmLut3dRgb& l) { l.mutable_g()->set_d(300, 16384); },
       "value 16384 of component 1 at node 300 out of range when set cgc"},
      {"value -1", [](proto::GmLut3dRgb& l) { l.mutable_b()->set_d(4912, -1); },
       "value -1 of component 2 at node 4912 out of range when set cgc"},
      {"value 2^16 + 5", [](proto::GmLut3dRgb& l) { l.mutable_r()->set_d(0, 65536 + 5); },
       "value 65541 of component 0 at node 0 out of range when set cgc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that edits do not add up.
    proto::GmLut3dRgb lut = LinearProto(cgc_);
    c.edit(lut);
    FillPattern(*config_, 5);
    const CgcConfigType before = *config_;
    test::LogCapture logs;
    EXPECT_EQ(cgc_.PopulateFromProto(*config_, lut), -22);
    EXPECT_TRUE(logs.Contains(ERROR, c.error));
    EXPECT_TRUE(*config_ == before);
  }
}

TEST_F(MarlCgcTest, OutputToProtoRefusesFilledVector) {
  proto::GmLut3dRgb lut;
  // One value already in green is enough for a refusal. Red's header is filled in by then but red
  // has no values, and blue exists without a header, so the output stops at green.
  lut.mutable_g()->add_d(7);
  test::LogCapture logs;
  EXPECT_EQ(cgc_.OutputToProto(*config_, lut), -22);
  EXPECT_TRUE(logs.Contains(ERROR, "output cgc to an none empty proto vector"));
  EXPECT_EQ(lut.r().d_size(), 0);
  EXPECT_EQ(lut.r().max(), 16383);
  EXPECT_EQ(lut.r().desc().int_bit(), 14u);
  EXPECT_EQ(lut.g().d_size(), 1);
  EXPECT_TRUE(lut.has_b());
  EXPECT_FALSE(lut.b().has_desc());
}

TEST_F(MarlCgcTest, ServiceForm) {
  CgcConfigType linear;
  cgc_.PopulateLinear(linear);
  // The three leading values stand for a reply already begun; the output must append after them.
  std::vector<double> reply = {1.0, 2.0, 3.0};
  ASSERT_EQ(cgc_.OutputToService(linear, reply), 0);
  ASSERT_EQ(reply.size(), 3u + 14739u);
  EXPECT_EQ(reply[0], 1.0);
  EXPECT_EQ(reply[3 + 289], 1024.0);           // red of node (1, 0, 0)
  EXPECT_EQ(reply[3 + 4913 + 17], 1024.0);     // green of node (0, 1, 0)
  EXPECT_EQ(reply[3 + 9826 + 4912], 16383.0);  // blue of the last node

  // The views follow the planar layout of the reply: red at 3, green at 3 + 4913, blue at 3 + 2 *
  // 4913.
  svc::RgbLut view{svc::Lut(reply, 3, 4913), svc::Lut(reply, 4916, 4913),
                   svc::Lut(reply, 9829, 4913)};
  ASSERT_EQ(cgc_.PopulateFromService(*config_, view), 0);
  EXPECT_TRUE(*config_ == linear);

  // Truncation toward zero; -0.0 passes.
  reply[3] = 1023.9;
  // The view reads the reply's own storage, so these edits reach the next call without building a
  // new view.
  reply[4] = -0.0;
  ASSERT_EQ(cgc_.PopulateFromService(*config_, view), 0);
  EXPECT_EQ(Half(config_->r_values, 0), 1023);
  EXPECT_EQ(Half(config_->r_values, 1), 0);
}

TEST_F(MarlCgcTest, ServiceRefusals) {
  std::vector<double> values(3 * 4913, 100.0);
  {
    // Green is one value short although the vector has enough data, so the view's size is what
    // gets refused.
    svc::RgbLut view{svc::Lut(values, 0, 4913), svc::Lut(values, 4913, 4912),
                     svc::Lut(values, 9826, 4913)};
    test::LogCapture logs;
    EXPECT_EQ(cgc_.PopulateFromService(*config_, view), -22);
    EXPECT_TRUE(logs.Contains(ERROR, "wrong service cgc lut size: 4912"));
  }
  // One value too many in any channel, the views all inside the request.
  {
    // The extra value lets a view of 4914 fit inside the vector; the refusal then comes from the
    // channel size and not from a view past the end.
    const std::vector<double> longer(3 * 4913 + 1, 100.0);
    for (size_t channel = 0; channel < 3; ++channel) {
      SCOPED_TRACE(channel);
      std::array<svc::Lut, 3> luts;
      uint32_t start = 0;
      for (size_t c = 0; c < 3; ++c) {
        const size_t size = c == channel ? 4914 : 4913;
        luts[c] = svc::Lut(longer, start, size);
        start += static_cast<uint32_t>(size);
      }
      test::LogCapture logs;
      EXPECT_EQ(cgc_.PopulateFromService(*config_, svc::RgbLut{luts[0], luts[1], luts[2]}), -22);
      // Comparing the whole list also requires that the bad size is reported once.
      EXPECT_EQ(logs.Messages(ERROR), std::vector<std::string>{"wrong service cgc lut size: 4914"});
    }
  }
  // Truncation would turn 16383.5 into the valid code 16383, so the range must be tested on the
  // double itself. The result is -34 here, not the -22 of a wrong size.
  values[9826 + 77] = 16383.5;
  svc::RgbLut view{svc::Lut(values, 0, 4913), svc::Lut(values, 4913, 4913),
                   svc::Lut(values, 9826, 4913)};
  FillPattern(*config_, 6);
  const CgcConfigType before = *config_;
  test::LogCapture logs;
  EXPECT_EQ(cgc_.PopulateFromService(*config_, view), -34);
  EXPECT_TRUE(logs.Contains(ERROR, "failed to verify range of service cgc lut b error: -34"));
  // Red passes its check and is not reported, yet nothing of it is written, so the ranges of all
  // channels are checked before the first write.
  EXPECT_FALSE(logs.ContainsSubstr(ERROR, "service cgc lut r"));
  EXPECT_TRUE(*config_ == before);
}

TEST_F(MarlCgcTest, DumpText) {
  std::string out;
  cgc_.Dump(out, true);
  // rfind with start 0 matches only at the beginning, so this is a prefix test; the pointers that
  // follow vary between runs.
  EXPECT_EQ(out.rfind("\t\t\tenable: 0, dirty: 0\n\t\t\traw config: ", 0), 0u) << out;
  EXPECT_EQ(out.find("r_values"), std::string::npos);  // no configuration to dump

  CgcConfigType config;
  config.r_values[0] = 0x12340abc;
  config.b_values[2456] = 0x3fff;
  std::string text;
  MarlCgc::DumpConfig(text, config);
  EXPECT_EQ(text.rfind("\t\t\tr_values(hex): 12340abc 00000000 ", 0), 0u);
  const size_t g = text.find("\n\t\t\tg_values(hex): 00000000");
  ASSERT_NE(g, std::string::npos);
  // A word prints as a space and eight hex digits, 9 characters, so the green line starts 9 * 2457
  // = 22113 characters after the red label.
  EXPECT_EQ(g, std::string("\t\t\tr_values(hex):").size() + 9 * 2457);
  // The search starts at the blue label, and the newline in the pattern ties the match to the last
  // word of the line.
  EXPECT_NE(text.find(" 00003fff\n", text.find("b_values")), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace lumetra::marl
