// Storage adapter of one calibration message: reads a calibration file in
// Protocol Buffers text or binary form, checks its header and the whole file,
// and writes the message back in either form.
//
// Every user builds a storage object on its own stack for one load, save or
// edit and drops it afterwards; the storage takes no locks.
//
// Paths are used exactly as passed: resolving device paths
// (platform::DevicePath) and choosing ".txt" or ".pb" is the caller's job.
//
// Loading refuses text files larger than kMaxTextCalibrationFileSize and
// binary files larger than kMaxBinaryCalibrationFileSize with -27 (EFBIG),
// and anything that is not a regular file (directory, FIFO, device) with -2
// before reading from it.
//
// Saving never destroys the file it replaces: the data goes into a new file
// in the same directory, which is flushed, synced and then renamed over the
// old one, and the directory is synced (see platform/file_replace.h for a
// file that can only be written in place, behind a backup that loading
// then falls back to, and for a directory that takes no new file, where
// the save is refused). A message is only saved when it passes the
// same checks a load applies (metadata and whole-file check) and its saved
// form parses back, so a save never writes a file that the next load
// refuses.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/lumetra.pb.h"
#include "platform/file_replace.h"

namespace lumetra::proto {

// Largest calibration files a load reads, by form. The largest real files
// (every kind of table, a dozen 17x17x17 CGCs) are about 3.6 MB as text and
// 0.4 MB in binary form. The bounds also bound what a load may take: the
// files that parse into the most memory per byte (empty repeated messages)
// stay well below 512 MiB resident at these sizes. The LTM tuning files
// are read with the same bounds.
inline constexpr size_t kMaxTextCalibrationFileSize = size_t{6} << 20;
inline constexpr size_t kMaxBinaryCalibrationFileSize = size_t{2} << 20;

namespace storage_internal {

// "In message: " + the first 100 characters of the message's one-line text
// form + "... " + problem. Only what is quoted is formatted, so quoting a
// message of millions of values costs no more than quoting a small one.
std::string InMessage(const google::protobuf::Message& message, std::string_view problem);
// The first `length` characters of message.ShortDebugString(), formatting
// only those.
std::string ShortDebugPrefix(const google::protobuf::Message& message, size_t length);

// Reads a whole regular file of at most `limit` bytes into `out`: the
// bounded read of platform/bounded_read.h, of a file that ReplaceFile
// writes (platform::ReadReplacedFile: the backup of an unfinished in-place
// save is read instead of the file). Returns 0, -2 when the file cannot be
// opened or is no regular file (errno then holds the open's error, or
// EISDIR for a directory and EINVAL for another kind of file), -27 when it
// is larger than `limit`, -12 when memory runs out, or the negated errno of
// a failed read; `out` is empty on failure.
inline int ReadFileBounded(const std::string& path, size_t limit, std::string* out) {
  return platform::ReadReplacedFile(path, limit, out);
}

// Writes all of `data` to `fd` and syncs it (platform::WriteAllAndSync).
inline int WriteAllAndSync(int fd, std::string_view data) {
  return platform::WriteAllAndSync(fd, data);
}

// Replaces the file at `path` with `data` without ever destroying the old
// file: platform::ReplaceFile (platform/file_replace.h).
inline int ReplaceFile(const std::string& path, std::string_view data, bool* created,
                       bool follow_links = false) {
  return platform::ReplaceFile(path, data, created, follow_links);
}

// Name of an enumeration value, "" for a number without a name.
std::string EnumName(const google::protobuf::EnumDescriptor* descriptor, int value);
// Exact look-up of a value name: case counts, no blanks, no numbers.
bool EnumValue(const google::protobuf::EnumDescriptor* descriptor, std::string_view name,
               int* value);

// Checks of single values; see CalibDataStorage.
int ValidateVector(const Vector& v);
int ValidateTransferLut1dXy(const TransferLut1dXy& lut);
int ValidateTransform(const Transform& t);
int ValidateRgbwGamut(const RgbwGamut& g);
int ValidateCieXyz(const CieXyz& c);
int ValidateMetadata(const Metadata& metadata);

// Text and binary forms of a message with the runtime's default settings
// (maps in key order, so equal messages give equal bytes).
bool PrintText(const google::protobuf::Message& message, std::string* out);
bool SerializeBinary(const google::protobuf::Message& message, std::string* out);
bool ParseText(const std::string& data, google::protobuf::Message* message);
bool ParseBinary(const std::string& data, google::protobuf::Message* message);

// Reads and parses `path` into `message` (replacing what it held), logging
// as a load does. 0, -2, -27, -61 or the negated errno of a failed read.
int LoadMessage(const std::string& path, bool text, google::protobuf::Message* message);
// Logs that a message failing its checks is not saved; returns `status`.
int RefuseSave(const std::string& path, int status);
// Prints or serialises `message`, parses the result back and replaces the
// file at `path` with it, logging as a save does. With `follow_links` a link
// at `path` is followed and the file it resolves to is replaced; without, the
// link itself is replaced by a regular file and its target left alone. 0,
// -22 when printing fails or the result does not parse back (nothing is
// written), or the negated errno of the failed file step.
int SaveMessage(const std::string& path, bool text, const google::protobuf::Message& message,
                bool follow_links = true);

}  // namespace storage_internal

// Abstract storage of one root message of type T. The message is owned by
// value, starts empty, and is open to the storage's users: loaders read it
// after a successful load, writers fill it before a save.
template <typename T>
class CalibDataStorage {
 public:
  CalibDataStorage() = default;
  virtual ~CalibDataStorage() = default;
  CalibDataStorage(const CalibDataStorage&) = delete;
  CalibDataStorage& operator=(const CalibDataStorage&) = delete;

  // The whole-file check of the message: 0 or -22.
  virtual int SocGeneralValidate() const = 0;

  T& Message() { return message_; }
  const T& Message() const { return message_; }

  // Loads `path` in text form, replacing the message. 0; -2 file not
  // readable or no regular file; -27 file larger than its form's bound;
  // -61 not parsable; else the status of ValidateMetadata, then of
  // SocGeneralValidate.
  int LoadText(const std::string& path) { return Load(path, /*text=*/true); }
  // The same in binary form.
  int LoadBinary(const std::string& path) { return Load(path, /*text=*/false); }

  // Saves the message to `path` in text form. 0; -22 when the metadata or
  // the whole-file check fails, printing fails or the printed form does not
  // parse back, for instance an unknown field (nothing is written); the
  // negated errno of a failed create, write, sync, close or rename (the old
  // file is kept).
  // A link at `path` is followed unless `follow_links` is false (then the
  // link is replaced and its target left alone).
  int SaveText(const std::string& path, bool follow_links = true) const {
    return Save(path, /*text=*/true, follow_links);
  }
  // The same in binary form; a string that is no valid UTF-8 does not parse
  // back in this form.
  int SaveBinary(const std::string& path, bool follow_links = true) const {
    return Save(path, /*text=*/false, follow_links);
  }

  // soc, panel and major version present: 0, else -22.
  int ValidateMetadata(const Metadata& metadata) const {
    return storage_internal::ValidateMetadata(metadata);
  }

  // Checks of single values (each logs its problem): 0 when valid.
  // ValidateVector returns -34 for bounds problems, -22 otherwise; the other
  // checks return -22.
  int ValidateVector(const Vector& v) const { return storage_internal::ValidateVector(v); }
  int ValidateTransferLut1dXy(const TransferLut1dXy& lut) const {
    return storage_internal::ValidateTransferLut1dXy(lut);
  }
  int ValidateTransform(const Transform& t) const { return storage_internal::ValidateTransform(t); }
  int ValidateRgbwGamut(const RgbwGamut& g) const { return storage_internal::ValidateRgbwGamut(g); }
  int ValidateCieXyz(const CieXyz& c) const { return storage_internal::ValidateCieXyz(c); }

  // Splits a key made of two enumeration value names joined by one comma
  // (for example "STANDARD_BT709,STANDARD_DCI_P3"). 0, or -22 when there is
  // no comma or either part is no exact name; `first` is set as soon as the
  // part before the comma has been recognised.
  template <typename First, typename Second>
  int StandardPairParse(const std::string& key, First& first, Second& second) const {
    const size_t comma = key.find(',');
    if (comma == std::string::npos) return -22;
    int a = 0;
    if (!storage_internal::EnumValue(google::protobuf::GetEnumDescriptor<First>(),
                                     std::string_view(key).substr(0, comma), &a)) {
      return -22;
    }
    first = static_cast<First>(a);
    int b = 0;
    if (!storage_internal::EnumValue(google::protobuf::GetEnumDescriptor<Second>(),
                                     std::string_view(key).substr(comma + 1), &b)) {
      return -22;
    }
    second = static_cast<Second>(b);
    return 0;
  }

  // Writes the pair key of `first` and `second` into `out`; a number without
  // a name gives an empty part.
  template <typename First, typename Second>
  void StandardPairName(First first, Second second, std::string& out) const {
    out = storage_internal::EnumName(google::protobuf::GetEnumDescriptor<First>(),
                                     static_cast<int>(first)) +
          "," +
          storage_internal::EnumName(google::protobuf::GetEnumDescriptor<Second>(),
                                     static_cast<int>(second));
  }

 protected:
  T message_;

 private:
  int Load(const std::string& path, bool text);
  int Save(const std::string& path, bool text, bool follow_links) const;
};

template <typename T>
int CalibDataStorage<T>::Load(const std::string& path, bool text) {
  int status = storage_internal::LoadMessage(path, text, &message_);
  if (status != 0) return status;
  status = ValidateMetadata(message_.metadata());
  if (status != 0) return status;
  return SocGeneralValidate();
}

template <typename T>
int CalibDataStorage<T>::Save(const std::string& path, bool text, bool follow_links) const {
  int status = ValidateMetadata(message_.metadata());
  if (status != 0) return status;
  status = SocGeneralValidate();
  if (status != 0) return storage_internal::RefuseSave(path, status);
  return storage_internal::SaveMessage(path, text, message_, follow_links);
}

}  // namespace lumetra::proto
