#include "stages/marl/marl_cgc.h"

#include <android-base/logging.h>
#include <android-base/stringprintf.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <atomic>
#include <cmath>

#include "common/lumetra.pb.h"
#include "common/lumetra_3dlut_threadpool.h"

namespace lumetra::marl {
namespace {

constexpr size_t kNodes = CgcConfigType::kNodes;
constexpr size_t kPlaneNodes = CgcConfigType::kNodesPerAxis * CgcConfigType::kNodesPerAxis;
constexpr size_t kRowNodes = CgcConfigType::kNodesPerAxis;
constexpr size_t kChannels = 3;

// The word arrays of a configuration, red, green, blue.
std::array<uint32_t*, kChannels> Words(CgcConfigType& config) {
  return {config.r_values.data(), config.g_values.data(), config.b_values.data()};
}
std::array<const uint32_t*, kChannels> Words(const CgcConfigType& config) {
  return {config.r_values.data(), config.g_values.data(), config.b_values.data()};
}

inline uint16_t ReadHalf(const uint32_t* words, size_t n) {
  return static_cast<uint16_t>(words[n >> 1] >> ((n & 1) * 16));
}

inline void WriteHalf(uint32_t* words, size_t n, uint32_t code) {
  const unsigned shift = (n & 1) * 16;
  uint32_t& word = words[n >> 1];
  word = (word & ~(0xFFFFu << shift)) | (code << shift);
}

// The same for a word whose other half is written by another plane's task at
// the same time: one atomic read-modify-write keeps both halves.
inline void WriteHalfShared(uint32_t* words, size_t n, uint32_t code) {
  const unsigned shift = (n & 1) * 16;
  std::atomic_ref<uint32_t> word(words[n >> 1]);
  uint32_t old = word.load(std::memory_order_relaxed);
  while (!word.compare_exchange_weak(old, (old & ~(0xFFFFu << shift)) | (code << shift),
                                     std::memory_order_relaxed)) {
  }
}

// Packs nodes first..end-1. `code_of(n, channel)` returns the code of a
// node's channel, or a negative value for none; codes above `max` are not
// written either. `concurrent` says other nodes are packed at the same time
// by other threads: a word whose other half lies outside the range is then
// written atomically.
template <typename CodeOf>
void PackNodes(CgcConfigType& config, size_t first, size_t end, uint16_t max, bool concurrent,
               CodeOf&& code_of) {
  const std::array<uint32_t*, kChannels> words = Words(config);
  const auto single = [&](size_t n) {
    const size_t partner = n ^ 1;
    const bool shared = concurrent && partner < kNodes && (partner < first || partner >= end);
    for (size_t c = 0; c < kChannels; ++c) {
      const int32_t code = code_of(n, c);
      if (code < 0 || code > max) continue;
      if (shared) {
        WriteHalfShared(words[c], n, static_cast<uint32_t>(code));
      } else {
        WriteHalf(words[c], n, static_cast<uint32_t>(code));
      }
    }
  };
  size_t n = first;
  // A range that starts in the high half of a word: its first node alone.
  if (n & 1) single(n++);
  // Whole words: node n (low half) and n + 1 (high half), codes asked for in
  // node order, each word written once.
  for (; n + 1 < end; n += 2) {
    int32_t low[kChannels];
    int32_t high[kChannels];
    for (size_t c = 0; c < kChannels; ++c) low[c] = code_of(n, c);
    for (size_t c = 0; c < kChannels; ++c) high[c] = code_of(n + 1, c);
    for (size_t c = 0; c < kChannels; ++c) {
      const uint32_t low_mask = (low[c] >= 0 && low[c] <= max) ? 0x0000FFFFu : 0u;
      const uint32_t high_mask = (high[c] >= 0 && high[c] <= max) ? 0xFFFF0000u : 0u;
      uint32_t& word = words[c][n >> 1];
      word = (word & ~(low_mask | high_mask)) | (static_cast<uint32_t>(low[c]) & low_mask) |
             ((static_cast<uint32_t>(high[c]) << 16) & high_mask);
    }
  }
  // A range that ends in the low half of a word.
  if (n < end) single(n);
}

// Packs every node, on the 3D LUT worker pool when `multithreaded`.
template <typename CodeOf>
void Pack(CgcConfigType& config, uint16_t max, bool multithreaded, CodeOf&& code_of) {
  if (!multithreaded) {
    PackNodes(config, 0, kNodes, max, false, code_of);
    return;
  }
  colormath::Lut3dThreadPool::RunRows([&](size_t first_row, size_t rows) {
    PackNodes(config, first_row * kRowNodes, (first_row + rows) * kRowNodes, max, true, code_of);
    return 0;
  });
}

// roundf(x) (halves away from zero) as a code when it lies in [0, max];
// -1 otherwise, also for a NaN. Written without branches so that a loop over
// it vectorises.
inline int32_t RoundedCode(float x, uint16_t max) {
  const bool inside = x > -0.5f && x < static_cast<float>(max) + 0.5f;
  // For x in (-0.5, max + 0.5) the truncation fits; x in (-0.5, 0) gives 0.
  const float clamped = inside ? x : 0.0f;
  const int32_t truncated = static_cast<int32_t>(clamped);
  // clamped - truncated is exact; a fraction of one half or more rounds up
  // (never for a negative x, whose fraction is negative).
  const int32_t code = truncated + (clamped - static_cast<float>(truncated) >= 0.5f ? 1 : 0);
  return inside ? code : -1;
}

// Index of the first normalised value whose code v * scale rounds outside
// [0, max] (or is not a number), or `count` when every value fits. The
// comparison is RoundedCode's, so a value accepted here is packed.
size_t FirstValueOutOfRange(const float* values, size_t count, float scale, uint16_t max) {
  const float high = static_cast<float>(max) + 0.5f;
  // One pass that only tells whether a value is outside; the position is
  // looked for on a refusal only.
  bool inside = true;
  size_t i = 0;
#if defined(__SSE2__)
  // Rounding is monotonic, so the smallest and largest products are those of
  // the smallest and largest values: only those two are compared, once any
  // value that is not a number has been ruled out. Two sets of lanes keep two
  // chains in flight.
  __m128 low_a = _mm_set1_ps(INFINITY);
  __m128 low_b = low_a;
  __m128 high_a = _mm_set1_ps(-INFINITY);
  __m128 high_b = high_a;
  __m128 nan_a = _mm_setzero_ps();
  __m128 nan_b = nan_a;
  for (; i + 8 <= count; i += 8) {
    const __m128 a = _mm_loadu_ps(values + i);
    const __m128 b = _mm_loadu_ps(values + i + 4);
    low_a = _mm_min_ps(low_a, a);
    low_b = _mm_min_ps(low_b, b);
    high_a = _mm_max_ps(high_a, a);
    high_b = _mm_max_ps(high_b, b);
    nan_a = _mm_or_ps(nan_a, _mm_cmpunord_ps(a, a));
    nan_b = _mm_or_ps(nan_b, _mm_cmpunord_ps(b, b));
  }
  alignas(16) float lows[4];
  alignas(16) float highs[4];
  _mm_store_ps(lows, _mm_min_ps(low_a, low_b));
  _mm_store_ps(highs, _mm_max_ps(high_a, high_b));
  inside = _mm_movemask_ps(_mm_or_ps(nan_a, nan_b)) == 0;
  for (size_t lane = 0; lane < 4; ++lane) {
    inside = inside && lows[lane] * scale > -0.5f && highs[lane] * scale < high;
  }
#endif
  for (; i < count; ++i) {
    const float x = values[i] * scale;
    inside = inside && x > -0.5f && x < high;
  }
  if (inside) return count;
  for (size_t i = 0; i < count; ++i) {
    if (RoundedCode(values[i] * scale, max) < 0) return i;
  }
  return count;
}

bool FormatMatches(const proto::Vector& vector, uint16_t bit_depth) {
  const proto::DataDescriptor& desc = vector.desc();
  return desc.sign_bit() == proto::DataDescriptor::UNSIGNED && desc.int_bit() == bit_depth &&
         desc.frac_bit() == 0;
}

}  // namespace

int MarlCgc::PopulateLinear(ConfigType& config) const {
  std::array<int32_t, CgcConfigType::kNodesPerAxis> codes{};
  for (size_t i = 0; i < codes.size(); ++i) {
    codes[i] = static_cast<int32_t>(std::round(static_cast<double>(i) / 16.0 * max_value_));
  }
  Pack(config, max_value_, false, [&codes](size_t n, size_t c) {
    const size_t index = c == 0 ? n / kPlaneNodes : (c == 1 ? n / 17 % 17 : n % 17);
    return codes[index];
  });
  return 0;
}

int MarlCgc::PopulateFromProto(ConfigType& config, const proto::GmLut3dRgb& lut) const {
  const std::array<const proto::Vector*, kChannels> vectors = {&lut.r(), &lut.g(), &lut.b()};
  for (const proto::Vector* vector : vectors) {
    if (static_cast<size_t>(vector->d_size()) != kNodes) {
      LOG(ERROR) << "wrong lut size when set cgc from proto";
      return -22;
    }
  }
  for (size_t c = 0; c < kChannels; ++c) {
    if (!FormatMatches(*vectors[c], bit_depth_)) {
      LOG(ERROR) << "wrong format for component " << c << " when set cgc";
      return -22;
    }
    if (vectors[c]->max() > max_value_) {
      LOG(ERROR) << "vector max > " << max_value_ << " when set cgc";
      return -22;
    }
  }
  // Every value is checked before any is written, so a refused LUT leaves
  // the register image as it was.
  for (size_t c = 0; c < kChannels; ++c) {
    for (size_t n = 0; n < kNodes; ++n) {
      const int64_t value = vectors[c]->d(static_cast<int>(n));
      if (value < 0 || value > max_value_) {
        LOG(ERROR) << "value " << value << " of component " << c << " at node " << n
                   << " out of range when set cgc";
        return -22;
      }
    }
  }
  // The low 16 bits of each value are its code.
  Pack(config, max_value_, false, [&vectors](size_t n, size_t c) {
    return static_cast<int32_t>(static_cast<uint16_t>(vectors[c]->d(static_cast<int>(n))));
  });
  return 0;
}

int MarlCgc::OutputToProto(const ConfigType& config, proto::GmLut3dRgb& lut) const {
  const std::array<proto::Vector*, kChannels> vectors = {lut.mutable_r(), lut.mutable_g(),
                                                         lut.mutable_b()};
  for (proto::Vector* vector : vectors) {
    if (vector->d_size() != 0) {
      LOG(ERROR) << "output cgc to an none empty proto vector";
      return -22;
    }
    vector->set_min(0);
    vector->set_max(max_value_);
    proto::DataDescriptor* desc = vector->mutable_desc();
    desc->set_sign_bit(proto::DataDescriptor::UNSIGNED);
    desc->set_int_bit(bit_depth_);
    desc->set_frac_bit(0);
  }
  const std::array<const uint32_t*, kChannels> words = Words(config);
  for (size_t c = 0; c < kChannels; ++c) vectors[c]->mutable_d()->Reserve(kNodes);
  for (size_t n = 0; n < kNodes; ++n) {
    for (size_t c = 0; c < kChannels; ++c) vectors[c]->add_d(ReadHalf(words[c], n));
  }
  return 0;
}

int MarlCgc::PopulateFromService(ConfigType& config, const svc::RgbLut& lut) const {
  const std::array<const svc::Lut*, kChannels> views = {&lut.r, &lut.g, &lut.b};
  for (const svc::Lut* view : views) {
    if (view->size != kNodes) {
      LOG(ERROR) << "wrong service cgc lut size: " << view->size;
      return -22;
    }
  }
  static constexpr const char* kNames[kChannels] = {"r", "g", "b"};
  for (size_t c = 0; c < kChannels; ++c) {
    const int status = views[c]->VerifyLutRange(0.0, static_cast<double>(max_value_));
    if (status != 0) {
      LOG(ERROR) << "failed to verify range of service cgc lut " << kNames[c]
                 << " error: " << status;
      return status;
    }
  }
  // Every value is now in [0, M]: truncation toward zero gives its code.
  Pack(config, max_value_, false,
       [&views](size_t n, size_t c) { return static_cast<int32_t>((*views[c])[n]); });
  return 0;
}

int MarlCgc::OutputToService(const ConfigType& config, std::vector<double>& out) const {
  const size_t start = out.size();
  out.resize(start + kChannels * kNodes, 0.0);
  const std::array<const uint32_t*, kChannels> words = Words(config);
  for (size_t c = 0; c < kChannels; ++c) {
    double* dst = out.data() + start + c * kNodes;
    for (size_t n = 0; n < kNodes; ++n) dst[n] = ReadHalf(words[c], n);
  }
  return 0;
}

int MarlCgc::PopulateFromNormalizedLut3d(ConfigType& config, const Lut& lut) const {
  const float* values = lut.Data();
  const float scale = static_cast<float>(max_value_);
  const uint16_t max = max_value_;
  if (const size_t bad = FirstValueOutOfRange(values, Lut::kValueCount, scale, max);
      bad != Lut::kValueCount) {
    LOG(ERROR) << "normalized cgc value " << values[bad] << " of component " << bad % kChannels
               << " at node " << bad / kChannels << " out of range"
               << " error: " << -22;
    return -22;
  }
  colormath::Lut3dThreadPool::RunRows([&config, values, scale, max](size_t first_row, size_t rows) {
    // The run's codes, computed in one pass over its contiguous values, then
    // packed.
    constexpr size_t kMaxValues = kChannels * kRowNodes * colormath::Lut3dThreadPool::kRowsPerRun;
    int32_t codes[kMaxValues];
    const size_t first = first_row * kRowNodes;
    const size_t count = kChannels * rows * kRowNodes;
    const float* v = values + kChannels * first;
    size_t i = 0;
#if defined(__SSE2__)
    // Four values at a time, lane by lane the same operations as RoundedCode.
    const __m128 factor = _mm_set1_ps(scale);
    const __m128 low = _mm_set1_ps(-0.5f);
    const __m128 high = _mm_set1_ps(static_cast<float>(max) + 0.5f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i none = _mm_set1_epi32(-1);
    for (; i + 4 <= count; i += 4) {
      const __m128 x = _mm_mul_ps(_mm_loadu_ps(v + i), factor);
      const __m128 inside = _mm_and_ps(_mm_cmpgt_ps(x, low), _mm_cmplt_ps(x, high));
      const __m128 clamped = _mm_and_ps(x, inside);
      const __m128i truncated = _mm_cvttps_epi32(clamped);
      const __m128 fraction = _mm_sub_ps(clamped, _mm_cvtepi32_ps(truncated));
      // The comparison mask is -1 where the fraction is one half or more.
      const __m128i code = _mm_sub_epi32(truncated, _mm_castps_si128(_mm_cmpge_ps(fraction, half)));
      const __m128i inside_mask = _mm_castps_si128(inside);
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(codes + i),
          _mm_or_si128(_mm_and_si128(code, inside_mask), _mm_andnot_si128(inside_mask, none)));
    }
#endif
    for (; i < count; ++i) codes[i] = RoundedCode(v[i] * scale, max);
    PackNodes(config, first, first + rows * kRowNodes, max, true,
              [&codes, first](size_t n, size_t c) { return codes[kChannels * (n - first) + c]; });
    return 0;
  });
  return 0;
}

int MarlCgc::OutputToNormalizedLut3d(const ConfigType& config, Lut& lut) const {
  const std::array<const uint32_t*, kChannels> words = Words(config);
  const float scale = static_cast<float>(max_value_);
  float* values = lut.Data();
  colormath::Lut3dThreadPool::RunRows([&words, scale, values](size_t first_row, size_t rows) {
    const size_t end = (first_row + rows) * kRowNodes;
    const auto single = [&](size_t n) {
      for (size_t c = 0; c < kChannels; ++c) {
        values[3 * n + c] = static_cast<float>(ReadHalf(words[c], n)) / scale;
      }
    };
    size_t n = first_row * kRowNodes;
#if defined(__SSE2__)
    // A run that starts in the high half of a word: its first node alone.
    if (n & 1) single(n++);
    // Four nodes at a time: two words of each channel give its four codes,
    // converted and divided lane by lane exactly as one at a time.
    const __m128 divisor = _mm_set1_ps(scale);
    const __m128i zero = _mm_setzero_si128();
    for (; n + 4 <= end; n += 4) {
      alignas(16) float channel[kChannels][4];
      for (size_t c = 0; c < kChannels; ++c) {
        const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words[c] + n / 2));
        const __m128 codes = _mm_cvtepi32_ps(_mm_unpacklo_epi16(pair, zero));
        _mm_store_ps(channel[c], _mm_div_ps(codes, divisor));
      }
      float* out = values + 3 * n;
      for (size_t i = 0; i < 4; ++i) {
        out[3 * i] = channel[0][i];
        out[3 * i + 1] = channel[1][i];
        out[3 * i + 2] = channel[2][i];
      }
    }
#endif
    for (; n < end; ++n) single(n);
    return 0;
  });
  return 0;
}

void MarlCgc::PackDataToRegister(ConfigType& config, const ValueFunction& red,
                                 const ValueFunction& green, const ValueFunction& blue,
                                 bool multithreaded) const {
  const std::array<const ValueFunction*, kChannels> functions = {&red, &green, &blue};
  Pack(config, max_value_, multithreaded, [&functions](size_t n, size_t c) {
    return static_cast<int32_t>((*functions[c])(static_cast<uint16_t>(n)));
  });
}

void MarlCgc::UnpackDataFromRegister(const ConfigType& config, const Sink& red, const Sink& green,
                                     const Sink& blue) const {
  const std::array<const uint32_t*, kChannels> words = Words(config);
  for (size_t n = 0; n < kNodes; ++n) {
    red(ReadHalf(words[0], n));
    green(ReadHalf(words[1], n));
    blue(ReadHalf(words[2], n));
  }
}

void MarlCgc::Dump(std::string& out, bool verbose) const {
  const CgcStage& record = Record();
  android::base::StringAppendF(&out, "\t\t\tenable: %u, dirty: %u\n", record.enable,
                               static_cast<unsigned>(Dirty()));
  android::base::StringAppendF(
      &out, "\t\t\traw config: %p, config_ptr: %p, locked_config_ptr: %p\n",
      static_cast<const void*>(record.config), static_cast<const void*>(Config().get()),
      static_cast<const void*>(LockedConfig().get()));
  if (verbose && record.config != nullptr) DumpConfig(out, *record.config);
}

void MarlCgc::DumpConfig(std::string& out, const ConfigType& config) {
  const auto dump = [&out](const char* name, const auto& words) {
    out += name;
    for (uint32_t word : words) android::base::StringAppendF(&out, " %08x", word);
    out += "\n";
  };
  dump("\t\t\tr_values(hex):", config.r_values);
  dump("\t\t\tg_values(hex):", config.g_values);
  dump("\t\t\tb_values(hex):", config.b_values);
}

}  // namespace lumetra::marl
