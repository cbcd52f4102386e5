// Built-in images of the kernel LTM register structures. A new histogram or
// rendering configuration starts as a copy of its template; the present-time
// update then writes the geometry fields. The templates are constants in
// read-only data, sent to the driver byte for byte as they are.
#pragma once

#include "platform/drm_vs_ltm.h"

namespace lumetra::tavo {

extern const drm_vs_ltm_histogram_config kLtmHistogramConfigTemplate;
extern const drm_vs_ltm_rendering_config_v2 kLtmRenderingConfigTemplate;

}  // namespace lumetra::tavo
