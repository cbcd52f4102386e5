// The panel object of the marl and later generations.
#pragma once

#include "kest/pipeline/kest_stage_bases.h"

namespace lumetra::marl {

template <typename Pipeline>
using PanelImpl = kest::PanelBase<Pipeline>;

}  // namespace lumetra::marl
