// LTM tuning files at the largest size the loader reads, built of what
// parses into the most memory per byte (empty repeated messages): loading
// them stays well below 512 MiB resident, and one byte more is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/calibration_pb_storage.h"
#include "support/peak_resident.h"
#include "support/temp_dir.h"
#include "tavo/ltm/tavo_ltm_tuning_data.h"

namespace lumetra::test {
namespace {

namespace ltm_proto = tavo::ltm::proto;
using tavo::TavoLtmTuningData;

// A tuning file whose one mode holds `n` empty SR curve entries, or one SR
// curve entry with `n` empty points.
ltm_proto::CorvoLtmTuningData Worst(size_t n, bool points) {
  ltm_proto::CorvoLtmTuningData m;
  ltm_proto::GlobalTmTuningData* global = (*m.mutable_tuning_data())["default"].mutable_global();
  if (points) {
    ltm_proto::BzCurveParams* curve = global->add_sr_curve_params()->mutable_sr_normal();
    for (size_t i = 0; i < n; ++i) curve->add_pt();
  } else {
    for (size_t i = 0; i < n; ++i) global->add_sr_curve_params();
  }
  return m;
}

// The binary form of Worst() filling `size` bytes to within a few.
std::string BinaryWorst(size_t size, bool points) {
  // Two bytes per empty entry, plus the enclosing headers, whose length
  // fields grow with the content.
  size_t n = size / 2 - 16;
  std::string out = Worst(n, points).SerializeAsString();
  while (out.size() > size)
    out = Worst(n -= (out.size() - size + 1) / 2, points).SerializeAsString();
  return out;
}

std::string TextWorst(size_t size, bool points) {
  const std::string head = points ? "tuning_data { key: \"default\" value { global { "
                                    "sr_curve_params { sr_normal { "
                                  : "tuning_data { key: \"default\" value { global { ";
  const std::string tail = points ? "} } } } }" : "} } }";
  const std::string entry = points ? "pt{}" : "sr_curve_params{}";
  std::string out = head;
  const size_t n = (size - head.size() - tail.size()) / entry.size();
  out.reserve(size);
  for (size_t i = 0; i < n; ++i) out += entry;
  return out + tail;
}

TEST(LtmTuningBoundsTest, WorstCaseFilesStayBelow512MiBResident) {
#ifdef LUMETRA_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory and quarantine distort resident size";
#endif
  struct Case {
    const char* name;
    bool text;
    bool points;
  };
  const Case cases[] = {
      {"binary empty sr curves", false, false},
      {"binary empty points", false, true},
      {"text empty sr curves", true, false},
      {"text empty points", true, true},
  };
  ScopedDeviceRoot root;
  const std::string prefix = "/vendor/etc/displayconfig/ltm_td_worst";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t bound =
        c.text ? proto::kMaxTextCalibrationFileSize : proto::kMaxBinaryCalibrationFileSize;
    std::remove(root.Prepare(prefix + ".txt").c_str());
    std::remove(root.Prepare(prefix + ".pb").c_str());
    {
      const std::string data = c.text ? TextWorst(bound, c.points) : BinaryWorst(bound, c.points);
      ASSERT_LE(data.size(), bound);
      ASSERT_GT(data.size(), bound - 64);
      WriteWholeFile(root.Prepare(prefix + (c.text ? ".txt" : ".pb")), data);
    }
    const PeakResident run = MeasurePeakResident([&]() -> long {
      TavoLtmTuningData td;
      return td.LoadColorData(prefix, "worst", false);
    });
    ASSERT_GT(run.peak_kib, 0);
    std::printf("%-24s file %5zu KiB  status %3ld  peak resident %6ld KiB\n", c.name, bound >> 10,
                run.result, run.peak_kib);
    EXPECT_LT(run.peak_kib, 512L << 10);
  }
}

TEST(LtmTuningBoundsTest, OneByteAboveTheBoundIsRefused) {
  ScopedDeviceRoot root;
  const std::string prefix = "/vendor/etc/displayconfig/ltm_td_big";
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    const size_t bound =
        text ? proto::kMaxTextCalibrationFileSize : proto::kMaxBinaryCalibrationFileSize;
    std::remove(root.Prepare(prefix + ".txt").c_str());
    std::remove(root.Prepare(prefix + ".pb").c_str());
    std::string data = text ? TextWorst(bound, false) : BinaryWorst(bound, false);
    data.resize(bound + 1, text ? ' ' : '\0');
    WriteWholeFile(root.Prepare(prefix + (text ? ".txt" : ".pb")), data);
    TavoLtmTuningData td;
    EXPECT_EQ(td.LoadColorData(prefix, "big", false), -5);
  }
}

}  // namespace
}  // namespace lumetra::test
