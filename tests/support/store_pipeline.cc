/*
 * Supplies the stage objects and display record that a calibration store needs, without a full
 * pipeline, and compiles the store template for them. The stages start from the built-in default
 * tables, so a store can convert file tables before any panel is set.
 */
#include "support/store_pipeline.h"

#include <utility>

#include "stages/tavo/tavo_default_tables.h"

namespace lumetra::test {

// In the LUT stages each axis end is 2 to the power of the bit count after it, and each maximum
// value is one less than such a power: 4096 goes with 12, 16383 with 14. Change them in pairs.
StorePipeline::StorePipeline(std::string panel_name, std::string panel_serial)
    : panel_name_(std::move(panel_name)),
      panel_serial_(std::move(panel_serial)),
      eotf_(&tavo::kEotfDefaultTable, 4096, 12, 16777215, 24),
      gm_(marl::kGmCoeffFormat, marl::kGmOffsetFormat, &tavo::kGmDefaultTable),
      oetf_(&tavo::kOetfDefaultTable, 16777216, 24, 16777215, 24),
      degamma_(&tavo::kDegammaDefaultTable, 1024, 10, 16383, 14),
      lm_(marl::kDqeMatrixCoeffFormat, marl::kLinearMatrixOffsetFormat, &tavo::kLmDefaultTable),
      cgc_(marl::MarlCgc::kPipelineBitDepth, marl::MarlCgc::kPipelineMaxValue),
      regamma_(&tavo::kRegammaDefaultTable, 16384, 14, 16383, 14),
      dqe_ctrl_(&tavo::kDqeControlDefault) {}

DisplayInfo SampleDisplayInfo(const PanelModel& model) {
  DisplayInfo info;
  info.panel_name = model.name;
  info.panel_serial = model.serial;
  // The values are positional, so their order must follow the struct's fields. The last two of
  // each mode meet at 0.5, so together the modes span 0 to 1.
  info.brightness_ranges[BM_NOMINAL] = {model.nominal.nits_min,
                                        model.nominal.nits_max,
                                        model.nominal.dbv_min,
                                        model.nominal.dbv_max,
                                        false,
                                        0.0f,
                                        0.5f};
  info.brightness_ranges[BM_HBM] = {model.hbm.nits_min,
                                    model.hbm.nits_max,
                                    model.hbm.dbv_min,
                                    model.hbm.dbv_max,
                                    true,
                                    0.5f,
                                    1.0f};
  return info;
}

// The store the library builds over its pipeline, instantiated here once
// for every test and benchmark.
}  // namespace lumetra::test

// An explicit instantiation must stand in a namespace enclosing the template, hence its place
// after the closing brace.
template class lumetra::kest::CalibrationData<lumetra::ILumetraTavo, lumetra::test::StorePipeline,
                                              lumetra::test::StoreStorage>;
