// The calibration service of the tavo library object.
#include "tavo/tavo_pipeline.h"
// The pipeline first: the service's operations are written over its stage sets.
#include "kest/kest_service_impl.h"

template class lumetra::kest::KestLumetraService<lumetra::ILumetraTavo,
                                                 lumetra::tavo::TavoPipeline>;
