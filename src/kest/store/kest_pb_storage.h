// Chip-family layer of the calibration file storage: the keys of the
// calibration file's maps, typed entry lists for the loaders, fresh entries
// for the savers and the file editor, and the whole-file check.
//
// Keys (the value names of the schema enumerations, spelt exactly):
//   dqes                 BrightnessMode name ("BM_NOMINAL", "BM_HBM")
//   dqe cgcs             Standard name "," Lut3dTarget name; in a version
//                        1.0.0 file Standard name "," "STANDARD_UNSPECIFIED"
//                        for the native target
//   lhbm_regammas        "<dbv low>,<dbv high>" (older form)
//   rr_regammas          "<refresh rate>,<dbv>" (older form)
// Number pairs are "0x" hexadecimal or decimal (never octal; a decimal
// number may carry a sign), may carry blanks around each number, and lie in
// 0..2147483647.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <tuple>

#include "common/calibration_pb_storage.h"
#include "common/lumetra.pb.h"
#include "stages/tavo/lumetra_tavo.pb.h"

namespace lumetra::proto::kest {

template <typename T>
class KestPbStorage : public CalibDataStorage<T> {
 public:
  // (standard, target, 3D LUT)
  using CgcList = std::list<std::tuple<Standard, Lut3dTarget, const GmLut3dRgb&>>;
  // (DBV low, DBV high, table)
  using LhbmRegammaList = std::list<std::tuple<int32_t, int32_t, const FlexTransferLutRgb&>>;
  // (refresh rate, DBV, table)
  using RrRegammaList = std::list<std::tuple<int32_t, int32_t, const FlexTransferLutRgb&>>;
  // (operation rate, refresh rate, DBV low, DBV high, table)
  using ExtLhbmRegammaList =
      std::list<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, const FlexTransferLutRgb&>>;
  // (operation rate, refresh rate, DBV, temperature low, temperature high, table)
  using ExtRrRegammaList = std::list<
      std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const FlexTransferLutRgb&>>;

  // The whole-file check: 0 or -22, logging the innermost problem first.
  int SocGeneralValidate() const override;
  // Check of the tables of one brightness mode: 0 or -22.
  virtual int ValidateDqe(const ::lumetra::proto::tavo::Dqe& dqe) const;

  // True for a version-1.0.0 file (metadata 1.0.0 exactly), which uses the
  // older key forms for 3D LUTs and regammas.
  bool IsVersion100File() const;

  // Parses "<number>,<number>". 0 or -22; `first` is written as soon as the
  // first number has converted.
  int GetNumberPair(const std::string& key, int& first, int& second) const;

  // The tables of `mode`, or null when the file has none.
  const ::lumetra::proto::tavo::Dqe* GetDqe(BrightnessMode mode) const;

  // Entry lists; the references point into the message and stay valid while
  // the message is not changed. Entries whose keys do not fit are skipped
  // with a warning.
  CgcList GetCgcs(BrightnessMode mode) const;
  LhbmRegammaList GetLhbmRegammas() const;
  RrRegammaList GetRrRegammas() const;
  ExtLhbmRegammaList GetExtLhbmRegammas() const;
  ExtRrRegammaList GetExtRrRegammas() const;

  // Writers: replace the entry of the key (or identity) by a fresh empty one
  // and return it, or null for a mode above BM_HBM or when memory runs out.
  // The pointers stay valid until the message changes again.
  GmLut3dRgb* AllocCgc(BrightnessMode mode, Standard standard, Lut3dTarget target);
  FlexTransferLutRgb* AllocRegamma(BrightnessMode mode, RegammaTarget target);
  FlexTransferLutRgb* AllocLhbmRegamma(uint32_t operation_rate, uint32_t refresh_rate,
                                       uint32_t dbv_low, uint32_t dbv_high);
  FlexTransferLutRgb* AllocRrRegamma(uint32_t operation_rate, uint32_t refresh_rate, uint32_t dbv,
                                     uint32_t temp_low, uint32_t temp_high);

 private:
  ::lumetra::proto::tavo::Dqe* MutableDqe(BrightnessMode mode);
};

extern template class KestPbStorage<::lumetra::proto::tavo::TavoLumetraCalibration>;

namespace tavo {

// The storage of a tavo calibration file:
// TavoPbStorage<lumetra::proto::tavo::TavoLumetraCalibration>.
template <typename T>
class TavoPbStorage : public KestPbStorage<T> {
 public:
  int SocGeneralValidate() const override { return KestPbStorage<T>::SocGeneralValidate(); }
  int ValidateDqe(const ::lumetra::proto::tavo::Dqe& dqe) const override {
    return KestPbStorage<T>::ValidateDqe(dqe);
  }
};

}  // namespace tavo
}  // namespace lumetra::proto::kest
