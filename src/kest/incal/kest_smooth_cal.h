// Smooth calibration: per DBV band, a compensation regamma that makes the
// panel at the target refresh rate look as it does at the base refresh rate.
//
// The DDIC gamma code tables of both rates (SmoothCalDdicReaderInterface)
// are turned into voltages with the panel's voltage LUT; the relative
// voltage change per gray level (summed over R, G and B, in percent) is
// looked up in the prediction ranges of each (DBV, gray) key, whose index
// selects a row of regamma offsets. The offsets at the measured gray levels
// are interpolated over the regamma stage's X positions and added to the
// identity curve. A band whose offsets all come out zero and that the
// additional DBV map lists takes the offsets of the additional LUT instead.
// All tables come from the panel's smooth-calibration LUT file (LutReader).
//
// A band whose tables cannot give a finite delta (a base voltage of 0, as
// for a base code that is not in the voltage LUT; no table at the target
// rate or tables of the two rates that differ in size; a NaN voltage or
// prediction bound) is refused with an ERROR line and gets no offsets from
// the DDIC tables; the other bands are still computed.
//
// One object serves one calibration generation, on the caller's thread; it
// blocks on the DDIC reads. Not shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kest/incal/ddic_reader_intf.h"
#include "kest/incal/smooth_cal_ddic_reader.h"
#include "kest/incal/smooth_cal_lut_reader.h"

namespace lumetra::kest::smoothcal {

class KestSmoothCal {
 public:
  using PanelData = DdicReaderInterface::PanelData;
  using DdicTable = SmoothCalDdicReader::Result;

  // One offset point: regamma input position and the R, G, B offsets.
  struct MtpEntry {
    double x = 0;
    double r = 0;
    double g = 0;
    double b = 0;
    bool operator==(const MtpEntry&) const = default;
  };

  // One band's regamma: one value per X position and channel.
  struct RegammaOutput {
    std::vector<uint32_t> r;
    std::vector<uint32_t> g;
    std::vector<uint32_t> b;
    bool operator==(const RegammaOutput&) const = default;
  };

  using MtpMap = std::map<uint32_t, std::vector<MtpEntry>>;
  using OutputMap = std::map<uint32_t, RegammaOutput>;

  // `regamma_x`: the regamma stage's input positions (copied); gray 255
  // maps to `regamma_input_max`; outputs are limited to `regamma_output_max`.
  KestSmoothCal(const std::vector<uint32_t>& regamma_x, uint32_t regamma_input_max,
                uint32_t regamma_output_max);

  // Builds the panel identity and reads the panel's LUT file
  // ("/vendor/etc/displayconfig/smoothcal_lut_data-" + panel name + ".txt",
  // a device path, fixed by the first call). 0 when every table is read and
  // valid; -22 when the regamma geometry is unusable (no X positions or an
  // input maximum of 0), the metadata lacks "version", "refresh_rate_base"
  // or "refresh_rate_target" or a rate is not a 32-bit integer, or
  // HasValidInput() fails; or the LUT reader's error. Each failure is logged
  // with the prefix "Init". Only a successful call lets Run() go on.
  int Init(const std::string& panel_name, const std::string& panel_serial);

  // Checks the tables read by Init: a voltage LUT without zero voltages,
  // prediction ranges with lower < upper that do not overlap, and the same
  // keys, none of them empty, in the prediction and regamma LUTs. Logs the
  // first failure at ERROR with the prefix "HasValidInput".
  bool HasValidInput() const;

  // Reads the DDIC tables at both rates and computes the output. 0; -22
  // before a successful Init, when PostProcess fails or no valid regamma
  // results; or the DDIC read's status. With `debug` the intermediate tables
  // are logged at INFO. The output is not to be exported after a failure.
  int Run(bool debug);

  // Turns offset points into regamma curves: sorts every band's points by
  // x, puts a point (0, 0, 0, 0) in front when the first x is not 0, then
  // for every X position interpolates the offsets between the two points
  // around it (0 beyond the last point) and adds them to the position,
  // rounded, limited to [0, output maximum]. output[dbv] is replaced for
  // every band of `mtp`. 0, or -22 after an ERROR line for a band without
  // points, with a point that is not finite or with two points at one x
  // (`output` may then hold some of the bands).
  int PostProcess(MtpMap& mtp, OutputMap& output, bool debug) const;

  // Replaces `out` with the output in service form: per DBV the X positions
  // and red values, the X positions and green values, the X positions and
  // blue values, as doubles. 0.
  int ExportRegamma(std::map<uint32_t, std::vector<double>>& out) const;

  // INFO dumps of a regamma output and of a DDIC table.
  void DebugPrint(const OutputMap& output) const;
  static void DebugPrint(const DdicTable& table);

  // What Init read (empty or 0 before it).
  const std::string& Version() const { return version_; }
  int32_t BaseRefreshRate() const { return base_refresh_rate_; }
  int32_t TargetRefreshRate() const { return target_refresh_rate_; }
  const std::string& LutFilePath() const { return lut_file_path_; }
  // The last Run's output and DDIC tables.
  const OutputMap& Output() const { return output_; }
  // The DBV bands the last Run refused (base voltage 0, a delta or a
  // prediction range that is not finite, mismatched tables) and for which
  // it has no output; a Run that returns 0 may still have refused some.
  const std::set<uint32_t>& RefusedBands() const { return refused_; }
  const DdicTable& BaseTable() const { return base_table_; }
  const DdicTable& TargetTable() const { return target_table_; }

 private:
  using DeltaTable = std::map<uint32_t, std::map<uint32_t, double>>;

  int ReadDdicData(bool debug);
  // Delta per (DBV, gray level); refused bands go into `refused`.
  DeltaTable ComputeDeltaTable(std::set<uint32_t>& refused, bool debug);
  MtpMap ComputeOffsetPoints(const DeltaTable& delta, std::set<uint32_t>& refused, bool debug);
  int ApplyAdditionalCompensation(const MtpMap& mtp, bool debug);
  int HasValidOutput() const;

  std::string lut_file_path_;
  PanelData panel_;
  bool initialized_ = false;
  LutReader::MetaData metadata_;
  std::string version_;
  int32_t base_refresh_rate_ = 0;
  int32_t target_refresh_rate_ = 0;
  DdicTable base_table_;
  DdicTable target_table_;
  LutReader::VoltageLut voltage_lut_;
  LutReader::PredictionLut prediction_lut_;
  LutReader::RegammaLut regamma_lut_;
  OutputMap output_;
  std::set<uint32_t> refused_;
  LutReader::AdditionalCompDbvMap additional_dbv_map_;
  LutReader::AdditionalLut additional_lut_;
  std::vector<uint32_t> regamma_x_;
  uint32_t regamma_input_max_ = 0;
  uint32_t regamma_output_max_ = 0;
};

}  // namespace lumetra::kest::smoothcal
