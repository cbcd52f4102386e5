/*
 * Serialises values into a flat byte buffer in native byte order and reads them back through one
 * moving position, so reads must follow the order of the writes. File descriptors travel in a
 * separate list, and the bytes hold only their index in it. String and vector reads put the
 * position back when the length or the data does not fit.
 */
#include "platform/binder_parcel.h"

#include <unistd.h>

#include <cstring>
#include <limits>

namespace android {

Parcel::~Parcel() {
  // Descriptors added by writeFileDescriptor alone remain the caller's to close; adoption makes
  // the parcel close its whole list.
  if (owns_fds_) {
    for (int fd : fds_) close(fd);
  }
}

void Parcel::setData(const uint8_t* data, size_t size) {
  data_.assign(data, data + size);
  position_ = 0;
}

status_t Parcel::Write(const void* in, size_t size) {
  if (size == 0) return OK;
  const auto* bytes = static_cast<const uint8_t*>(in);
  data_.insert(data_.end(), bytes, bytes + size);
  return OK;
}

status_t Parcel::Read(void* out, size_t size) const {
  // A short read fails before anything is copied or the position moves.
  if (dataAvail() < size) return NOT_ENOUGH_DATA;
  std::memcpy(out, data_.data() + position_, size);
  position_ += size;
  return OK;
}

status_t Parcel::writeInt32(int32_t value) { return Write(&value, sizeof(value)); }
status_t Parcel::writeUint32(uint32_t value) { return Write(&value, sizeof(value)); }
status_t Parcel::writeDouble(double value) { return Write(&value, sizeof(value)); }

status_t Parcel::writeString16(const String16& value) {
  const size_t units = value.size();
  if (units > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return BAD_VALUE;
  writeInt32(static_cast<int32_t>(units));
  Write(value.string(), units * sizeof(char16_t));
  static constexpr uint8_t kPad[4] = {};
  // Strings are padded to a multiple of four bytes: 3 units take 6 bytes plus 2 of padding, and
  // readString16 skips the same amount.
  const size_t tail = (units * sizeof(char16_t)) % 4;
  if (tail != 0) Write(kPad, 4 - tail);
  return OK;
}

status_t Parcel::writeDoubleVector(const std::vector<double>& value) {
  if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return BAD_VALUE;
  writeInt32(static_cast<int32_t>(value.size()));
  if (value.empty()) return OK;
  return Write(value.data(), value.size() * sizeof(double));
}

status_t Parcel::writeInterfaceToken(const String16& descriptor) {
  return writeString16(descriptor);
}

status_t Parcel::readInt32(int32_t* value) const { return Read(value, sizeof(*value)); }
status_t Parcel::readUint32(uint32_t* value) const { return Read(value, sizeof(*value)); }
status_t Parcel::readDouble(double* value) const { return Read(value, sizeof(*value)); }

status_t Parcel::readString16(String16* value) const {
  const size_t start = position_;
  int32_t units = 0;
  if (status_t status = readInt32(&units); status != OK) return status;
  // A negative count is taken as 0 here only to keep the size from wrapping to a huge value; the
  // check below then refuses it.
  const size_t bytes = static_cast<size_t>(units < 0 ? 0 : units) * sizeof(char16_t);
  const size_t padded = (bytes + 3) / 4 * 4;
  if (units < 0 || dataAvail() < padded) {
    position_ = start;
    return units < 0 ? BAD_VALUE : NOT_ENOUGH_DATA;
  }
  std::u16string text(static_cast<size_t>(units), u'\0');
  std::memcpy(text.data(), data_.data() + position_, bytes);
  position_ += padded;
  *value = String16(text.data(), text.size());
  return OK;
}

status_t Parcel::readDoubleVector(std::vector<double>* value) const {
  const size_t start = position_;
  int32_t count = 0;
  if (status_t status = readInt32(&count); status != OK) return status;
  if (count < 0) {
    position_ = start;
    // A count of -1 is reported as a null vector, any other negative count as a bad value.
    return count == -1 ? UNEXPECTED_NULL : BAD_VALUE;
  }
  const size_t bytes = static_cast<size_t>(count) * sizeof(double);
  // Checked before the resize, so an oversized count allocates nothing and leaves `*value`
  // untouched.
  if (dataAvail() < bytes) {
    position_ = start;
    return NOT_ENOUGH_DATA;
  }
  value->resize(static_cast<size_t>(count));
  if (bytes > 0) std::memcpy(value->data(), data_.data() + position_, bytes);
  position_ += bytes;
  return OK;
}

bool Parcel::enforceInterface(const String16& descriptor) const {
  String16 token;
  // The token is consumed even on a mismatch; after a match the position is at the first argument.
  if (readString16(&token) != OK) return false;
  return token == descriptor;
}

status_t Parcel::writeFileDescriptor(int fd) {
  if (fd < 0) return BAD_VALUE;
  fds_.push_back(fd);
  // The first descriptor is written as index 0, the next as 1.
  return writeInt32(static_cast<int32_t>(fds_.size() - 1));
}

int Parcel::readFileDescriptor() const {
  int32_t index = -1;
  if (readInt32(&index) != OK) return -1;
  if (index < 0 || static_cast<size_t>(index) >= fds_.size()) return -1;
  // The descriptor is not duplicated, so it is valid only as long as the one in the list stays
  // open.
  return fds_[static_cast<size_t>(index)];
}

void Parcel::adoptFileDescriptors(std::vector<int> fds) {
  // Descriptors from an earlier adoption are closed before the list is replaced, otherwise they
  // would leak.
  if (owns_fds_) {
    for (int fd : fds_) close(fd);
  }
  fds_ = std::move(fds);
  owns_fds_ = true;
}

}  // namespace android
