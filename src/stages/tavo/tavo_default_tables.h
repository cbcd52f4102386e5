// Built-in configurations of the pipeline's stages, used when the calibration
// store holds nothing for a key, shown by the calibration service as defaults
// and read by the calibration generation for its regamma grid. They are
// constants in read-only data, in the register layouts of their stages; stages
// hold plain pointers to them.
#pragma once

#include <array>

#include "stages/marl/lumetra_marl_intf.h"
#include "stages/marl/marl_matrix.h"
#include "stages/tavo/lumetra_tavo_intf.h"
#include "stages/tavo/tavo_seg_flex_lut_stage.h"
#include "stages/tavo/tavo_seg_flex_tf.h"

namespace lumetra::tavo {

using EotfDefaultTable = TransferDefaultTable<FlexSegLutConfig<129>>;
using OetfDefaultTable = TransferDefaultTable<FlexSegLutConfig<65>>;
using RegammaDefaultTable =
    TransferDefaultTable<ILumetraTavo::IDqeData::IRegammaLutData::RegammaConfigType>;
using GmDefaultTable = marl::MatrixDefaultData<ILumetraMARL::MatrixConfigType<uint32_t>>;
using LmDefaultTable = marl::MatrixDefaultData<ILumetraMARL::MatrixConfigType<uint16_t>>;

// DPP EOTF of every channel (x range 4096, y maximum 16777215): every transfer
// code 0..11, one segment of step 32.
extern const EotfDefaultTable kEotfDefaultTable;
// DQE degamma (x range 1024, y maximum 16383): codes 1, 2 and 4, six segments.
extern const EotfDefaultTable kDegammaDefaultTable;
// DPP OETF of every channel (x range 2^24, y maximum 16777215): codes 1, 2, 4
// and 11, ten segments.
extern const OetfDefaultTable kOetfDefaultTable;
// DQE regamma (x range 16384, y maximum 16383): codes 1 and 4, the same curve
// in r, g and b, ten segments. Read directly: the linear entry (code 1) gives
// the calibration generation its x grid.
extern const RegammaDefaultTable kRegammaDefaultTable;
// DPP gamut matrix (1.0 = 65536, 19-bit fields): every source standard 0..12
// to BT709, BT2020 and DCI_P3; zero offsets.
extern const GmDefaultTable kGmDefaultTable;
// DQE linear matrix (1.0 = 2048, 13-bit fields): BT709 and BT2020 to DCI_P3;
// zero offsets.
extern const LmDefaultTable kLmDefaultTable;
// DQE control and dither: the built-in defaults of the configuration type.
extern const ILumetraTavo::IDqeData::IDqeControlData::DqeControlConfigType kDqeControlDefault;
// The 4x4 identity, the starting value of every 4x4 float matrix of the
// pipeline, is lumetra::kIdentityMatrix4x4 of common/lumetra_types.h.

}  // namespace lumetra::tavo
