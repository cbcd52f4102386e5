// The manual RGBW overwrite kept in the persisted DDIC data file.
#include <android-base/logging.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "kest/incal/ddic_data.pb.h"
#include "kest/incal/ddic_reader.h"
#include "kest/incal/kest_rgbw_ddic_reader.h"

namespace lumetra::kest {
namespace {

// Two tables of four colours (W, R, G, B) with three components (x, y, z) give 2 * 4 * 3 = 24;
// values 0 to 11 are the NBM table and 12 to 23 the HBM table.
constexpr size_t kOverwriteValues = 24;

// Reads and parses the panel's file: 0, -2 when it does not open, -61 when
// it does not parse.
int LoadDataFile(const DdicReaderInterface::PanelData& panel, ddic_data::proto::Data& data) {
  std::string bytes;
  const int status =
      DdicReader::ReadDataFile(DdicReader::GetDdicDataPbFile(panel.is_secondary), &bytes);
  // Status -27 is reported like a parse failure, so InjectAiCalRgbwOverwrite logs it and starts
  // from an empty record, while other read errors become -2 and pass there without a log line.
  if (status == -27) return -61;
  if (status != 0) return -2;
  data.Clear();
  return data.ParseFromString(bytes) ? 0 : -61;
}

// Whether the file's record was written for `panel` (name and serial).
bool ForPanel(const ddic_data::proto::Data& data, const DdicReaderInterface::PanelData& panel) {
  return data.metadata().panel() == panel.name && data.metadata().panel_serial() == panel.serial;
}

KestRgbwDdicReader::RgbwLut FromMessage(const ddic_data::proto::RgbwLut& m) {
  auto xyz = [](const ddic_data::proto::CieXYZ& c) {
    return colormath::Vec3f{c.x(), c.y(), c.z()};
  };
  return {xyz(m.w()), xyz(m.r()), xyz(m.g()), xyz(m.b())};
}

// `v` must hold at least 12 floats, three per colour in the order W, R, G, B: green is c = 2 and
// takes v[6], v[7] and v[8].
void ToMessage(const float* v, ddic_data::proto::RgbwLut& m) {
  ddic_data::proto::CieXYZ* colours[4] = {m.mutable_w(), m.mutable_r(), m.mutable_g(),
                                          m.mutable_b()};
  for (int c = 0; c < 4; ++c) {
    colours[c]->set_x(v[3 * c]);
    colours[c]->set_y(v[3 * c + 1]);
    colours[c]->set_z(v[3 * c + 2]);
  }
}

// Adds 12 values behind what `out` already holds, in the order that ToMessage consumes, so values
// read out can be injected again unchanged.
void AppendLut(const KestRgbwDdicReader::RgbwLut& lut, std::vector<double>& out) {
  for (const colormath::Vec3f* v : {&lut.w, &lut.r, &lut.g, &lut.b}) {
    for (float f : *v) out.push_back(f);
  }
}

// Serialises `data` and replaces the panel's file with it: 0, -22 when
// serialisation fails, -5 when the file cannot be written.
int StoreDataFile(const std::string& path, const ddic_data::proto::Data& data,
                  const char* open_error) {
  std::string bytes;
  ddic_data::proto::Data back;
  // The bytes are parsed back before the file is touched: a record that serialises but could not
  // be read again leaves the existing file in place.
  if (!data.SerializeToString(&bytes) || !back.ParseFromString(bytes)) {
    LOG(ERROR) << "Failed to serialize DDIC data proto";
    return -22;
  }
  bool created = false;
  const int status = DdicReader::ReplaceDataFile(path, bytes, &created);
  if (status != 0) {
    // `created` separates the two failures for the log: still false means the file could not be
    // opened, true means that a later step failed. The caller gets -5 for both.
    if (!created) {
      LOG(ERROR) << open_error << path;
    } else {
      LOG(ERROR) << "Error writing DDIC data file " << path << " error: " << status;
    }
    return -5;
  }
  return 0;
}

}  // namespace

bool KestRgbwDdicReader::HasAiCalRgbwOverwrite(const PanelData& panel) {
  ddic_data::proto::Data data;
  return LoadDataFile(panel, data) == 0 && data.has_aical_rgbw_overwrite() && ForPanel(data, panel);
}

// `nbm` and `hbm` are assigned on success alone; a file that does not load, a record without an
// overwrite and a record of another panel all give -22.
int KestRgbwDdicReader::ReadAiCalRgbwOverwrite(const PanelData& panel, RgbwLut& nbm, RgbwLut& hbm) {
  ddic_data::proto::Data data;
  if (LoadDataFile(panel, data) != 0 || !data.has_aical_rgbw_overwrite() ||
      !ForPanel(data, panel)) {
    return -22;
  }
  nbm = FromMessage(data.aical_rgbw_overwrite().rgbw_nbm());
  hbm = FromMessage(data.aical_rgbw_overwrite().rgbw_hbm());
  return 0;
}

int KestRgbwDdicReader::InjectAiCalRgbwOverwrite(const PanelData& panel,
                                                 const std::vector<double>& values) {
  if (values.size() != kOverwriteValues) {
    LOG(ERROR) << "Invalid vector size for AICAL RGBW overwrite: " << values.size();
    return -22;
  }
  float v[kOverwriteValues];
  for (size_t i = 0; i < kOverwriteValues; ++i) {
    // The check follows the narrowing because a finite double can be too large for a float: 1e39
    // becomes infinite and is refused. This happens before the lock and the file access, so bad
    // input changes nothing.
    v[i] = static_cast<float>(values[i]);
    if (!std::isfinite(v[i])) {
      LOG(ERROR) << "Invalid value for AICAL RGBW overwrite: " << values[i];
      return -22;
    }
  }
  // Held from the load to the store, so that another holder of the mutex cannot replace the file
  // in between and have its change overwritten.
  std::lock_guard lock(DdicReader::DataFileMutex());
  const std::string path = DdicReader::GetDdicDataPbFile(panel.is_secondary);
  ddic_data::proto::Data data;
  if (LoadDataFile(panel, data) == -61) {
    LOG(ERROR) << "Failed to parse existing DDIC data file: " << path;
    // A failed parse can leave some fields filled in. With -2 the message is still empty, so a
    // file that does not open leads to a new record.
    data.Clear();
  }
  // Another panel's record is outdated: this panel's record starts empty.
  // The record carries the panel's identity, so that the file's validating
  // read keeps it and the overwrite applies to this panel only.
  if (!ForPanel(data, panel)) data.Clear();
  DdicReader::SetMetadata(panel, data);
  ddic_data::proto::RgbwOverwrite* overwrite = data.mutable_aical_rgbw_overwrite();
  ToMessage(v, *overwrite->mutable_rgbw_nbm());
  ToMessage(v + 12, *overwrite->mutable_rgbw_hbm());
  const int status = StoreDataFile(path, data, "Error opening DDIC data file for write: ");
  if (status != 0) return status;
  LOG(INFO) << "Successfully wrote AICAL RGBW overwrite data to " << path;
  return 0;
}

int KestRgbwDdicReader::DeleteAiCalRgbwOverwrite(const PanelData& panel) {
  std::lock_guard lock(DdicReader::DataFileMutex());
  const std::string path = DdicReader::GetDdicDataPbFile(panel.is_secondary);
  ddic_data::proto::Data data;
  if (LoadDataFile(panel, data) != 0) return -22;
  // Nothing to delete counts as success and the file is not rewritten. Otherwise the other fields
  // of the record are stored back as they were loaded.
  if (!data.has_aical_rgbw_overwrite()) return 0;
  data.clear_aical_rgbw_overwrite();
  const int status = StoreDataFile(path, data, "Error opening DDIC data file for write: ");
  if (status != 0) return status;
  LOG(INFO) << "Successfully deleted AICAL RGBW overwrite data from " << path;
  return 0;
}

// `in[0]` selects the command: 0 reads, 1 injects the values that follow it, 2 deletes. Results
// are appended to `out`.
int KestRgbwDdicReader::ProcessAiCalRgbwOverwrite(const PanelData& panel,
                                                  const std::vector<double>& in,
                                                  std::vector<double>& out) {
  if (in.empty()) return -22;
  // A command that does not truncate to an int is no command.
  if (!(in[0] > std::numeric_limits<int>::min() - 1.0 &&
        in[0] < std::numeric_limits<int>::max() + 1.0)) {
    return -22;
  }
  // The range check above keeps this cast defined, and NaN fails its comparisons too. The fraction
  // is dropped, so 1.9 runs command 1 and -0.5 runs command 0.
  switch (static_cast<int>(in[0])) {
    case 0: {
      RgbwLut nbm;
      RgbwLut hbm;
      // A missing overwrite still returns 0; the caller recognises it by `out` not having grown by
      // 24 values.
      if (ReadAiCalRgbwOverwrite(panel, nbm, hbm) == 0) {
        AppendLut(nbm, out);
        AppendLut(hbm, out);
      }
      return 0;
    }
    case 1:
      if (in.size() != kOverwriteValues + 1) return -22;
      return InjectAiCalRgbwOverwrite(panel, std::vector<double>(in.begin() + 1, in.end()));
    case 2:
      return DeleteAiCalRgbwOverwrite(panel);
    default:
      return -22;
  }
}

}  // namespace lumetra::kest
