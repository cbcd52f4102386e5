/*
 * Checks the conversions between the numbers a calibration file uses and the dataspace and 3D-LUT
 * target values kept in memory. File to memory, a number is placed in the standard or transfer
 * bits, or refused when the field cannot hold it. Memory to file is stricter, because a value that
 * fits its field but has no name comes back as unspecified. LogCapture collects the warnings, so
 * the tests pin both the result and the exact message, or the absence of one. The last test puts
 * sample values through the store's static members.
 */
#include "kest/store/kest_calibration_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/store_pipeline.h"

namespace lumetra::kest {
namespace {

using android::base::WARNING;
using lumetra::test::LogCapture;
namespace cv = calibration_values;

// The standard sits at bit 16 and the transfer at bit 22, so file value 4 becomes 4 << 16 =
// 0x40000 and 4 << 22 = 0x1000000.
TEST(CalibrationValuesTest, FileToMemoryAcceptsEveryValueOfTheBitField) {
  struct Case {
    int file_value;
    uint32_t standard_bits;  // 0 with a warning when refused
    uint32_t transfer_bits;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},
      {4, 0x40000, 0x1000000},
      {10, 0xA0000, 0x2800000},
      {13, 0xD0000, 0x3400000},  // beyond the file enumerations, still fits
      {31, 0x1F0000, 0x7C00000},
      {63, 0x3F0000, 0},  // the transfer field has only 5 bits
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps one value's warnings out of the next comparison.
    LogCapture log;
    EXPECT_EQ(DataspaceBits(cv::HwcStdFromProtoStd(static_cast<proto::Standard>(c.file_value))),
              c.standard_bits)
        << c.file_value;
    EXPECT_EQ(DataspaceBits(cv::HwcTfFromProtoTf(static_cast<proto::Transfer>(c.file_value))),
              c.transfer_bits)
        << c.file_value;
    // 63 is the one case above 31. Its standard still fits and stays silent, so a single warning,
    // from the transfer, is expected.
    const std::vector<std::string> expected =
        c.file_value > 31 ? std::vector<std::string>{"unrecognized proto transfer " +
                                                     std::to_string(c.file_value)}
                          : std::vector<std::string>{};
    EXPECT_EQ(log.Messages(WARNING), expected) << c.file_value;
  }
}

// 64 and 32 are the first values too wide for the standard and transfer fields. A negative value
// is refused as well and is logged with its sign.
TEST(CalibrationValuesTest, FileToMemoryRefusesValuesOutsideTheBitField) {
  LogCapture log;
  EXPECT_EQ(cv::HwcStdFromProtoStd(static_cast<proto::Standard>(64)), Dataspace::UNKNOWN);
  EXPECT_EQ(cv::HwcStdFromProtoStd(static_cast<proto::Standard>(-1)), Dataspace::UNKNOWN);
  EXPECT_EQ(cv::HwcTfFromProtoTf(static_cast<proto::Transfer>(32)), Dataspace::UNKNOWN);
  EXPECT_EQ(log.Messages(WARNING), (std::vector<std::string>{"unrecognized proto standard 64",
                                                             "unrecognized proto standard -1",
                                                             "unrecognized proto transfer 32"}));
}

TEST(CalibrationValuesTest, Lut3dTargets) {
  LogCapture log;
  EXPECT_EQ(cv::Lut3dTargetFromProtoTarget(proto::LUT3D_TARGET_P3_NATIVE), LUT3D_TARGET_P3_NATIVE);
  EXPECT_EQ(cv::Lut3dTargetFromProtoTarget(static_cast<proto::Lut3dTarget>(50)), 50u)
      << "values the enumeration leaves unassigned pass unchanged";
  EXPECT_EQ(cv::Lut3dTargetFromProtoTarget(proto::LUT3D_TARGET_P3_ADAPTIVE_LOWLIGHT), 103u);
  EXPECT_EQ(log.Lines().size(), 0u);
  // LUT3D_TARGET_MAX is 104 here. It and -3 are refused with a warning, whereas the unassigned 50
  // above passed silently.
  EXPECT_EQ(cv::Lut3dTargetFromProtoTarget(proto::LUT3D_TARGET_MAX), LUT3D_TARGET_UNKNOWN);
  EXPECT_EQ(cv::Lut3dTargetFromProtoTarget(static_cast<proto::Lut3dTarget>(-3)), 256u);
  EXPECT_EQ(log.Messages(WARNING), (std::vector<std::string>{"unrecognized lut3d target104",
                                                             "unrecognized lut3d target-3"}));
}

TEST(CalibrationValuesTest, MemoryToFileAcceptsOnlyNamedValues) {
  LogCapture log;
  // Range and other fields are ignored.
  EXPECT_EQ(cv::ProtoStdFromHwcStd(Dataspace::STANDARD_DCI_P3 | Dataspace::TRANSFER_SRGB |
                                   Dataspace::RANGE_FULL),
            proto::STANDARD_DCI_P3);
  EXPECT_EQ(cv::ProtoStdFromHwcStd(Dataspace::VENDOR_STANDARD_BT90), proto::VENDOR_STANDARD_BT90);
  EXPECT_EQ(cv::ProtoTfFromHwcTf(Dataspace::TRANSFER_HLG | Dataspace::STANDARD_BT2020),
            proto::TRANSFER_HLG);
  EXPECT_EQ(cv::ProtoTfFromHwcTf(Dataspace::UNKNOWN), proto::TRANSFER_UNSPECIFIED);
  EXPECT_EQ(log.Lines().size(), 0u);

  // 13 fits the standard field but has no file name, so it is refused here although the opposite
  // direction accepts it. Bit 27 lies outside the field and shows up only in the logged number.
  const Dataspace std13 = static_cast<Dataspace>((13u << 16) | (1u << 27));
  EXPECT_EQ(cv::ProtoStdFromHwcStd(std13), proto::STANDARD_UNSPECIFIED);
  const Dataspace tf9 = static_cast<Dataspace>((9u << 22) | (1u << 16));
  EXPECT_EQ(cv::ProtoTfFromHwcTf(tf9), proto::TRANSFER_UNSPECIFIED);
  // The whole dataspace is named, as an unsigned number.
  const Dataspace tf31 = static_cast<Dataspace>(0xFFC00000u);
  // Bits 22 to 31 are all set, so the transfer field reads 31. Printed as a signed number the
  // dataspace would be negative, not 4290772992.
  EXPECT_EQ(cv::ProtoTfFromHwcTf(tf31), proto::TRANSFER_UNSPECIFIED);
  EXPECT_EQ(log.Messages(WARNING),
            (std::vector<std::string>{
                "unrecognized hwc standard " + std::to_string((13u << 16) | (1u << 27)),
                "unrecognized hwc transfer " + std::to_string((9u << 22) | (1u << 16)),
                "unrecognized hwc transfer 4290772992"}));
}

TEST(CalibrationValuesTest, RoundTripOfEveryNamedValue) {
  LogCapture log;
  for (int s = 0; s < proto::STANDARD_MAX; ++s) {
    EXPECT_EQ(cv::ProtoStdFromHwcStd(cv::HwcStdFromProtoStd(static_cast<proto::Standard>(s))), s);
  }
  for (int t = 0; t < proto::TRANSFER_MAX; ++t) {
    EXPECT_EQ(cv::ProtoTfFromHwcTf(cv::HwcTfFromProtoTf(static_cast<proto::Transfer>(t))), t);
  }
  // An empty log shows that neither direction warned for a named value.
  EXPECT_EQ(log.Lines().size(), 0u);
}

// The store's static members answer as the conversions themselves.
TEST(CalibrationValuesTest, StoreStaticsForward) {
  using Store = test::Store;
  LogCapture log;
  EXPECT_EQ(DataspaceBits(Store::HwcStdFromProtoStd(static_cast<proto::Standard>(10))), 0xA0000u);
  EXPECT_EQ(DataspaceBits(Store::HwcTfFromProtoTf(static_cast<proto::Transfer>(4))), 0x1000000u);
  EXPECT_EQ(Store::Lut3dTargetFromProtoTarget(static_cast<proto::Lut3dTarget>(103)), 103u);
  EXPECT_EQ(Store::ProtoStdFromHwcStd(Dataspace::STANDARD_DCI_P3), proto::STANDARD_DCI_P3);
  EXPECT_EQ(Store::ProtoTfFromHwcTf(Dataspace::TRANSFER_HLG), proto::TRANSFER_HLG);
  EXPECT_EQ(log.Lines().size(), 0u);
  EXPECT_EQ(Store::Lut3dTargetFromProtoTarget(proto::LUT3D_TARGET_MAX), LUT3D_TARGET_UNKNOWN);
  EXPECT_EQ(log.Messages(WARNING), std::vector<std::string>{"unrecognized lut3d target104"});
}

}  // namespace
}  // namespace lumetra::kest
