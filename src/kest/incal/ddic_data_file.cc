// The persisted DDIC data file of a panel.
#include <android-base/logging.h>
#include <unistd.h>

#include <cerrno>

#include "common/calibration_pb_storage.h"
#include "kest/incal/ddic_reader.h"
#include "kest/incal/smooth_cal_ddic_reader.h"
#include "platform/device_path.h"

namespace lumetra::kest {
namespace {

// The panel's identity can only be compared with a file's when both its
// name and its serial are known.
bool IdentityKnown(const DdicReader::PanelData& panel) {
  // ReadProtoData relies on this before deleting a file: an empty name or serial differs from the
  // stored one without proving that the file belongs to another panel.
  return !panel.name.empty() && !panel.serial.empty();
}

}  // namespace

std::string DdicReader::GetDdicDataPbFile(bool is_secondary) {
  return std::string("/mnt/vendor/persist/display/ddic_data") + (is_secondary ? "1" : "0") + ".pb";
}

// Recursive, so a caller can hold it across a read, change and write while ReadProtoData and
// WriteProtoData lock it again on the same thread. It is deliberately not destroyed, which keeps
// it usable during process shutdown.
std::recursive_mutex& DdicReader::DataFileMutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex;
  return *mutex;
}

int DdicReader::ReadDataFile(const std::string& device_path, std::string* bytes) {
  return proto::storage_internal::ReadFileBounded(platform::DevicePath(device_path),
                                                  kMaxDdicDataFileSize, bytes);
}

int DdicReader::ReplaceDataFile(const std::string& device_path, std::string_view bytes,
                                bool* created) {
  return proto::storage_internal::ReplaceFile(platform::DevicePath(device_path), bytes, created);
}

// Returns 0 only for a record of this panel with some content. `data` is untouched on -5, but on
// -61 or -22 it may hold a partial or another panel's record and must not be used.
int DdicReader::ReadProtoData(const PanelData& panel, ddic_data::proto::Data& data) {
  std::lock_guard lock(DataFileMutex());
  const std::string path = GetDdicDataPbFile(panel.is_secondary);
  std::string bytes;
  const int status = ReadDataFile(path, &bytes);
  if (status != 0 && status != -27) {
    LOG(INFO) << "No ddic data file for " << path;
    return -5;
  }
  data.Clear();
  // Status -27 is handled like content that does not parse. In both cases the file stays on disk.
  if (status == -27 || !data.ParseFromString(bytes)) {
    LOG(ERROR) << "failed to parse binary " << path;
    return -61;
  }
  const bool same_panel =
      data.metadata().panel() == panel.name && data.metadata().panel_serial() == panel.serial;
  if (!same_panel) {
    LOG(INFO) << "Panel name or serial differs from stored name " << panel.name << " and serial "
              << panel.serial;
  } else if (!data.rgbw_data().empty() || data.smooth_data_size() > 0 ||
             data.has_aical_rgbw_overwrite()) {
    LOG(DEBUG) << "rgbw_data().length() = " << data.rgbw_data().length();
    LOG(DEBUG) << "smooth_data_size().length() = " << data.smooth_data_size();
    return 0;
  }
  // A matching record without any content is not kept by this test; it goes on to the removal
  // below.
  if (!same_panel && !IdentityKnown(panel)) {
    // Without a name and serial the file cannot be told to be another
    // panel's; it is kept for the read that can.
    LOG(INFO) << "Keeping ddic data file " << path << " while the panel identity is unknown";
    return -22;
  }
  LOG(INFO) << "Invalid or outdated ddic data file " << path;
  // A failed removal is only logged, since the result for the caller is the same: no usable
  // record.
  if (unlink(platform::DevicePath(path).c_str()) != 0) {
    LOG(ERROR) << "Error removing outdated ddic data file " << path;
  }
  return -22;
}

// Stamps the name and serial that ReadProtoData later compares, which ties the record to one
// panel.
void DdicReader::SetMetadata(const PanelData& panel, ddic_data::proto::Data& data) {
  ddic_data::proto::Metadata* metadata = data.mutable_metadata();
  metadata->set_ver_major(1);
  metadata->set_ver_minor(0);
  metadata->set_ver_patch(0);
  metadata->set_panel(panel.name);
  metadata->set_panel_serial(panel.serial);
}

// Overwrites the metadata in the caller's `data` as well. Serialising and the trial parse come
// before the file is replaced, so a record that fails either leaves the stored file as it was.
int DdicReader::WriteProtoData(const PanelData& panel, ddic_data::proto::Data& data) {
  std::lock_guard lock(DataFileMutex());
  const std::string path = GetDdicDataPbFile(panel.is_secondary);
  SetMetadata(panel, data);
  std::string bytes;
  if (!data.SerializeToString(&bytes)) {
    LOG(ERROR) << "failed to write binary data for " << path;
    return -22;
  }
  // A record the reader would refuse (a string field that is not UTF-8) is
  // never written.
  if (ddic_data::proto::Data back; !back.ParseFromString(bytes)) {
    LOG(ERROR) << "failed to write binary data for " << path << ": the record does not parse back";
    return -22;
  }
  bool created = false;
  const int status = ReplaceDataFile(path, bytes, &created);
  // `created` separates the two failures: -5 when the output file could not be made, -22 when a
  // later step failed.
  if (status != 0 && !created) {
    LOG(INFO) << "Error getting output ddic data proto file " << path;
    return -5;
  }
  if (status != 0) {
    LOG(ERROR) << "failed to write binary data for " << path;
    return -22;
  }
  return 0;
}

// Not a pure query: through ReadProtoData it may delete an outdated file. Any failure to read a
// record means the panel has to be read.
bool DdicReader::PanelReadRequired(const PanelData& panel) {
  ddic_data::proto::Data data;
  if (ReadProtoData(panel, data) != 0) return true;
  // A manual overwrite takes the place of the RGBW text.
  if (data.rgbw_data().empty() && !data.has_aical_rgbw_overwrite()) return true;
  SmoothCalDdicReader::SmoothDdicDescriptor desc;
  // A panel without a smooth calibration descriptor needs no smooth data, so the RGBW text or
  // overwrite found above is enough; otherwise the record must also hold smooth data.
  if (SmoothCalDdicReader::DescriptorForPanel(panel, desc) != 0) return false;
  return data.smooth_data_size() == 0;
}

}  // namespace lumetra::kest
