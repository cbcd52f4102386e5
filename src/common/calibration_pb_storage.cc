/*
 * Moves protobuf calibration messages between memory and files, and checks their values. A load
 * goes through LoadMessage, which reads a bounded file and parses it; a save goes through
 * SaveMessage, which formats the message, parses the result back as a trial and only then replaces
 * the file. CalibDataStorage in the header runs the metadata and whole-file checks, after the
 * parse on a load and before the formatting on a save. The validators return 0 or a negative
 * errno-style code and log failures through InMessage. InMessage quotes a message through
 * ShortDebugPrefix, whose PrefixCopier copies only what the quote can show. The functions share no
 * state between calls.
 */
#include "common/calibration_pb_storage.h"

#include <android-base/logging.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace lumetra::proto::storage_internal {
namespace {

constexpr size_t kQuotedLength = 100;

// Copies the part of a message that its one-line text form shows in the
// first `length` characters: fields in the printer's order (field number,
// map entries by key, unknown fields last), each charged the fewest
// characters it can print as, until `length` characters are charged. The
// copy prints exactly as the original up to that point, so a quote of a
// huge message formats only a few dozen values.
class PrefixCopier {
 public:
  // The budget is spent once and not refilled, so a copier serves a single top-level Copy call.
  explicit PrefixCopier(size_t length) : left_(length) {}

  // Copy and CopyElement call each other for nested messages and draw on the same budget, so the
  // limit holds for the whole tree and not per level. `out` must be of the same message type as
  // `in`, because the field descriptors of one are used on the other.
  void Copy(const google::protobuf::Message& in, google::protobuf::Message* out) {
    const google::protobuf::Reflection* r = in.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    r->ListFields(in, &fields);
    for (const google::protobuf::FieldDescriptor* f : fields) {
      if (done_) return;
      // Map fields also report is_repeated(), so this test has to come first or their entries
      // would be copied unsorted.
      if (f->is_map()) {
        CopyMap(in, f, out);
      } else if (f->is_repeated()) {
        const int n = r->FieldSize(in, f);
        for (int i = 0; i < n && !done_; ++i) CopyElement(in, f, i, out);
      } else {
        CopyElement(in, f, -1, out);
      }
    }
    const google::protobuf::UnknownFieldSet& unknown = r->GetUnknownFields(in);
    for (int i = 0; i < unknown.field_count() && !done_; ++i) {
      // An unknown field is copied whole but charged only the minimum. Charging too little merely
      // copies more than is shown; charging too much would cut the quote short.
      r->MutableUnknownFields(out)->AddField(unknown.field(i));
      Charge(4);  // "1: 0 "
    }
  }

 private:
  void Charge(size_t n) {
    // Reaching the budget exactly also ends the copy: with 5 left, a charge of 5 sets done_, while
    // a charge of 4 leaves 1.
    if (n >= left_) {
      left_ = 0;
      done_ = true;
    } else {
      left_ -= n;
    }
  }

  // One value (index -1 for a singular field); at least "name: v ".
  void CopyElement(const google::protobuf::Message& in, const google::protobuf::FieldDescriptor* f,
                   int index, google::protobuf::Message* out) {
    using FD = google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* r = in.GetReflection();
    const bool one = index < 0;
    const size_t name = f->name().size();
// Reads one value by its C++ type and sets it, or appends it for a repeated field. The expansion
// returns from CopyElement, so the cases below need no break.
#define LUMETRA_COPY_SCALAR(Type)                                            \
  {                                                                          \
    auto v = one ? r->Get##Type(in, f) : r->GetRepeated##Type(in, f, index); \
    one ? r->Set##Type(out, f, v) : r->Add##Type(out, f, v);                 \
    Charge(name + 4);                                                        \
    return;                                                                  \
  }
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        LUMETRA_COPY_SCALAR(Int32)
      case FD::CPPTYPE_INT64:
        LUMETRA_COPY_SCALAR(Int64)
      case FD::CPPTYPE_UINT32:
        LUMETRA_COPY_SCALAR(UInt32)
      case FD::CPPTYPE_UINT64:
        LUMETRA_COPY_SCALAR(UInt64)
      case FD::CPPTYPE_DOUBLE:
        LUMETRA_COPY_SCALAR(Double)
      case FD::CPPTYPE_FLOAT:
        LUMETRA_COPY_SCALAR(Float)
      case FD::CPPTYPE_BOOL:
        LUMETRA_COPY_SCALAR(Bool)
      case FD::CPPTYPE_ENUM:
        // The EnumValue accessors work on plain integers, so a number without a name is carried
        // over too.
        LUMETRA_COPY_SCALAR(EnumValue)
      case FD::CPPTYPE_STRING: {
        // Every byte prints as at least one character.
        std::string v = one ? r->GetString(in, f) : r->GetRepeatedString(in, f, index);
        // Cutting to the remaining budget loses nothing visible, as the name and quotes are
        // charged on top. With 20 left, a 1000-byte string is cut to 20 bytes and charged name +
        // 25, which ends the copy.
        if (v.size() > left_) v.resize(left_);
        // The charge is worked out before the string is moved from, since its size is not
        // dependable afterwards.
        const size_t charged = name + 5 + v.size();  // name: "v"
        one ? r->SetString(out, f, std::move(v)) : r->AddString(out, f, std::move(v));
        Charge(charged);
        return;
      }
      case FD::CPPTYPE_MESSAGE: {
        // The charge leaves out the closing brace, which keeps it a lower bound. If it uses up the
        // budget, the sub-message is still created below but stays empty, so its name and opening
        // brace are printed.
        Charge(name + 3);  // "name { "
        const google::protobuf::Message& sub =
            one ? r->GetMessage(in, f) : r->GetRepeatedMessage(in, f, index);
        Copy(sub, one ? r->MutableMessage(out, f) : r->AddMessage(out, f));
        return;
      }
    }
#undef LUMETRA_COPY_SCALAR
  }

  // Map entries print sorted by key; only the first few can be shown.
  void CopyMap(const google::protobuf::Message& in, const google::protobuf::FieldDescriptor* f,
               google::protobuf::Message* out) {
    const google::protobuf::Reflection* r = in.GetReflection();
    const int n = r->FieldSize(in, f);
    // Pointers are sorted instead of the entries, so the const message keeps its order and no
    // entry is copied just for sorting.
    std::vector<const google::protobuf::Message*> entries;
    entries.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) entries.push_back(&r->GetRepeatedMessage(in, f, i));
    // Each entry prints as at least "name { } ".
    const size_t shown = std::min(entries.size(), left_ / (f->name().size() + 5) + 1);
    const google::protobuf::FieldDescriptor* key = f->message_type()->map_key();
    // Only the first `shown` places are put in order. With 101 characters left and a five-letter
    // field name that is 101 / 10 + 1 = 11 entries, however large the map is.
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(shown),
                      entries.end(),
                      [key](const google::protobuf::Message* a,
                            const google::protobuf::Message* b) { return KeyLess(*a, *b, key); });
    for (size_t i = 0; i < shown && !done_; ++i) {
      Charge(f->name().size() + 3);
      Copy(*entries[i], r->AddMessage(out, f));
    }
  }

  // Strict ordering by key value, as partial_sort requires. Protobuf allows only integer, bool and
  // string keys, so the default branch merely completes the switch.
  static bool KeyLess(const google::protobuf::Message& a, const google::protobuf::Message& b,
                      const google::protobuf::FieldDescriptor* key) {
    using FD = google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* ra = a.GetReflection();
    const google::protobuf::Reflection* rb = b.GetReflection();
    switch (key->cpp_type()) {
      case FD::CPPTYPE_INT32:
        return ra->GetInt32(a, key) < rb->GetInt32(b, key);
      case FD::CPPTYPE_INT64:
        return ra->GetInt64(a, key) < rb->GetInt64(b, key);
      case FD::CPPTYPE_UINT32:
        return ra->GetUInt32(a, key) < rb->GetUInt32(b, key);
      case FD::CPPTYPE_UINT64:
        return ra->GetUInt64(a, key) < rb->GetUInt64(b, key);
      case FD::CPPTYPE_BOOL:
        return ra->GetBool(a, key) < rb->GetBool(b, key);
      case FD::CPPTYPE_STRING:
        return ra->GetString(a, key) < rb->GetString(b, key);
      default:
        return false;
    }
  }

  // Characters still to be charged, shared by all nesting levels.
  size_t left_;
  // Set when the budget is used up and not cleared again; the copy loops test it to stop.
  bool done_ = false;
};

}  // namespace

std::string InMessage(const google::protobuf::Message& message, std::string_view problem) {
  std::string text = ShortDebugPrefix(message, kQuotedLength);
  std::string out = "In message: ";
  // The 4 is the length of "... ", which is added even when the message is short enough to be
  // quoted whole.
  out.reserve(out.size() + text.size() + 4 + problem.size());
  out += text;
  out += "... ";
  out += problem;
  return out;
}

std::string ShortDebugPrefix(const google::protobuf::Message& message, size_t length) {
  // New() gives an empty message of the same concrete type, which the reflection calls in the
  // copier depend on.
  std::unique_ptr<google::protobuf::Message> prefix(message.New());
  // The extra character matters because the one-line form drops its final blank. For "a: 1 b: 2"
  // and length 5, a budget of 5 would stop after the first field and give "a: 1" without the blank
  // that the full text has there; a budget of 6 copies the second field as well.
  PrefixCopier(length + 1).Copy(message, prefix.get());
  std::string text = prefix->ShortDebugString();
  // Charges are lower bounds, so the copy may print longer than asked and is cut here.
  if (text.size() > length) text.resize(length);
  return text;
}

std::string EnumName(const google::protobuf::EnumDescriptor* descriptor, int value) {
  // When several names share a number, the one defined first is returned.
  const google::protobuf::EnumValueDescriptor* v = descriptor->FindValueByNumber(value);
  return v != nullptr ? v->name() : std::string();
}

bool EnumValue(const google::protobuf::EnumDescriptor* descriptor, std::string_view name,
               int* value) {
  const google::protobuf::EnumValueDescriptor* v = descriptor->FindValueByName(std::string(name));
  // On an unknown name `*value` is left as it was, so callers must look at the result first.
  if (v == nullptr) return false;
  *value = v->number();
  return true;
}

// Checks run from presence to range to attributes, and the first failure ends them. Bounds
// problems give -34 and the others -22; the composite checks below turn both into -22.
int ValidateVector(const Vector& v) {
  if (!v.has_desc()) {
    LOG(ERROR) << InMessage(v, "no data descriptor in vector");
    return -22;
  }
  if (v.d_size() == 0) {
    LOG(ERROR) << InMessage(v, "empty vector");
    return -22;
  }
  // Descriptor range. Hardware fields are at most 31 bits wide; wider
  // descriptors are capped at the 64-bit value range so that no shift
  // overflows.
  const uint64_t width =
      static_cast<uint64_t>(v.desc().int_bit()) + static_cast<uint64_t>(v.desc().frac_bit());
  const bool is_signed = v.desc().sign_bit() == DataDescriptor::SIGNED;
  int64_t upper;
  int64_t lower;
  if (width >= 63) {
    upper = std::numeric_limits<int64_t>::max();
    lower = is_signed ? std::numeric_limits<int64_t>::min() : 0;
  } else {
    // Example: 8 integer and 2 fraction bits give width 10, so the range is 0 to 1023 unsigned or
    // -1024 to 1023 signed. The sign bit is not part of the width.
    upper = (int64_t{1} << width) - 1;
    lower = is_signed ? -(int64_t{1} << width) : 0;
  }
  int64_t lo = lower;
  int64_t hi = upper;
  // Both limits at zero count as not given, and the descriptor range applies. Given limits may
  // only narrow that range. A reversed pair such as min 5 and max 0 can pass here, but then each
  // element fails the loop below.
  if (v.min() != 0 || v.max() != 0) {
    lo = v.min();
    hi = v.max();
    if (!(lo >= lower && hi <= upper)) {
      LOG(ERROR) << InMessage(v, "vector min/max exceeds range of descriptor");
      return -34;
    }
  }
  const int n = v.d_size();
  const int64_t* d = v.d().data();
  for (int i = 0; i < n; ++i) {
    if (d[i] < lo || d[i] > hi) {
      LOG(ERROR) << InMessage(v, "vector element out of range");
      LOG(ERROR) << "element " << d[i] << " range[" << lo << "," << hi << "]";
      return -34;
    }
  }
  const uint32_t attr = v.attr();
  const bool mono = (attr & Vector::VEC_MONO_INC) != 0;
  const bool pow2 = (attr & Vector::VEC_ADJ_POW2) != 0;
  // A single element has no neighbour to compare with, so the attributes hold trivially.
  if (!(mono || pow2) || n < 2) return 0;
  const bool last_is_delta = (attr & Vector::VEC_LAST_IS_DELTA) != 0;
  int64_t p = d[0];
  for (int i = 1; i < n; ++i) {
    int64_t c = d[i];
    // With VEC_LAST_IS_DELTA the last element is a distance from the one before it, so the
    // comparison uses the sum: 10, 20, 12 is checked as 10, 20, 32. Without the flag, or before
    // the last element, `c` remains the plain element.
    if (last_is_delta && i == n - 1 && __builtin_add_overflow(p, d[i], &c)) {
      LOG(ERROR) << InMessage(v, "vector element out of range");
      LOG(ERROR) << "element " << d[i] << " range[" << lo << "," << hi << "]";
      return -34;
    }
    if (mono && c < p) {
      LOG(ERROR) << InMessage(v, "failed to verify VEC_MONO_INC");
      LOG(ERROR) << p << "," << c;
      return -22;
    }
    if (pow2) {
      // The distance is taken in unsigned arithmetic because the difference of two int64_t values
      // can overflow a signed one. It is absolute, so falling steps are accepted unless
      // VEC_MONO_INC is set too.
      const uint64_t step = c >= p ? static_cast<uint64_t>(c) - static_cast<uint64_t>(p)
                                   : static_cast<uint64_t>(p) - static_cast<uint64_t>(c);
      // A power of two has a single bit set: 8 & 7 is 0 and passes, 12 & 11 is 8 and fails. Equal
      // neighbours, a step of 0, are accepted.
      if (step != 0 && (step & (step - 1)) != 0) {
        LOG(ERROR) << InMessage(v, "failed to verify VEC_ADJ_POW2");
        LOG(ERROR) << p << "," << c;
        return -22;
      }
    }
    p = c;
  }
  return 0;
}

int ValidateTransferLut1dXy(const TransferLut1dXy& lut) {
  if (!lut.has_input() || !lut.has_output()) {
    LOG(ERROR) << InMessage(lut, "not enough vectors in TransferLut1dXy");
    return -22;
  }
  // Input and output are paired by index, so their sizes must agree; this cheap test runs before
  // the elements are scanned.
  if (lut.input().d_size() != lut.output().d_size()) {
    LOG(ERROR) << InMessage(lut, "vectors not same size in TransferLut1dXy");
    return -22;
  }
  if (ValidateVector(lut.input()) != 0) {
    LOG(ERROR) << InMessage(lut, "invalid input vector in TransferLut1dXy");
    return -22;
  }
  if (ValidateVector(lut.output()) != 0) {
    LOG(ERROR) << InMessage(lut, "invalid output vector in TransferLut1dXy");
    return -22;
  }
  return 0;
}

int ValidateTransform(const Transform& t) {
  if (!t.has_coeff() || !t.has_offset()) {
    LOG(ERROR) << InMessage(t, "matrix/offset not specified in Transform");
    return -22;
  }
  if (ValidateVector(t.coeff()) != 0) {
    LOG(ERROR) << InMessage(t, "invalid coeff in Transform");
    return -22;
  }
  if (ValidateVector(t.offset()) != 0) {
    LOG(ERROR) << InMessage(t, "invalid offset in Transform");
    return -22;
  }
  // The square is taken in 64 bits, since 65536 * 65536 would wrap to 0 in 32. A dim of 3 needs 9
  // coefficients and 3 offsets. A dim of 0 is refused as well, because ValidateVector has already
  // turned away empty vectors.
  const uint64_t dim = t.dim();
  if (static_cast<uint64_t>(t.coeff().d_size()) != dim * dim) {
    LOG(ERROR) << InMessage(t, "invalid matrix size in Transform");
    return -22;
  }
  if (static_cast<uint64_t>(t.offset().d_size()) != dim) {
    LOG(ERROR) << InMessage(t, "invalid offset size in Transform");
    return -22;
  }
  return 0;
}

int ValidateCieXyz(const CieXyz& c) {
  // A NaN compares false and passes, as the file format has always allowed.
  if (c.x() < 0 || c.y() < 0 || c.z() < 0) {
    LOG(ERROR) << InMessage(c, "negative value in XYZ");
    return -22;
  }
  return 0;
}

int ValidateRgbwGamut(const RgbwGamut& g) {
  if (!g.has_r() || !g.has_g() || !g.has_b() || !g.has_w()) {
    LOG(ERROR) << InMessage(g, "missing component in RgbwGamut");
    return -22;
  }
  for (const CieXyz* c : {&g.r(), &g.g(), &g.b(), &g.w()}) {
    // The first bad component ends the check and has already been logged by ValidateCieXyz, so its
    // status is passed on without another message.
    int status = ValidateCieXyz(*c);
    if (status != 0) return status;
  }
  return 0;
}

// Stops at the first missing item, so only that one is logged even if several are absent. Load and
// Save both run this before SocGeneralValidate.
int ValidateMetadata(const Metadata& metadata) {
  if (metadata.soc() == Metadata::SOC_UNKNOWN) {
    LOG(ERROR) << InMessage(metadata, "missing soc type in Metadata");
    return -22;
  }
  if (metadata.panel().empty()) {
    LOG(ERROR) << InMessage(metadata, "missing panel in Metadata");
    return -22;
  }
  if (metadata.ver_major() == 0) {
    LOG(ERROR) << InMessage(metadata, "missing version in Metadata");
    return -22;
  }
  return 0;
}

bool PrintText(const google::protobuf::Message& message, std::string* out) {
  return google::protobuf::TextFormat::PrintToString(message, out);
}

bool SerializeBinary(const google::protobuf::Message& message, std::string* out) {
  // StringOutputStream appends to its target, so old content would otherwise stay in front of the
  // new bytes.
  out->clear();
  google::protobuf::io::StringOutputStream stream(out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  if (!message.SerializeToCodedStream(&coded)) return false;
  // Gives back the unused end of the stream's buffer, without which the string could keep surplus
  // bytes. It also flushes, so it has to come before the HadError() test.
  coded.Trim();
  return !coded.HadError();
}

// Like ParseBinary, this clears the message before parsing; fields are not merged into old
// content.
bool ParseText(const std::string& data, google::protobuf::Message* message) {
  return google::protobuf::TextFormat::ParseFromString(data, message);
}

bool ParseBinary(const std::string& data, google::protobuf::Message* message) {
  return message->ParseFromString(data);
}

int LoadMessage(const std::string& path, bool text, google::protobuf::Message* message) {
  const char* kind = text ? "text " : "binary ";
  const size_t limit = text ? kMaxTextCalibrationFileSize : kMaxBinaryCalibrationFileSize;
  std::string data;
  // A failed read returns before the parser runs, so the message then still holds its former
  // content. After a failed parse it may be partly filled and must not be used.
  int status = ReadFileBounded(path, limit, &data);
  if (status == -2) {
    LOG(ERROR) << "failed to get input " << kind << path;
    return status;
  }
  if (status == -27) {
    LOG(ERROR) << "calibration file larger than " << limit << " bytes: " << path
               << " error: " << status;
    return status;
  }
  if (status != 0) {
    LOG(ERROR) << "failed to read " << kind << path << " error: " << status;
    return status;
  }
  bool parsed = false;
  // A small file can unpack into far more memory than its size, so running out here becomes status
  // -12 and does not escape to the caller as an exception.
  try {
    parsed = text ? ParseText(data, message) : ParseBinary(data, message);
  } catch (const std::bad_alloc&) {
    LOG(ERROR) << "out of memory while parsing " << path;
    return -12;
  }
  if (!parsed) {
    LOG(ERROR) << "failed to parse " << kind << path;
    return -61;
  }
  LOG(INFO) << "load " << kind << "calibration data successfully " << path;
  return 0;
}

// Save calls this for a failed whole-file check; a metadata failure returns directly, as
// ValidateMetadata has logged it.
int RefuseSave(const std::string& path, int status) {
  LOG(ERROR) << "invalid calibration data, not saved to " << path << " error: " << status;
  return status;
}

int SaveMessage(const std::string& path, bool text, const google::protobuf::Message& message,
                bool follow_links) {
  const char* kind = text ? "text " : "binary ";
  std::string data;
  bool ok = false;
  bool parses = false;
  try {
    ok = text ? PrintText(message, &data) : SerializeBinary(message, &data);
    if (ok) {
      // What is written must load again: a string that is no valid UTF-8
      // or an unknown field printed as text would make the next load fail
      // after the old file is gone.
      std::unique_ptr<google::protobuf::Message> check(message.New());
      // Parsing goes into a scratch message with the same parser a load uses, so the caller's
      // message is not touched.
      parses = text ? ParseText(data, check.get()) : ParseBinary(data, check.get());
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory while formatting or while parsing back counts as a failed write and
    // returns -22. Clearing `ok` also keeps the "would not load back" message from being logged
    // for it.
    ok = false;
  }
  if (ok && !parses) {
    LOG(ERROR) << "calibration data would not load back, not saved to " << path;
  }
  // Both failures return before ReplaceFile is called, so the existing file is not touched.
  if (!ok || !parses) {
    LOG(ERROR) << "failed to write " << kind << "data for " << path;
    return -22;
  }
  bool created = false;
  int status = ReplaceFile(path, data, &created, follow_links);
  if (status != 0) {
    // `created` only selects the log text, telling a failure to create the output from a later
    // one; the status is returned either way.
    if (!created) {
      LOG(ERROR) << "error output " << kind << "stream for " << path;
    } else {
      LOG(ERROR) << "failed to write " << kind << "data for " << path << " error: " << status;
    }
    return status;
  }
  return 0;
}

}  // namespace lumetra::proto::storage_internal
