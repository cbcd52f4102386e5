// The stage encoders of the tavo pipeline with the register formats the
// pipeline builds them with, shared by the decoder fuzz targets and their
// seed generator.
#pragma once

#include "stages/marl/marl_cgc.h"
#include "stages/marl/marl_matrix.h"
#include "stages/tavo/tavo_default_tables.h"
#include "stages/tavo/tavo_dqe_ctrl.h"
#include "stages/tavo/tavo_seg_flex_lut_stage.h"
#include "stages/tavo/tavo_seg_flex_tf.h"

namespace lumetra::fuzz {

struct PipelineStages {
  tavo::TavoSegFlexTf<tavo::FlexSegLutConfig<129>> eotf{4096, 12, 16777215, 24};
  tavo::TavoSegFlexTf<tavo::FlexSegLutConfig<129>> degamma{1024, 10, 16383, 14};
  tavo::TavoSegFlexTf<tavo::FlexSegLutConfig<65>> oetf{16777216, 24, 16777215, 24};
  tavo::TavoRegammaLut regamma{&tavo::kRegammaDefaultTable, 16384, 14, 16383, 14};
  marl::MarlCgc cgc{marl::MarlCgc::kPipelineBitDepth, marl::MarlCgc::kPipelineMaxValue};
  marl::MarlMatrix32 gm{marl::kGmCoeffFormat, marl::kGmOffsetFormat};
  marl::MarlMatrix16 lm{marl::kDqeMatrixCoeffFormat, marl::kLinearMatrixOffsetFormat};
  tavo::TavoDqeCtrl dqe_ctrl{&tavo::kDqeControlDefault};
};

inline const PipelineStages& Stages() {
  static const PipelineStages* stages = new PipelineStages();
  return *stages;
}

}  // namespace lumetra::fuzz
