// The library object: one pipeline per registered display, and every
// operation of the chip interface, each looking its display up in the
// registry and handing the work to the pipeline.
//
// Locking: the registry mutex guards only the map from display id to
// pipeline. Every operation copies the pipeline's shared pointer under it and
// works on the pipeline after releasing it, so the pipeline mutex is never
// taken inside it. A pipeline is built outside the registry mutex and only
// inserted under it, so adding a display never holds up the frames of the
// displays already running.
#pragma once

#include <android-base/logging.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/lumetra_types.h"
#include "kest/incal/aical_plugin_client.h"
#include "kest/service/kest_service.h"
#include "platform/trace.h"

namespace lumetra::kest {

template <typename Intf, typename Pipeline>
class LumetraKestImpl : public Intf {
 public:
  using PipelinePtr = std::shared_ptr<Pipeline>;
  using ColorModesMap = typename Intf::ColorModesMap;
  using PipelineFiles = typename Pipeline::PipelineFiles;

  // Registers the displays in list order and the calibration service (once
  // per process; a failure is logged and the library works on without it).
  explicit LumetraKestImpl(const std::vector<DisplayInfo>& displays);
  ~LumetraKestImpl() override = default;
  LumetraKestImpl(const LumetraKestImpl&) = delete;
  LumetraKestImpl& operator=(const LumetraKestImpl&) = delete;

  int Update(DisplayType display, const DisplayScene& scene) override {
    return this->Update(static_cast<int64_t>(static_cast<uint32_t>(display)), scene);
  }
  int Update(int64_t display, const DisplayScene& scene) override;
  int UpdatePresent(DisplayType display, const DisplayScene& scene) override {
    return this->UpdatePresent(static_cast<int64_t>(static_cast<uint32_t>(display)), scene);
  }
  int UpdatePresent(int64_t display, const DisplayScene& scene) override;
  bool IsRrCompensationEnabled(DisplayType display) override {
    return this->IsRrCompensationEnabled(static_cast<int64_t>(static_cast<uint32_t>(display)));
  }
  bool IsRrCompensationEnabled(int64_t display) override;
  const CalibrationInfo& GetCalibrationInfo(DisplayType display) const override {
    return this->GetCalibrationInfo(static_cast<int64_t>(static_cast<uint32_t>(display)));
  }
  const CalibrationInfo& GetCalibrationInfo(int64_t display) const override;
  const ColorModesMap& ColorModesAndRenderIntents(DisplayType display) const override {
    return this->ColorModesAndRenderIntents(static_cast<int64_t>(static_cast<uint32_t>(display)));
  }
  const ColorModesMap& ColorModesAndRenderIntents(int64_t display) const override;
  int GetBlendingProperty(DisplayType display, PixelFormat& format, Dataspace& dataspace,
                          bool& flag) const override {
    return this->GetBlendingProperty(static_cast<int64_t>(static_cast<uint32_t>(display)), format,
                                     dataspace, flag);
  }
  int GetBlendingProperty(int64_t display, PixelFormat& format, Dataspace& dataspace,
                          bool& flag) const override;
  const std::string& GetCalibratedSerialNumber(DisplayType display) const override {
    return this->GetCalibratedSerialNumber(static_cast<int64_t>(static_cast<uint32_t>(display)));
  }
  const std::string& GetCalibratedSerialNumber(int64_t display) const override;
  int GetBrightnessTable(DisplayType display,
                         std::unique_ptr<const IBrightnessTable>& table) const override {
    return this->GetBrightnessTable(static_cast<int64_t>(static_cast<uint32_t>(display)), table);
  }
  int GetBrightnessTable(int64_t display,
                         std::unique_ptr<const IBrightnessTable>& table) const override;
  int AddDisplay(const DisplayInfo& info) override;
  void RemoveDisplay(int64_t display) override;
  bool CheckUpdateNeeded(int64_t display, const DisplayScene& scene) override;
  bool IsEarlyPowerOnNeeded(DisplayType display, const DisplayInfo& info) override {
    return this->IsEarlyPowerOnNeeded(static_cast<int64_t>(static_cast<uint32_t>(display)), info);
  }
  bool IsEarlyPowerOnNeeded(int64_t display, const DisplayInfo& info) override;
  std::string Debug(int64_t, const std::string&, const std::string&, const std::string&,
                    const std::vector<std::string>&) override {
    return {};
  }
  int ComputeTmLut(int64_t display, const LayerColorData& layer,
                   std::vector<float>& lut) const override;
  const typename Intf::IPipelineData* GetPipelineData(DisplayType display) const override {
    return this->GetPipelineData(static_cast<int64_t>(static_cast<uint32_t>(display)));
  }
  const typename Intf::IPipelineData* GetPipelineData(int64_t display) const override;

  // ---- For the calibration service -----------------------------------------
  // The registered pipeline (possibly empty); empty for an unknown id.
  PipelinePtr GetPipelineImpl(int64_t display) const;
  // The ids whose entry holds a pipeline, ascending.
  std::vector<int64_t> GetPipelineIds() const;

  // Builds a display's pipeline: its file list, its stages and its
  // calibration. All AI-calibration plugin runs of the creation share one
  // deadline (aical::plugin::PluginDeadlineScope). Empty, after an ERROR
  // line, when memory runs out or an exception leaves the construction:
  // none leaves this function.
  PipelinePtr CreatePipeline(int64_t display_id, const DisplayInfo& info) const;
  // The display's seven calibration files.
  PipelineFiles BuildPipelineFiles(const DisplayInfo& info) const;

  // The four descriptors every display shares.
  const CalFileDesc& FactoryDesc() const { return factory_desc_; }
  const CalFileDesc& GoldenDesc() const { return golden_desc_; }
  const CalFileDesc& ColorDataDesc() const { return color_data_desc_; }
  const CalFileDesc& ColorDataDevDesc() const { return color_data_dev_desc_; }

 private:
  // The pipeline of a registered id with a pipeline; empty otherwise.
  PipelinePtr Find(int64_t display) const;
  void Store(int64_t display, PipelinePtr pipeline);

  CalFileDesc factory_desc_{"/mnt/vendor/persist/display/factory_cal", true,
                            CalFileSourceType::Factory};
  CalFileDesc golden_desc_{"/vendor/etc/display_golden_cal", false, CalFileSourceType::Golden};
  CalFileDesc color_data_desc_{"/vendor/etc/lumetradata_cal", false, CalFileSourceType::ColorData};
  CalFileDesc color_data_dev_desc_{"/vendor/etc/lumetradata_dev_cal", false,
                                   CalFileSourceType::ColorData};
  mutable std::mutex mutex_;
  std::map<int64_t, PipelinePtr> pipelines_;
};

// Static empty answers for ids that are not registered.
namespace registry_defaults {
inline const CalibrationInfo& EmptyCalibrationInfo() {
  static const CalibrationInfo info{};
  return info;
}
inline const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace registry_defaults

template <typename I, typename P>
LumetraKestImpl<I, P>::LumetraKestImpl(const std::vector<DisplayInfo>& displays) {
  LOG(INFO) << "library info: ";
  for (size_t position = 0; position < displays.size(); ++position) {
    const DisplayInfo& info = displays[position];
    int64_t id = info.display_id;
    if (id < 0) {
      if (static_cast<uint32_t>(info.display_type) >= DISPLAY_TYPE_MAX) {
        LOG(WARNING) << "invalid display type " << position;
        continue;
      }
      id = static_cast<int64_t>(static_cast<uint32_t>(info.display_type));
    }
    Store(id, CreatePipeline(id, info));
  }
  int status = KestLumetraService<I, P>::Register(this);
  if (status != 0) {
    LOG(ERROR) << "impl: vendor service failed to initialize."
               << " error: " << status;
  }
}

template <typename I, typename P>
auto LumetraKestImpl<I, P>::BuildPipelineFiles(const DisplayInfo& info) const -> PipelineFiles {
  const std::string& panel = info.panel_name;
  PipelineFiles files;
  files.factory = factory_desc_;
  files.golden = golden_desc_;
  files.panel_golden = {"/vendor/etc/display_golden_" + panel + "_cal", false,
                        CalFileSourceType::Golden};
  files.color_data = color_data_desc_;
  files.color_data_dev = color_data_dev_desc_;
  files.panel_color_data = {"/vendor/etc/lumetradata_" + panel + "_cal", false,
                            CalFileSourceType::ColorData};
  files.panel_config = {"/vendor/etc/panel_config_" + panel + "_cal", false,
                        CalFileSourceType::PanelConfig};
  return files;
}

template <typename I, typename P>
auto LumetraKestImpl<I, P>::CreatePipeline(int64_t display_id, const DisplayInfo& info) const
    -> PipelinePtr {
  PipelinePtr pipeline;
  // Every AI-calibration plugin run of the creation (each RGBW read of the
  // calibration generation and anchoring) shares one deadline.
  aical::plugin::PluginDeadlineScope plugin_deadline;
  try {
    PipelineFiles files = BuildPipelineFiles(info);
    pipeline = std::make_shared<P>(display_id, info);
    if (info.is_standard_display) {
      pipeline->InitStandardDisplay();
    } else {
      pipeline->InitCalibratedDisplay(files);
    }
    pipeline->DeriveFrameFlags();
  } catch (const std::bad_alloc&) {
    LOG(ERROR) << "out of memory while creating the pipeline of display " << display_id;
    return nullptr;
  } catch (const std::exception& e) {
    // Nothing the library calls should throw; whatever still does ends the
    // display's creation here and never reaches the composer.
    LOG(ERROR) << "failed to create the pipeline of display " << display_id << ": " << e.what();
    return nullptr;
  } catch (...) {
    LOG(ERROR) << "failed to create the pipeline of display " << display_id;
    return nullptr;
  }
  return pipeline;
}

template <typename I, typename P>
void LumetraKestImpl<I, P>::Store(int64_t display, PipelinePtr pipeline) {
  PipelinePtr replaced;
  std::lock_guard<std::mutex> lock(mutex_);
  PipelinePtr& slot = pipelines_[display];
  replaced = std::move(slot);
  slot = std::move(pipeline);
  // The replaced pipeline goes after the registry mutex is released
  // (declared before the lock).
}

template <typename I, typename P>
auto LumetraKestImpl<I, P>::Find(int64_t display) const -> PipelinePtr {
  // An entry without a pipeline answers like an id that is not registered.
  return GetPipelineImpl(display);
}

template <typename I, typename P>
int LumetraKestImpl<I, P>::Update(int64_t display, const DisplayScene& scene) {
  platform::TraceSection trace("Update");
  // The pipeline logs an unsupported bit depth when it starts.
  PipelinePtr pipeline = Find(display);
  if (pipeline == nullptr) {
    LOG(ERROR) << "Invalid display " << display;
    return -22;
  }
  return pipeline->Update(scene);
}

template <typename I, typename P>
int LumetraKestImpl<I, P>::UpdatePresent(int64_t display, const DisplayScene& scene) {
  platform::TraceSection trace("UpdatePresent");
  PipelinePtr pipeline = Find(display);
  if (pipeline == nullptr) {
    LOG(ERROR) << "Invalid display type " << static_cast<uint32_t>(display);
    return -22;
  }
  return pipeline->UpdatePresent(scene);
}

template <typename I, typename P>
bool LumetraKestImpl<I, P>::IsRrCompensationEnabled(int64_t display) {
  PipelinePtr pipeline = Find(display);
  if (pipeline == nullptr) {
    LOG(ERROR) << "Invalid display type " << static_cast<uint32_t>(display);
    return false;
  }
  return pipeline->IsRrCompensationEnabled();
}

template <typename I, typename P>
const CalibrationInfo& LumetraKestImpl<I, P>::GetCalibrationInfo(int64_t display) const {
  PipelinePtr pipeline = Find(display);
  if (pipeline == nullptr) {
    LOG(ERROR) << "invalid display " << display << ", no calibration info";
    return registry_defaults::EmptyCalibrationInfo();
  }
  return pipeline->GetCalibrationInfo();
}

template <typename I, typename P>
auto LumetraKestImpl<I, P>::ColorModesAndRenderIntents(int64_t display) const
    -> const ColorModesMap& {
  static const ColorModesMap empty;
  PipelinePtr pipeline = Find(display);
  if (pipeline == nullptr) {
    LOG(ERROR) << "invalid display " << display << " no color modes info";
    return empty;
  }
  return pipeline->ColorModesAndRenderIntents();
}

template <typename I, typename P>
int LumetraKestImpl<I, P>::GetBlendingProperty(int64_t display, PixelFormat& format,
                                               Dataspace& dataspace, bool& flag) const {
  PipelinePtr pipeline = Find(display);
  if (pipeline == nullptr) return -22;
  return pipeline->GetBlendingProperty(format, dataspace, flag);
}

template <typename I, typename P>
const std::string& LumetraKestImpl<I, P>::GetCalibratedSerialNumber(int64_t display) const {
  PipelinePtr pipeline = Find(display);
  if (pipeline == nullptr) {
    LOG(ERROR) << "invalid display " << display << ", no calibrated serial number";
    return registry_defaults::EmptyString();
  }
  return pipeline->GetCalibratedSerialNumber();
}

template <typename I, typename P>
int LumetraKestImpl<I, P>::GetBrightnessTable(
    int64_t display, std::unique_ptr<const IBrightnessTable>& table) const {
  PipelinePtr pipeline = Find(display);
  if (pipeline == nullptr) {
    LOG(ERROR) << "no pipeline found for display " << static_cast<int32_t>(display);
    return -22;
  }
  return pipeline->GetBrightnessTable(table);
}

template <typename I, typename P>
int LumetraKestImpl<I, P>::AddDisplay(const DisplayInfo& info) {
  // Built before the registry mutex is taken: parsing and calibration do not
  // hold up the lookups of the displays already running.
  PipelinePtr pipeline = CreatePipeline(info.display_id, info);
  const bool made = pipeline != nullptr;
  Store(info.display_id, std::move(pipeline));
  return made ? 0 : -12;
}

template <typename I, typename P>
void LumetraKestImpl<I, P>::RemoveDisplay(int64_t display) {
  PipelinePtr removed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pipelines_.find(display);
  if (it == pipelines_.end()) return;
  removed = std::move(it->second);
  pipelines_.erase(it);
}

template <typename I, typename P>
bool LumetraKestImpl<I, P>::CheckUpdateNeeded(int64_t display, const DisplayScene& scene) {
  PipelinePtr pipeline = Find(display);
  if (pipeline == nullptr) {
    LOG(ERROR) << "invalid display " << display;
    return false;
  }
  return pipeline->CheckUpdateNeeded(scene);
}

template <typename I, typename P>
bool LumetraKestImpl<I, P>::IsEarlyPowerOnNeeded(int64_t, const DisplayInfo& info) {
  return P::PanelReadRequired(info);
}

template <typename I, typename P>
int LumetraKestImpl<I, P>::ComputeTmLut(int64_t display, const LayerColorData& layer,
                                        std::vector<float>& lut) const {
  PipelinePtr pipeline = Find(display);
  if (pipeline == nullptr) {
    LOG(ERROR) << "invalid display " << display;
    return -22;
  }
  return pipeline->ComputeTmLut(layer, lut);
}

template <typename I, typename P>
auto LumetraKestImpl<I, P>::GetPipelineData(int64_t display) const -> const
    typename I::IPipelineData* {
  PipelinePtr pipeline = Find(display);
  return pipeline.get();
}

template <typename I, typename P>
auto LumetraKestImpl<I, P>::GetPipelineImpl(int64_t display) const -> PipelinePtr {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pipelines_.find(display);
  if (it == pipelines_.end()) return nullptr;
  return it->second;
}

template <typename I, typename P>
std::vector<int64_t> LumetraKestImpl<I, P>::GetPipelineIds() const {
  std::vector<int64_t> ids;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, pipeline] : pipelines_) {
    if (pipeline != nullptr) ids.push_back(id);
  }
  return ids;
}

}  // namespace lumetra::kest

// The calibration service the constructor registers, for every pipeline type
// the library object is made with.
#include "kest/service/kest_service_impl.h"
