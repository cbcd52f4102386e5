// On-device calibration generation of a pipeline: cross-calibration and
// smooth calibration run for one display and written into a calibration
// store, with the operations that apply cross-calibration results to a
// store. Included by kest_pipeline_base_impl.h only.
#pragma once

#include <android-base/logging.h>

#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/service_data.h"
#include "kest/incal/ddic_reader_intf.h"
#include "kest/incal/kest_smooth_cal.h"
#include "kest/incal/kest_xcal_inference.h"
#include "kest/incal/rgbw_ddic_reader_intf.h"
#include "kest/pipeline/kest_pipeline_base.h"

namespace lumetra::kest {

namespace cal_gen {

// The largest output and the largest input differ by one (16383 and 16384). Calls below take both
// as neighbouring arguments of the same type, so the compiler will not notice if they are
// exchanged.
inline constexpr unsigned kRegammaMaxOut = 16383;
inline constexpr unsigned kRegammaLen = 257;
inline constexpr unsigned kRegammaMaxIn = 16384;
inline constexpr unsigned kCgcLen = 4913;
// Three channels with an x and a y table each: 6 * 257 = 1542 values.
inline constexpr size_t kRegammaSvcValues = 6 * kRegammaLen;

inline const char* ResultName(CalGenResult result) {
  switch (result) {
    case CalGenResult::SUCCESSFUL:
      return "SUCCESSFUL";
    case CalGenResult::FAILED:
      return "FAILED";
    case CalGenResult::SKIPPED:
      return "SKIPPED";
  }
  // The switch has no default, so the compiler can warn about an enumerator that is not handled.
  // This line is reached only by a value outside the three named ones.
  return "FAILED";
}

// A regamma in service form: the six 257-value views r.x, r.y, g.x, g.y,
// b.x, b.y.
inline svc::RgbTransferLut RegammaView(const std::vector<double>& values) {
  // Table i starts at i * 257, so g.y, which is view(3), starts at 771. The views refer to values,
  // which must outlive the result and hold at least 1542 numbers; callers check the size first.
  auto view = [&values](uint32_t i) { return svc::Lut(values, i * kRegammaLen, kRegammaLen); };
  return svc::RgbTransferLut{{view(0), view(1)}, {view(2), view(3)}, {view(4), view(5)}};
}

}  // namespace cal_gen

#include "kest/pipeline/kest_pipeline_template.h"  // defines KEST_PIPELINE_TEMPLATE, KEST_PIPELINE
#include "platform/trace.h"

// Takes the x positions from the default grey tracking regamma: it is converted to service form,
// where the first 257 values are r.x, and these serve for all channels. The result is empty when
// there are no defaults, that target is not valid, or the conversion fails or comes out short.
// Callers must treat empty as a failure.
KEST_PIPELINE_TEMPLATE
std::vector<uint32_t> KEST_PIPELINE::RegammaXPositions() const {
  const auto* defaults = dqe_->regamma.Defaults();
  if (defaults == nullptr || defaults->valid[REGAMMA_TARGET_GREY_TRACKING] == 0) return {};
  std::vector<double> svc;
  if (dqe_->regamma.OutputToService(defaults->configs[REGAMMA_TARGET_GREY_TRACKING], svc) != 0 ||
      svc.size() < cal_gen::kRegammaLen) {
    return {};
  }
  // The conversion from double to uint32_t cuts off any fraction.
  return std::vector<uint32_t>(svc.begin(), svc.begin() + cal_gen::kRegammaLen);
}

// Fills config from the six-table service form. Input with fewer than 1542 values or with an
// invalid view returns -22 before config is touched; values past 1542 are ignored.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::RegammaFromService(const std::vector<double>& values,
                                      typename CalData::RegammaConfig& config) const {
  if (values.size() < cal_gen::kRegammaSvcValues) return -22;
  const svc::RgbTransferLut view = cal_gen::RegammaView(values);
  if (!view.Valid()) return -22;
  return dqe_->regamma.PopulateFromService(config, view);
}

// Converts the config back to service form and rejects it if the y table of any channel holds
// nothing but zeros. This way the check covers what the config really holds, not the values it was
// filled from.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::ValidateRegamma(const typename CalData::RegammaConfig& config) const {
  std::vector<double> svc;
  if (dqe_->regamma.OutputToService(config, svc) != 0 || svc.size() < cal_gen::kRegammaSvcValues) {
    return -22;
  }
  for (size_t channel = 0; channel < 3; ++channel) {
    // Skips the x tables: the y tables of channels 0, 1 and 2 start at 257, 771 and 1285.
    const size_t first = (2 * channel + 1) * cal_gen::kRegammaLen;
    bool all_zero = true;
    // all_zero is part of the loop condition, so the scan stops at the first value that is not
    // zero.
    for (size_t i = 0; i < cal_gen::kRegammaLen && all_zero; ++i) all_zero = svc[first + i] == 0;
    if (all_zero) {
      LOG(ERROR) << "Regamma LUT channel invalid: all zeros";
      return -22;
    }
  }
  return 0;
}

// Replaces the CGCs of one dataspace for both brightness modes, or for neither. A return of 0 does
// not prove a replacement: when either mode has no service LUT, the store is left as it was and 0
// is returned as well.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::ApplyXCalCgc(CalData& store, IXcalService& xcal, CalFileSourceType source,
                                Dataspace dataspace) {
  std::vector<double> nbm;
  std::vector<double> hbm;
  if (xcal.FetchCgcServiceLut(nbm, true, dataspace) != 0 ||
      xcal.FetchCgcServiceLut(hbm, false, dataspace) != 0) {
    std::ostringstream ds;
    // The hex flag is set on a separate stream so that it does not carry over to the rest of the
    // log line.
    ds << std::hex << static_cast<uint32_t>(dataspace);
    LOG(INFO) << "No service LUT available for ds 0x" << ds.str()
              << ", preserving loaded calibration file data.";
    return 0;
  }
  // config is allocated before it is filled, so a pointer that is set does not mean success; only
  // the returned status tells.
  auto fill = [this](const std::vector<double>& values,
                     std::shared_ptr<typename CalData::CgcConfig>& config) {
    // Three channels of 4913 values: 14739 are needed, with the second channel starting at 4913
    // and the third at 9826.
    if (values.size() < 3 * cal_gen::kCgcLen) return -22;
    config = std::make_shared<typename CalData::CgcConfig>();
    const svc::RgbLut view{svc::Lut(values, 0, cal_gen::kCgcLen),
                           svc::Lut(values, cal_gen::kCgcLen, cal_gen::kCgcLen),
                           svc::Lut(values, 2 * cal_gen::kCgcLen, cal_gen::kCgcLen)};
    return dqe_->cgc.PopulateFromService(*config, view);
  };
  std::shared_ptr<typename CalData::CgcConfig> nbm_cgc;
  std::shared_ptr<typename CalData::CgcConfig> hbm_cgc;
  const int nbm_status = fill(nbm, nbm_cgc);
  const int hbm_status = fill(hbm, hbm_cgc);
  // Joining the two codes with OR keeps the result nonzero if either failed; -22 with 0 gives -22.
  if (nbm_status != 0 || hbm_status != 0) return nbm_status | hbm_status;
  // One swap of both modes, with the colour data's pre-combined CGCs made
  // again from the new calibration CGCs.
  store.ReplaceCalibrationCgcs(dataspace, std::move(nbm_cgc), std::move(hbm_cgc));
  store.AddConfigSource(ConfigTypeID::Cgc, source);
  return 0;
}

// Brings both golden CGCs into service form and hands them to the inference together with the
// native regammas. The store is not touched here; GenerateXCalStep moves the result there with a
// later ApplyXCalCgc call. The regamma vectors go in by non-const reference, so the caller should
// not count on them being unchanged.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::AnchorCgc(KestXCalInference& xcal, const typename CalData::CgcConfig& golden_nbm,
                             const typename CalData::CgcConfig& golden_hbm,
                             std::vector<double>& regamma_nbm, std::vector<double>& regamma_hbm,
                             Dataspace dataspace) {
  std::vector<double> nbm;
  std::vector<double> hbm;
  int status = dqe_->cgc.OutputToService(golden_nbm, nbm);
  if (status != 0) return status;
  status = dqe_->cgc.OutputToService(golden_hbm, hbm);
  if (status != 0) return status;
  return xcal.AnchorXCal(display_info_.panel_name, display_info_.panel_serial, nbm, hbm,
                         cal_gen::kCgcLen, dqe_->cgc.MaxValue(), regamma_nbm, regamma_hbm,
                         cal_gen::kRegammaLen, cal_gen::kRegammaMaxIn, cal_gen::kRegammaMaxOut,
                         dataspace);
}

// Builds and checks the regammas of both modes first and only then changes the store, so a failure
// in either mode leaves both as they were. The native table is required; the grey tracking one is
// optional and is left out when the service returns it empty.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::ApplyXCalRegamma(CalData& store, IXcalService& xcal, CalFileSourceType source) {
  using Config = typename CalData::RegammaConfig;
  const std::vector<uint32_t> x32 = RegammaXPositions();
  const std::vector<unsigned> x(x32.begin(), x32.end());
  // Without x positions the loop below ends at once, and control reaches the same failure path as
  // a failed fetch.
  int failed = x.empty() ? -22 : 0;
  struct Mode {
    BrightnessMode bm;
    std::shared_ptr<Config> native;
    std::shared_ptr<Config> grey;
  };
  std::vector<Mode> modes{{BM_NOMINAL, nullptr, nullptr}, {BM_HBM, nullptr, nullptr}};
  for (Mode& mode : modes) {
    // A failure in the first mode makes the second pointless, since nothing is stored unless both
    // succeed.
    if (failed != 0) break;
    std::vector<double> native;
    std::vector<double> grey;
    int status =
        xcal.FetchRegammaServiceLut(native, grey, x, cal_gen::kRegammaMaxIn, mode.bm == BM_NOMINAL);
    if (status == 0) {
      mode.native = std::make_shared<Config>();
      status = RegammaFromService(native, *mode.native);
    }
    // An empty grey table is not an error: mode.grey stays null and no entry is made for it in the
    // replacement list.
    if (status == 0 && !grey.empty()) {
      mode.grey = std::make_shared<Config>();
      status = RegammaFromService(grey, *mode.grey);
    }
    if (status == 0) status = ValidateRegamma(*mode.native);
    failed |= status;
  }
  if (failed != 0) {
    LOG(ERROR) << "ApplyXCalRegamma failed, preserving loaded calibration file data.";
    // Callers get a negative code on failure, even if a helper reported a positive one.
    return failed < 0 ? failed : -22;
  }
  std::vector<std::tuple<BrightnessMode, RegammaTarget, std::shared_ptr<const Config>>> replacement;
  for (Mode& mode : modes) {
    replacement.emplace_back(mode.bm, REGAMMA_TARGET_NATIVE, std::move(mode.native));
    if (mode.grey != nullptr) {
      replacement.emplace_back(mode.bm, REGAMMA_TARGET_GREY_TRACKING, std::move(mode.grey));
    }
  }
  // One swap: no frame finds the tables empty.
  store.ReplaceRegammas(replacement);
  store.AddConfigSource(ConfigTypeID::Regamma, source);
  return 0;
}

// Forwards the request with this panel's name and serial, the same pair GenerateXCalStep uses when
// it asks whether an overwrite exists.
KEST_PIPELINE_TEMPLATE
int KEST_PIPELINE::ProcessAiCalRgbwOverwrite(const std::vector<double>& request,
                                             std::vector<double>& reply) {
  const DdicReaderInterface::PanelData panel(display_info_.panel_name, display_info_.panel_serial);
  return RgbwDdicReaderInterface::ProcessAiCalRgbwOverwrite(panel, request, reply);
}

// Copies the strings under the lock because the generation steps write them. The order is smooth
// calibration, cross-calibration, DDIC offset, plugin, whereas GenerateCal takes the
// cross-calibration version before the smooth one. All are strings, so a mix-up would compile.
KEST_PIPELINE_TEMPLATE
std::array<std::string, 4> KEST_PIPELINE::CalGenVersions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {scal_ver_, xcal_ver_, ddic_offset_ver_, aical_plugin_ver_};
}

// Runs cross-calibration and writes it to the store in steps: P3 CGCs, anchored BT90 CGCs,
// regammas, then the gamut. Each step is stored as it completes, so FAILED can leave earlier steps
// in the store, while the recorded versions change only on success. SKIPPED returns before the
// store is touched.
KEST_PIPELINE_TEMPLATE
CalGenResult KEST_PIPELINE::GenerateXCalStep(CalData& store, bool serial_changed,
                                             const std::string& xcal_ver,
                                             const std::string& ddic_offset_ver,
                                             const std::string& aical_plugin_ver) {
  // Large (three pools of 500 tables): built for this run only.
  auto xcal = std::make_unique<KestXCalInference>();
  const std::string& name = display_info_.panel_name;
  const std::string& serial = display_info_.panel_serial;
  // The first steps read the panel's RGBW, which is remembered also when
  // the run stops at the skip test or fails later.
  const int begun = xcal->BeginXCal(name, serial, cal_gen::kRegammaMaxOut, cal_gen::kRegammaLen,
                                    dqe_->cgc.MaxValue(), cal_gen::kCgcLen);
  RecordPanelRgbw(xcal->LastPanelRgbw());
  if (begun != 0) return CalGenResult::FAILED;
  const DdicReaderInterface::PanelData panel(name, serial);
  const bool overwrite = RgbwDdicReaderInterface::HasAiCalRgbwOverwrite(panel);
  // Read once and kept, so the versions compared here are the very ones recorded at the end.
  const std::string current_offset_ver = DdicReaderInterface::GetDdicOffsetVersion();
  const std::string current_plugin_ver = DdicReaderInterface::GetAicalPluginVersion();
  // A skip needs the same serial and a saved version equal to the current one. The offset and
  // plugin versions must match too, unless an RGBW overwrite exists: with an unchanged xcal
  // version but a new offset version, the run goes on without an overwrite and is skipped with
  // one.
  if (!serial_changed && !xcal_ver.empty() && xcal_ver == xcal->XcalVersion() &&
      (overwrite ||
       (current_offset_ver == ddic_offset_ver && current_plugin_ver == aical_plugin_ver))) {
    LOG(INFO) << "GenerateXCal"
              << ": Calibration is done before. Skip running.";
    return CalGenResult::SKIPPED;
  }
  // The versions tell after the first steps whether the saved calibration
  // still holds; only a calibration that is used is predicted, so a run
  // that would be thrown away cannot fail the load of one that holds.
  if (xcal->PredictXCal() != 0) return CalGenResult::FAILED;

  if (ApplyXCalCgc(store, *xcal, CalFileSourceType::Factory, Dataspace::STANDARD_DCI_P3) != 0) {
    return CalGenResult::FAILED;
  }

  // Fetched before the BT90 CGCs are replaced below, since they are the reference for the
  // anchoring. lock() keeps them alive through it. If either mode is missing, the whole BT90 part
  // is left out and the run goes on.
  auto golden_nbm =
      store.GetCgc(BM_NOMINAL, Dataspace::VENDOR_STANDARD_BT90, LUT3D_TARGET_P3_NATIVE).lock();
  auto golden_hbm =
      store.GetCgc(BM_HBM, Dataspace::VENDOR_STANDARD_BT90, LUT3D_TARGET_P3_NATIVE).lock();
  if (golden_nbm != nullptr && golden_hbm != nullptr) {
    const std::vector<uint32_t> x32 = RegammaXPositions();
    if (x32.empty()) {
      LOG(ERROR) << "GenerateXCal"
                 << ": Default regamma not available!";
      return CalGenResult::FAILED;
    }
    const std::vector<unsigned> x(x32.begin(), x32.end());
    std::vector<double> nbm_native, nbm_grey, hbm_native, hbm_grey;
    // The tests run from left to right, so the anchoring starts only after the native regammas of
    // both modes were fetched. The grey tables come with the same call and are not used here.
    if (xcal->FetchRegammaServiceLut(nbm_native, nbm_grey, x, cal_gen::kRegammaMaxIn, true) != 0 ||
        xcal->FetchRegammaServiceLut(hbm_native, hbm_grey, x, cal_gen::kRegammaMaxIn, false) != 0 ||
        AnchorCgc(*xcal, *golden_nbm, *golden_hbm, nbm_native, hbm_native,
                  Dataspace::VENDOR_STANDARD_BT90) != 0) {
      return CalGenResult::FAILED;
    }
    if (ApplyXCalCgc(store, *xcal, CalFileSourceType::Factory, Dataspace::VENDOR_STANDARD_BT90) !=
        0) {
      return CalGenResult::FAILED;
    }
  }

  if (ApplyXCalRegamma(store, *xcal, CalFileSourceType::Factory) != 0) return CalGenResult::FAILED;
  // Reached only once the CGCs and regammas are in place; an earlier failure keeps the store's DQE
  // control.
  store.DelDqeControl();

  std::vector<double> nbm_gamut;
  std::vector<double> hbm_gamut;
  const int nbm_status = xcal->GetDisplayGamut(nbm_gamut, true);
  const int hbm_status = xcal->GetDisplayGamut(hbm_gamut, false);
  DisplayData& display = store.GetDisplayData();
  display.DelGamut();
  // Passes a failed fetch on as it is. The first 12 values are the gamut and a 13th, if present,
  // is its dbv; with exactly 12 the dbv stays 0.
  auto set = [&display](BrightnessMode bm, int fetched, const std::vector<double>& values) {
    if (fetched != 0) return fetched;
    if (values.size() < 12) {
      LOG(ERROR) << "not enough data";
      return -22;
    }
    svc::DisplayGamut gamut{svc::Lut(values, 0, 12), 0};
    if (values.size() > 12) gamut.dbv = static_cast<uint32_t>(values[12]);
    return display.PopulateFromService(bm, svc::DisplayGamut::kPostCalibration, gamut);
  };
  const int nbm_set = set(BM_NOMINAL, nbm_status, nbm_gamut);
  const int hbm_set = set(BM_HBM, hbm_status, hbm_gamut);
  if (nbm_set != 0 || hbm_set != 0) return CalGenResult::FAILED;
  display.config_sources_.AddConfigSource(ConfigTypeID::PostCalGamut, CalFileSourceType::Factory);
  // The lock covers only the three strings, so Dump and CalGenVersions, which take the same mutex,
  // do not have to wait for the whole run.
  std::lock_guard<std::mutex> lock(mutex_);
  xcal_ver_ = xcal->XcalVersion();
  ddic_offset_ver_ = current_offset_ver;
  aical_plugin_ver_ = current_plugin_ver;
  return CalGenResult::SUCCESSFUL;
}

// Runs the smooth calibration and replaces the store's calibration tables per dbv band. Bands that
// were refused keep their old tables, while the others are still replaced, so FAILED does not mean
// that the store is unchanged.
KEST_PIPELINE_TEMPLATE
CalGenResult KEST_PIPELINE::GenerateSmoothCalStep(CalData& store, bool serial_changed,
                                                  const std::string& scal_ver, bool debug) {
  const std::vector<uint32_t> x = RegammaXPositions();
  if (x.empty()) {
    LOG(ERROR) << "GenerateSmoothCal"
               << ": Default regamma not available!";
    return CalGenResult::FAILED;
  }
  smoothcal::KestSmoothCal smooth(x, cal_gen::kRegammaMaxIn, cal_gen::kRegammaMaxOut);
  // Init must come first: the version test and the run below both work on the initialised object.
  if (smooth.Init(display_info_.panel_name, display_info_.panel_serial) != 0) {
    LOG(ERROR) << "GenerateSmoothCal"
               << ": Init failed!";
    return CalGenResult::FAILED;
  }
  // Only the smooth calibration's own version counts here; the offset and plugin versions play no
  // part in this skip.
  if (!serial_changed && !scal_ver.empty() && scal_ver == smooth.Version()) {
    LOG(INFO) << "GenerateSmoothCal"
              << ": Calibration is done before. Skip running.";
    return CalGenResult::SKIPPED;
  }
  if (smooth.Run(debug) != 0) {
    LOG(ERROR) << "GenerateSmoothCal"
               << ": Run failed!";
    return CalGenResult::FAILED;
  }
  // Keyed by dbv, with one regamma of at least 1542 values for each band.
  std::map<uint32_t, std::vector<double>> exported;
  if (smooth.ExportRegamma(exported) != 0) return CalGenResult::FAILED;

  // Every band's table is made before the store changes.
  const uint32_t rate = static_cast<uint32_t>(smooth.TargetRefreshRate());
  std::vector<typename CalData::RrRegammaEntry> entries;
  for (const auto& [dbv, values] : exported) {
    // The size is tested first because RegammaView needs all six tables to be there.
    if (values.size() < cal_gen::kRegammaSvcValues || !cal_gen::RegammaView(values).Valid()) {
      LOG(ERROR) << "GenerateSmoothCal"
                 << ": invalid svc_rgblut";
      return CalGenResult::FAILED;
    }
    auto config = std::make_shared<typename CalData::RegammaConfig>();
    if (RegammaFromService(values, *config) != 0) return CalGenResult::FAILED;
    entries.push_back({0, rate, dbv, 0, 0, std::move(config)});
  }
  // A band the run refused keeps the table it had; the others are replaced
  // in one swap.
  const std::set<uint32_t>& refused = smooth.RefusedBands();
  const int replaced = store.ReplaceRrRegammas(RR_REGAMMA_SOURCE_CALIBRATION, entries, refused);
  // With nothing exported no table is new, so the recorded source stays as it was.
  if (!entries.empty()) store.AddConfigSource(ConfigTypeID::RrRegamma, CalFileSourceType::Factory);
  if (replaced != 0) return CalGenResult::FAILED;
  if (!refused.empty()) {
    // Not done: the version is not recorded, so the next generation runs
    // the smooth calibration again.
    std::string bands;
    for (uint32_t dbv : refused) bands += " " + std::to_string(dbv);
    LOG(ERROR) << "GenerateSmoothCal"
               << ": dbv bands refused, their tables kept:" << bands;
    return CalGenResult::FAILED;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded only when no band was refused and the swap succeeded; this string is what lets a
  // later run be skipped.
  scal_ver_ = smooth.Version();
  return CalGenResult::SUCCESSFUL;
}

// Runs both calibrations on one store, cross-calibration first, and returns their results in that
// order. A null store means the pipeline's current one. The version arguments describe the saved
// calibration and are compared with the current versions to decide on a skip.
KEST_PIPELINE_TEMPLATE
std::pair<CalGenResult, CalGenResult> KEST_PIPELINE::GenerateCal(
    CalDataPtr store, const std::string& serial, std::string xcal_ver, std::string scal_ver,
    std::string ddic_offset_ver, std::string aical_plugin_ver, bool debug) {
  if (store == nullptr) store = GetCalData();
  // serial belongs to the saved calibration. If it differs from the panel's, neither step may be
  // skipped, even when all the versions match.
  const bool serial_changed = serial != display_info_.panel_serial;
  LOG(INFO) << "GenerateCal"
            << " called";

  CalGenResult xcal = CalGenResult::FAILED;
  {
    // The braces end the trace section before the result is logged, so the trace covers the step
    // alone.
    platform::TraceSection trace("GenerateXCal");
    xcal = GenerateXCalStep(*store, serial_changed, xcal_ver, ddic_offset_ver, aical_plugin_ver);
  }
  LOG(INFO) << "xcal returned status = " << cal_gen::ResultName(xcal);

  CalGenResult scal = CalGenResult::FAILED;
  {
    platform::TraceSection trace("GenerateSmoothCal");
    // Runs whatever the first step returned: a failed or skipped cross-calibration does not stop
    // the smooth calibration, and the caller must look at both results.
    scal = GenerateSmoothCalStep(*store, serial_changed, scal_ver, debug);
  }
  LOG(INFO) << "smoothcal returned status = " << cal_gen::ResultName(scal);
  return {xcal, scal};
}

#undef KEST_PIPELINE
#undef KEST_PIPELINE_TEMPLATE

}  // namespace lumetra::kest
