// The library's interface for the tavo generation: the stage configuration
// types, the data interfaces through which the composer reads the stage
// records of a pipeline, and ILumetraTavo's operations. The order of every
// virtual operation is part of the contract with the composer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/brightness_table_intf.h"
#include "common/lumetra_generic_intf.h"
#include "common/lumetra_types.h"
#include "platform/drm_vs_ltm.h"
#include "platform/graphics_types.h"
#include "stages/marl/lumetra_marl_intf.h"

namespace lumetra {

class ILumetraTavo {
 public:
  // Largest number of segments of a segmented flexible LUT axis.
  static constexpr size_t kFlexSegLutMaxSegments = 10;

  // Compressed input axis of a segmented flexible 1D LUT. The axis starts at
  // position 0; segment k runs from the end of segment k-1 (0 for k = 0) to
  // `seg_points[k]` (for the last segment in use: the codec's x range) in
  // steps of `seg_steps[k]`, a power of two. The axis expands to
  // `entry_count` positions, N in every valid configuration. Entries beyond
  // the segments in use are not used.
  template <typename T, size_t kMaxSeg, size_t N>
  struct FlexSegLutX {
    static_assert(kMaxSeg >= 1);
    static constexpr size_t kMaxSegments = kMaxSeg;
    static constexpr size_t kEntries = N;

    size_t seg_count = 0;
    size_t entry_count = 0;
    std::array<T, kMaxSeg - 1> seg_points{};
    std::array<T, kMaxSeg> seg_steps{};

    bool operator==(const FlexSegLutX&) const = default;
  };

  // Register image of a segmented flexible 1D LUT: the compressed axis and
  // the output value at every expanded position, in position order.
  template <typename T, typename U, size_t kMaxSeg, size_t N>
  struct FlexSegLutConfigType {
    using PosType = T;
    using ValueType = U;
    using XConfig = FlexSegLutX<T, kMaxSeg, N>;
    static constexpr size_t kMaxSegments = kMaxSeg;
    static constexpr size_t kEntries = N;

    XConfig posx;
    std::array<U, N> posy{};

    bool operator==(const FlexSegLutConfigType&) const = default;
  };

  struct IDqeData {
    struct IRegammaLutData {
      // The DQE regamma: one 257-point curve per channel.
      struct RegammaConfigType {
        using ChannelType = FlexSegLutConfigType<uint32_t, uint32_t, kFlexSegLutMaxSegments, 257>;

        ChannelType r;
        ChannelType g;
        ChannelType b;

        bool operator==(const RegammaConfigType&) const = default;
      };

      virtual const ILumetraGeneric::DisplayStage<RegammaConfigType>& RegammaLut() const = 0;
      virtual ~IRegammaLutData() = default;
    };

    struct IDqeControlData {
      // DQE control block: the dither after the regamma, the dither in front
      // of the panel and the blending depth.
      struct DqeControlConfigType {
        struct Dither {
          bool enable = false;
          // When off: 0 truncate, 1 round.
          uint32_t bypass_mode = 0;
          // 0 none, 1 software index, 2 hardware index.
          uint32_t index_type = 0;
          // 4, 8 or 16.
          uint32_t frame_mode = 0;
          // Software index 0..3.
          uint8_t sw_index = 0;
          std::array<uint32_t, 3> table_low{};
          std::array<uint32_t, 3> table_high{};

          bool operator==(const Dither&) const = default;
        };

        // A value-initialised configuration holds the built-in defaults:
        // both dithers on with hardware index, truncation when off, frame
        // mode 4, their built-in tables, and 12-bit blending.
        Dither regamma_dither{true,
                              0,
                              2,
                              4,
                              0,
                              {0x98BDE510, 0x3AC9D826, 0x70E458D1},
                              {0x63CA74F2, 0x417B5EF0, 0xAF9BC263}};
        Dither panel_dither{true,
                            0,
                            2,
                            4,
                            0,
                            {0x444008CC, 0xC4008888, 0x8C0C888C},
                            {0x8C08880C, 0xC00848C8, 0x4044048C}};
        // 1 = 12 bits, 2 = 24 bits (0 = unspecified).
        uint32_t blending_bits = 1;

        bool operator==(const DqeControlConfigType&) const = default;
      };

      virtual const ILumetraGeneric::DisplayStage<DqeControlConfigType>& DqeControl() const = 0;
      virtual ~IDqeControlData() = default;
    };

    // Local tone mapping: the histogram and rendering images the composer
    // writes to the driver, and the turn of a kernel histogram into an AF
    // filter and a tone adjustment.
    struct ILtmData {
      virtual const ILumetraGeneric::DisplayStage<drm_vs_ltm_histogram_config>& LtmHistogramConfig()
          const = 0;
      // 0 with `af_filter` and `tone_adj` written; -61 when the histogram
      // carries no counts (nothing written); otherwise the control
      // algorithm's status. `ratio` weighs the frame's lux and nits against
      // the scene's transition pair.
      virtual int ComputeLtmTmData(const drm_vs_ltm_histogram_data& histogram, float ratio,
                                   drm_vs_ltm_af_filter_v2& af_filter,
                                   drm_vs_ltm_tone_adj& tone_adj) const = 0;
      virtual const ILumetraGeneric::DisplayStage<drm_vs_ltm_rendering_config_v2>&
      LtmRenderingConfig() const = 0;
      virtual ~ILtmData() = default;
    };

    struct IGammaMatrixData {
      virtual const ILumetraGeneric::DisplayStage<ILumetraMARL::MatrixConfigType<uint16_t>>&
      GammaMatrix() const = 0;
      virtual ~IGammaMatrixData() = default;
    };

    struct IDegammaLutData {
      virtual const ILumetraGeneric::DisplayStage<
          FlexSegLutConfigType<uint32_t, uint32_t, kFlexSegLutMaxSegments, 129>>&
      DegammaLut() const = 0;
      virtual ~IDegammaLutData() = default;
    };

    struct ILinearMatrixData {
      virtual const ILumetraGeneric::DisplayStage<ILumetraMARL::MatrixConfigType<uint16_t>>&
      LinearMatrix() const = 0;
      virtual ~ILinearMatrixData() = default;
    };
  };

  struct IDppData {
    struct IEotfLutData {
      virtual const ILumetraGeneric::DisplayStage<
          FlexSegLutConfigType<uint32_t, uint32_t, kFlexSegLutMaxSegments, 129>>&
      EotfLut() const = 0;
      virtual ~IEotfLutData() = default;
    };

    struct IGmData {
      virtual const ILumetraGeneric::DisplayStage<ILumetraMARL::MatrixConfigType<uint32_t>>& Gm()
          const = 0;
      virtual ~IGmData() = default;
    };

    struct IOetfLutData {
      virtual const ILumetraGeneric::DisplayStage<
          FlexSegLutConfigType<uint32_t, uint32_t, kFlexSegLutMaxSegments, 65>>&
      OetfLut() const = 0;
      virtual ~IOetfLutData() = default;
    };
  };

  // One DPP channel: the stages of one composed layer.
  class IDpp : public IDppData::IEotfLutData,
               public IDppData::IGmData,
               public ILumetraMARL::IDppData::IDtmData,
               public IDppData::IOetfLutData {
   public:
    // The layer's solid colour: red in bits 0..7, green 8..15, blue 16..23,
    // the fourth byte in 24..31.
    virtual uint32_t SolidColor() const = 0;
    // The channel's high-precision tone-mapping LUT (empty until an update
    // fills it) and, in `generation`, its generation number, raised whenever
    // a new LUT is installed.
    virtual std::shared_ptr<const std::vector<float>> GetHpLut(int64_t& generation) const = 0;
  };

  // The display's post-blending stages.
  class IDqe : public IDqeData::IDqeControlData,
               public IDqeData::ILtmData,
               public IDqeData::IGammaMatrixData,
               public IDqeData::IDegammaLutData,
               public IDqeData::ILinearMatrixData,
               public ILumetraMARL::IDqeData::ICgcData,
               public IDqeData::IRegammaLutData {};

  // What the composer reads of one display's pipeline after an update. The
  // pointers stay valid while the display stays registered; the pipeline
  // owns every object they point to.
  class IPipelineData {
   public:
    // The DPP channels in channel order (entry i serves layer i).
    virtual std::vector<const IDpp*> Dpp() const = 0;
    virtual const IDqe* Dqe() const = 0;
    virtual const ILumetraGeneric::IPanel* Panel() const = 0;
    virtual ~IPipelineData() = default;
  };

  using ColorModesMap = std::map<ColorMode, std::vector<RenderIntent>>;

  // ---- Operations ----------------------------------------------------------
  // Each request keyed by a display comes in two forms: by DisplayType (which
  // calls the id form with the type's value as id) and by display id. A
  // display id that is not registered is answered without any change of
  // state: the results and log lines are given per operation.
  virtual ~ILumetraTavo() = default;

  // Computes the stage configurations of a frame. 0, or -22 for an id that
  // is not registered (ERROR "Invalid display " + id).
  virtual int Update(DisplayType display, const DisplayScene& scene) = 0;
  virtual int Update(int64_t display, const DisplayScene& scene) = 0;
  // Applies what depends on the presented state. 0, or -22 for an id that
  // is not registered.
  virtual int UpdatePresent(DisplayType display, const DisplayScene& scene) = 0;
  virtual int UpdatePresent(int64_t display, const DisplayScene& scene) = 0;
  // Whether refresh-rate compensation regammas are loaded; false for an
  // unknown id.
  virtual bool IsRrCompensationEnabled(DisplayType display) = 0;
  virtual bool IsRrCompensationEnabled(int64_t display) = 0;
  // Which calibration files loaded; an all-false record for an unknown id.
  virtual const CalibrationInfo& GetCalibrationInfo(DisplayType display) const = 0;
  virtual const CalibrationInfo& GetCalibrationInfo(int64_t display) const = 0;
  // The colour modes and their render intents; an empty map for an unknown
  // id.
  virtual const ColorModesMap& ColorModesAndRenderIntents(DisplayType display) const = 0;
  virtual const ColorModesMap& ColorModesAndRenderIntents(int64_t display) const = 0;
  // The blending format and dataspace and whether the render intent is not
  // ENHANCE. 0, or -22 for an unknown id (outputs untouched).
  virtual int GetBlendingProperty(DisplayType display, PixelFormat& format, Dataspace& dataspace,
                                  bool& flag) const = 0;
  virtual int GetBlendingProperty(int64_t display, PixelFormat& format, Dataspace& dataspace,
                                  bool& flag) const = 0;
  // The panel serial the factory calibration was made for; empty when no
  // factory file loaded or the id is unknown.
  virtual const std::string& GetCalibratedSerialNumber(DisplayType display) const = 0;
  virtual const std::string& GetCalibratedSerialNumber(int64_t display) const = 0;
  // Replaces `table` by a copy of the display's brightness table. 0, or -22
  // for an unknown id (`table` untouched).
  virtual int GetBrightnessTable(DisplayType display,
                                 std::unique_ptr<const IBrightnessTable>& table) const = 0;
  virtual int GetBrightnessTable(int64_t display,
                                 std::unique_ptr<const IBrightnessTable>& table) const = 0;
  // Registers a display under info.display_id, replacing an earlier one.
  // 0, or -12 when no pipeline could be made.
  virtual int AddDisplay(const DisplayInfo& info) = 0;
  // Unregisters a display; an unknown id is ignored.
  virtual void RemoveDisplay(int64_t display) = 0;
  // Whether the next frame must be recomputed; false for an unknown id.
  virtual bool CheckUpdateNeeded(int64_t display, const DisplayScene& scene) = 0;
  // Whether the panel described by `info` needs powering on early so that
  // its DDIC colour data can be read. The display is not looked up.
  virtual bool IsEarlyPowerOnNeeded(DisplayType display, const DisplayInfo& info) = 0;
  virtual bool IsEarlyPowerOnNeeded(int64_t display, const DisplayInfo& info) = 0;
  // Always an empty string.
  virtual std::string Debug(int64_t display, const std::string& arg1, const std::string& arg2,
                            const std::string& arg3, const std::vector<std::string>& args) = 0;
  // The HDR tone curve the pipeline would apply to `layer`, as a gain LUT.
  // -22 for an unknown id.
  virtual int ComputeTmLut(int64_t display, const LayerColorData& layer,
                           std::vector<float>& lut) const = 0;
  // The pipeline's data interface; null for an unknown id.
  virtual const IPipelineData* GetPipelineData(DisplayType display) const = 0;
  virtual const IPipelineData* GetPipelineData(int64_t display) const = 0;
};

}  // namespace lumetra
