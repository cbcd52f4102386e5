// DDIC access shared by the panel readers: the panel's sysfs directory and
// build stage, the command-and-reply exchange with a sysfs node, and the
// persisted DDIC data file that caches what was read from the panel.
//
// Persisted file: "/mnt/vendor/persist/display/ddic_data" + "0" (primary
// panel) or "1" (secondary panel) + ".pb", one ddic_data.proto.Data message
// in wire form, accessed through platform::DevicePath(). A file is valid for
// a panel when its metadata names the panel's name and serial and it holds
// RGBW text or gamma lines. It is replaced atomically (written to a new file
// that is renamed over it), so a reader never sees a half-written file, and
// it is deleted only when the panel's identity (name and serial) is known
// and differs from the file's, or the file holds no data.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "kest/incal/ddic_data.pb.h"
#include "kest/incal/ddic_reader_intf.h"

namespace lumetra::kest {

class DdicReader {
 public:
  using PanelData = DdicReaderInterface::PanelData;

  // Largest persisted file a read accepts (-61 above it).
  static constexpr size_t kMaxDdicDataFileSize = size_t{4} << 20;

  // "/sys/class/drm/card0-DSI-1/panel/" or, for the secondary panel,
  // "/sys/class/drm/card0-DSI-2/panel/".
  static std::string PanelSysfsDir(bool is_secondary);

  // Build stage of the panel from its type and revision: "proto1",
  // "proto1p1", "evt1", "evt1p1", "dvt", "pvt" or "mp".
  static std::string PanelStage(const PanelData& panel);
  // The stage names from latest to earliest.
  static const std::array<const char*, 7>& StageOrder();

  // One exchange with a sysfs node: opens `path` for reading and writing,
  // writes `command` (without its terminating zero), reads exactly `size`
  // bytes from offset 0 into `reply`. `reply` must hold size + 1 bytes; the
  // last is set to zero. False after an ERROR line naming the failed step
  // (open, write, or a read that ended early or failed). The node is closed
  // on every path.
  static bool WriteThenReadFromSysfsNode(const std::string& path, const char* command, char* reply,
                                         size_t size);

  // Value of a hexadecimal digit (either case), -1 for any other character.
  static int HexDigit(char c);

  // Device path of the panel's persisted DDIC data file.
  static std::string GetDdicDataPbFile(bool is_secondary);

  // Parses the panel's file into `data` and checks that it is valid for the
  // panel: its panel name and serial are the panel's and it holds RGBW text,
  // gamma lines or a manual RGBW overwrite. 0 when valid; -5 when there is
  // no file; -61 when it does not
  // parse (the file stays); -22 when it is not valid for the panel. On -22
  // the file is deleted when the panel's name and serial are both known,
  // and kept when the panel's serial or name is empty (the panel could not
  // be identified, so the file may well be its own); `data` then holds the
  // rejected content.
  static int ReadProtoData(const PanelData& panel, ddic_data::proto::Data& data);

  // Sets version 1.0.0 and the panel's name and serial in `data`'s metadata.
  static void SetMetadata(const PanelData& panel, ddic_data::proto::Data& data);
  // Sets version 1.0.0 and the panel's name and serial in `data` and
  // replaces the panel's file with it atomically. 0; -5 when the new file
  // cannot be created; -22 when serialising or writing fails or the
  // serialised record would not parse back (a string that is not UTF-8; the
  // old file is then untouched).
  static int WriteProtoData(const PanelData& panel, ddic_data::proto::Data& data);

  // True when the panel's DDIC must still be read: no valid file, a file
  // without RGBW text or a manual overwrite, or, for a panel with a
  // smooth-calibration DDIC descriptor, a file without gamma lines.
  static bool PanelReadRequired(const PanelData& panel);

  // Whole-file access to the persisted files for the readers that edit
  // them. ReadDataFile: 0, -2 when the file does not exist or cannot be
  // opened, -27 when it is larger than kMaxDdicDataFileSize, or a negated
  // errno. ReplaceDataFile: atomic replacement as WriteProtoData does it;
  // 0 or a negated errno, `created` false when no new file could be made.
  static int ReadDataFile(const std::string& device_path, std::string* bytes);
  static int ReplaceDataFile(const std::string& device_path, std::string_view bytes, bool* created);

  // Serialises the read-modify-write sequences on the persisted files
  // between the composer's and the binder's threads. Recursive, so that a
  // sequence can call the readers above.
  static std::recursive_mutex& DataFileMutex();
};

}  // namespace lumetra::kest
