// Bodies of the HDR tone-curve operations of KestPipelineBase: the gain LUT
// the composer asks for a layer, and the service tone-mapping LUT and
// ambient tuning resets. Included by kest_pipeline_base_impl.h only.
#pragma once

#include <android-base/logging.h>

#include <cmath>
#include <utility>

#include "kest/pipeline/kest_pipeline_base.h"

namespace lumetra::kest {

#include "kest/pipeline/kest_pipeline_template.h"  // defines KEST_PIPELINE_TEMPLATE, KEST_PIPELINE

KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::ComputeTmLut(const LayerColorData& layer, std::vector<float>& lut) const {
  const Dataspace tf = DataspaceTransfer(layer.dataspace);
  if (DataspaceStandard(layer.dataspace) != Dataspace::STANDARD_BT2020 ||
      (tf != Dataspace::TRANSFER_ST2084 && tf != Dataspace::TRANSFER_HLG)) {
    return -22;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const bool pq = tf == Dataspace::TRANSFER_ST2084;
  const float max_in = pq ? 10000.0f : 1000.0f;
  CalDataPtr store = GetCalData();
  const float peak = HdrPeakNits(store.get(), last_scene_.bm, last_scene_.dbv, pq);
  const auto transfer = static_cast<colormath::Transfer>(DataspaceBits(tf) >> 22);
  const auto& encoder = dpp_[0]->dtm;
  int status;
  if (IsHdr10Plus(layer)) {
    const auto& d = layer.dynamic_metadata;
    status =
        encoder.ComputeHdr10PlusLut(transfer, d.tm_knee_x, d.tm_knee_y, d.bezier_curve_anchors,
                                    d.display_maximum_luminance, Hdr10PlusMaxRgb(d), peak, lut);
    if (status != 0) LOG(ERROR) << "failed to compute hdr10+ lut error: " << status;
  } else {
    status = encoder.ComputeHdrLut(transfer, max_in, peak, tm_lut_, hdr10_ootf_, lut);
    if (status != 0) LOG(ERROR) << "failed to create hdr lut error: " << status;
  }
  return status;
}

KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::UpdateTmLut(bool normalized, float scale, const std::vector<double>& x,
                               const std::vector<double>& y) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = x.size();
  if (n < 2) {
    LOG(ERROR) << "insufficient tm lut nodes";
    return -22;
  }
  // Every y is read at the index of its x: fewer y values are refused
  // before any read, as are values that are not numbers.
  bool finite = std::isfinite(scale) && y.size() >= n;
  for (size_t i = 0; finite && i < n; ++i) finite = std::isfinite(x[i]) && std::isfinite(y[i]);
  if (!finite || x[0] < 0.0 || y[0] < 0.0 || (normalized && (x[n - 1] > 1.0 || y[n - 1] > 1.0))) {
    LOG(ERROR) << "invalid lut data";
    return -22;
  }
  // The new curve replaces the old one only once every node is taken: a
  // refused request leaves the frames the curve they had.
  colormath::Lut1dXY lut;
  for (size_t i = 0; i < n; ++i) {
    const double nx = normalized ? x[i] * 10000.0 : x[i];
    const double ny = normalized ? y[i] * scale : y[i];
    if (int status = lut.AddNode(nx, ny); status != 0) {
      LOG(ERROR) << "invalid lut data error: " << status;
      return status;
    }
  }
  tm_lut_ = std::move(lut);
  ++tm_inputs_;
  if (CalDataPtr store = GetCalData()) store->SetModified();
  return 0;
}

KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::ResetTmLut() {
  std::lock_guard<std::mutex> lock(mutex_);
  tm_lut_.Clear();
  ++tm_inputs_;
  if (CalDataPtr store = GetCalData()) store->SetModified();
}

KEST_PIPELINE_TEMPLATE
void KEST_PIPELINE::ResetAmbientParams() {
  std::lock_guard<std::mutex> lock(mutex_);
  ambient_params_ = colormath::CorvoAmbientTmParams{};
  ++tm_inputs_;
  if (CalDataPtr store = GetCalData()) store->SetModified();
}

#undef KEST_PIPELINE
#undef KEST_PIPELINE_TEMPLATE

}  // namespace lumetra::kest
