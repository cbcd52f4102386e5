// The data container of a binder transaction: a flat byte buffer written and
// read in order, plus the file descriptors the transaction carries.
//
// Layout (host transport, little endian): a 32-bit value takes 4 bytes; a
// 16-bit string is its length as a 32-bit value followed by the UTF-16 code
// units, padded to 4 bytes; a vector of doubles is its count as a 32-bit
// value (-1 for a null vector) followed by the 64-bit floats; an interface
// token is a 16-bit string.
//
// Reads advance the data position. A read past the end, or of a count that
// the remaining data cannot hold, fails with NOT_ENOUGH_DATA and leaves both
// the position and the output untouched.
#pragma once

#include <utils/Errors.h>
#include <utils/String16.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace android {

class Parcel {
 public:
  Parcel() = default;
  ~Parcel();
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;

  const uint8_t* data() const { return data_.data(); }
  size_t dataSize() const { return data_.size(); }
  size_t dataPosition() const { return position_; }
  size_t dataAvail() const { return data_.size() - position_; }
  void setDataPosition(size_t position) const {
    position_ = position <= data_.size() ? position : data_.size();
  }
  // Replaces the contents with a copy of `size` bytes; position 0. File
  // descriptors already held are closed when the parcel owns them.
  void setData(const uint8_t* data, size_t size);

  status_t writeInt32(int32_t value);
  status_t writeUint32(uint32_t value);
  status_t writeDouble(double value);
  status_t writeString16(const String16& value);
  status_t writeDoubleVector(const std::vector<double>& value);
  status_t writeInterfaceToken(const String16& descriptor);

  status_t readInt32(int32_t* value) const;
  status_t readUint32(uint32_t* value) const;
  status_t readDouble(double* value) const;
  status_t readString16(String16* value) const;
  // A null vector (count -1) reads as UNEXPECTED_NULL.
  status_t readDoubleVector(std::vector<double>* value) const;
  // Whether the next value is an interface token equal to `descriptor`. The
  // token is consumed either way when it could be read.
  bool enforceInterface(const String16& descriptor) const;

  // File descriptors carried with the transaction (for example the output of
  // a dump). A parcel made by the transport owns what it received and closes
  // it on destruction; `writeFileDescriptor` never takes ownership.
  status_t writeFileDescriptor(int fd);
  // The next descriptor, or -1 when none is left. The parcel keeps it.
  int readFileDescriptor() const;
  const std::vector<int>& fileDescriptors() const { return fds_; }
  void adoptFileDescriptors(std::vector<int> fds);

 private:
  status_t Read(void* out, size_t size) const;
  status_t Write(const void* in, size_t size);

  std::vector<uint8_t> data_;
  mutable size_t position_ = 0;
  std::vector<int> fds_;
  bool owns_fds_ = false;
};

}  // namespace android
