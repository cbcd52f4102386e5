/*
 * Builds the histogram configuration by copying the built-in template into the object's image and
 * pointing the stage record at that copy, and reports the grid size under the histogram lock.
 */
#include "tavo/ltm/tavo_ltm_histogram_config.h"

#include "tavo/ltm/tavo_ltm_templates.h"

namespace lumetra::tavo {

TavoLtmHistogramConfig::TavoLtmHistogramConfig()
    : template_(&kLtmHistogramConfigTemplate), image_(kLtmHistogramConfigTemplate) {
  bool changed = false;
  stage_.SetConfig(&image_, changed);
}

TavoLtmHistogramConfig::~TavoLtmHistogramConfig() = default;

std::string TavoLtmHistogramConfig::DumpState(unsigned /*indent*/) const {
  std::lock_guard lock(lock_);
  return "grid_rows:" + std::to_string(grid_rows_) + " grid_cols:" + std::to_string(grid_cols_);
}

}  // namespace lumetra::tavo
