// What a load and its error lines may cost: the quote of a message formats
// only what it shows, and the files that parse into the most memory per
// byte stay below 512 MiB resident at the size bounds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "common/calibration_pb_storage.h"
#include "kest/store/kest_pb_storage.h"
#include "stages/marl/lumetra_marl.pb.h"
#include "support/log_capture.h"
#include "support/panel_fixture.h"
#include "support/peak_resident.h"
#include "support/proto_test_util.h"
#include "support/temp_dir.h"

// The largest single allocation while tracking is on.
namespace {
// Checks two costs of loading calibration data: the memory spent on quoting a message in an error
// line, and the resident memory of a load at the file size limits. Replacement global allocation
// operators pass each request through Allocate, which notes the largest one while g_tracking is
// set. The quote tests compare the library's prefix with the protobuf printer's full text cut to
// the same length, then bound the largest block one quote asks for. The load test fills files
// almost to their limit with hand-encoded wire bytes or text, loads each and compares the peak
// with 512 MiB.
std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};
void* Allocate(size_t size) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen with the stored value, so the loop ends once another thread
    // has recorded a size at least as large. The weak form may also fail for no reason, and the
    // loop then simply tries again.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which the next line would take for exhausted memory; operator new
  // must return a non-null pointer for size zero.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

// Exported, so that the libraries' allocations come here as well and every
// block is freed by the allocator that made it.
#define LUMETRA_EXPORTED __attribute__((visibility("default")))
LUMETRA_EXPORTED void* operator new(size_t size) { return Allocate(size); }
LUMETRA_EXPORTED void* operator new[](size_t size) { return Allocate(size); }
LUMETRA_EXPORTED void* operator new(size_t size, const std::nothrow_t&) noexcept {
  // The operator is noexcept, so an escaping bad_alloc would end the process; it has to become a
  // null result here.
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
LUMETRA_EXPORTED void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
LUMETRA_EXPORTED void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
LUMETRA_EXPORTED void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
LUMETRA_EXPORTED void operator delete(void* p) noexcept { std::free(p); }
LUMETRA_EXPORTED void operator delete[](void* p) noexcept { std::free(p); }
LUMETRA_EXPORTED void operator delete(void* p, size_t) noexcept { std::free(p); }
LUMETRA_EXPORTED void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace lumetra::proto {
namespace {

namespace pb = google::protobuf;
using Storage = kest::tavo::TavoPbStorage<tavo::TavoLumetraCalibration>;

// Formats the whole message before cutting it, so this reference costs as much as the message is
// long.
std::string Expected(const pb::Message& m) { return m.ShortDebugString().substr(0, 100); }

void ExpectPrefixOfEveryType(const pb::FileDescriptor* file) {
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* type = file->message_type(i);
    for (int seed : {1, 2, 7}) {
      // The factory keeps the prototype; New() makes a separate message that the caller owns,
      // hence the unique_ptr.
      std::unique_ptr<pb::Message> m(
          pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
      test::FillEveryField(m.get(), seed);
      EXPECT_EQ(storage_internal::ShortDebugPrefix(*m, 100), Expected(*m)) << type->full_name();
      // Length 0 must give an empty string. For a text shorter than 1000 characters, substr
      // returns all of it, so the prefix must then be complete and unpadded.
      for (size_t length : {0, 1, 7, 40, 1000}) {
        EXPECT_EQ(storage_internal::ShortDebugPrefix(*m, length),
                  m->ShortDebugString().substr(0, length))
            << type->full_name() << " length " << length;
      }
    }
  }
}

TEST(QuoteTest, IsThePrinterPrefixOfEveryMessage) {
  ExpectPrefixOfEveryType(Vector::descriptor()->file());
  ExpectPrefixOfEveryType(tavo::TavoLumetraCalibration::descriptor()->file());
  ExpectPrefixOfEveryType(marl::MarlLumetraCalibration::descriptor()->file());

  const test::PanelModel model = test::PanelModel::Sample();
  std::vector<std::unique_ptr<pb::Message>> cases;
  cases.push_back(
      std::make_unique<tavo::TavoLumetraCalibration>(test::BuildCompleteCalibration(model)));
  cases.push_back(std::make_unique<tavo::TavoLumetraCalibration>(test::BuildPanelConfig(model)));
  // Map entries print by key, whatever order they were added in.
  auto panel = std::make_unique<Panel>();
  // The octal escape takes three digits at most, so the last key is "a", the byte 1 and "b".
  for (const char* key : {"zz", "BM_NOMINAL", "", "BM_HBM", "a\001b"}) {
    BrightnessProfile& p = (*panel->mutable_brightness_table())[key];
    p.set_percentage_max(7);
    // 0.1f has no exact binary form, so the quote must shorten floats just as the printer does.
    p.add_brightness_curve()->set_nits(0.1f);
  }
  cases.push_back(std::move(panel));
  // Long strings, escapes and bytes above 127.
  auto meta = std::make_unique<Metadata>();
  meta->set_panel(std::string(150, 'p'));
  meta->set_panel_serial("q\"\\\n\xff\xc3\xa9");
  cases.push_back(std::move(meta));
  auto escaped = std::make_unique<Metadata>();
  escaped->set_soc(Metadata::SOC_MARL);
  // Each byte prints as the four characters \001. After the 21 characters of soc and the opening
  // of desc, 79 remain: 19 whole escapes and three characters of the next, so the cut falls inside
  // an escape.
  escaped->set_desc(std::string(120, '\x01'));
  cases.push_back(std::move(escaped));
  // Unknown fields print after the known ones.
  auto unknown = std::make_unique<Vector>();
  unknown->add_d(5);
  // Forty entries of six or seven characters each run well past 100, so the cut falls among the
  // unknown fields.
  for (int i = 0; i < 40; ++i)
    unknown->GetReflection()->MutableUnknownFields(unknown.get())->AddVarint(99, i);
  cases.push_back(std::move(unknown));
  for (const auto& m : cases) {
    EXPECT_EQ(storage_internal::ShortDebugPrefix(*m, 100), Expected(*m)) << m->GetTypeName();
  }
}

// A vector of two million values is quoted without formatting them all.
TEST(QuoteTest, FormatsOnlyWhatItShows) {
  Vector v = test::MakeVector(false, 1, 0, {});
  v.mutable_d()->Resize(2'000'000, 1234567);
  // Built while tracking is still off, because Expected prints all two million values, at least 14
  // MB of digits.
  const std::string expected = "In message: " + Expected(v) + "... vector element out of range";
  g_largest = 0;
  g_tracking = true;
  const std::string quoted = storage_internal::InMessage(v, "vector element out of range");
  g_tracking = false;
  EXPECT_EQ(quoted, expected);
  // The limit applies to the largest single block, not to the sum: one buffer holding the full
  // text would exceed 64 KiB at once.
  EXPECT_LT(g_largest.load(), size_t{64} << 10);
}

// Builders of the worst-case files: repeated empty messages, which parse
// into the most memory per byte of the file, filling a file to `size`.
std::string Varint(uint64_t v) {
  std::string out;
  // Seven bits go out per byte, lowest group first, with the top bit set while more follow: 300
  // becomes 0xAC 0x02. Zero skips the loop and still yields one byte.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
std::string Field(int number, const std::string& payload) {
  // Wire type 2 marks a length-delimited field. Field(6, "") is 0x32 0x00, so an empty message
  // costs two bytes of file.
  return Varint((static_cast<uint64_t>(number) << 3) | 2) + Varint(payload.size()) + payload;
}
const std::string kMeta = Field(1, std::string("\x08\x01\x10\x01", 4) + Field(5, "p"));
constexpr size_t kSlack = 16;  // tags and lengths around the payload

// display { field { } field { } ... } (field 6: panels, 3: lhbm_nits)
std::string BinaryEmptyDisplayEntries(int field, size_t size) {
  const std::string entry = Field(field, "");
  std::string payload;
  // The division rounds down, keeping the file within size. The subtraction is unsigned, so size
  // must exceed the metadata and slack or the count wraps to a huge number.
  for (size_t n = (size - kMeta.size() - kSlack) / entry.size(); n > 0; --n) payload += entry;
  return kMeta + Field(4, payload);
}
// comp_regamma_luts { } ... at the top level.
std::string BinaryEmptyCompensationRegammas(size_t size) {
  const std::string entry = Field(7, "");
  std::string out = kMeta;
  // These entries have no enclosing message, so no slack is needed and at most one byte stays
  // unused.
  for (size_t n = (size - kMeta.size()) / entry.size(); n > 0; --n) out += entry;
  return out;
}
// One EOTF whose output vector holds every value out of range.
std::string BinaryLongVector(size_t size) {
  // The 64 bytes leave room for the nested headers, descriptors and map key, which take 54 bytes
  // when the long lengths need four bytes each.
  const size_t n = size - kMeta.size() - 64;
  const std::string desc = Field(1, std::string("\x10\x01", 2));
  // 0x7f is a complete one-byte varint, 127, so each byte of the packed payload becomes a 64-bit
  // element in memory.
  const std::string values = Field(5, std::string(n, '\x7f'));
  // The explicit length matters: the first byte is zero, and a plain C string would end there.
  const std::string input = Field(1, desc + Field(5, std::string("\x00\x01", 2)));
  const std::string lut = input + Field(2, desc + values);
  return kMeta + Field(2, Field(1, Field(1, "TRANSFER_SRGB") + Field(2, lut)));
}
// display { <field>: [{}, {}, ...] } in text form.
std::string TextEmptyDisplayEntries(const std::string& field, size_t size) {
  std::string out =
      "metadata { soc: SOC_MARL panel: \"p\" ver_major: 1 } display { " + field + ": [";
  // Each entry takes three characters, except the first, which has no comma. The eight spare
  // characters cover the closing "] }".
  const size_t n = (size - out.size() - 8) / 3;
  out.reserve(size);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "{}" : ",{}";
  return out + "] }";
}

TEST(LoadBoundsTest, WorstCaseFilesStayBelow512MiBResident) {
#ifdef LUMETRA_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory and quarantine distort resident size";
#endif
  struct Case {
    const char* name;
    bool text;
    std::function<std::string(size_t)> build;
  };
  const std::vector<Case> cases = {
      {"binary empty panels", false, [](size_t s) { return BinaryEmptyDisplayEntries(6, s); }},
      {"binary empty lhbm_nits", false, [](size_t s) { return BinaryEmptyDisplayEntries(3, s); }},
      {"binary empty compensation regammas", false, BinaryEmptyCompensationRegammas},
      {"binary long failing vector", false, BinaryLongVector},
      {"text empty panels", true, [](size_t s) { return TextEmptyDisplayEntries("panels", s); }},
      {"text empty lhbm_nits", true,
       [](size_t s) { return TextEmptyDisplayEntries("lhbm_nits", s); }},
  };
  test::TempDir dir;
  const std::string path = dir.File("worst");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t bound = c.text ? kMaxTextCalibrationFileSize : kMaxBinaryCalibrationFileSize;
    {
      // The inner scope frees this copy before the load is measured, and the temporary stream is
      // flushed and closed at the end of its statement.
      const std::string data = c.build(bound);
      ASSERT_LE(data.size(), bound);
      // Guards the builders: a file far below the limit would make the memory check pass without
      // testing the worst case.
      ASSERT_GT(data.size(), bound - 64);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    }
    const test::PeakResident run = test::MeasurePeakResident([&]() -> long {
      Storage s;
      return c.text ? s.LoadText(path) : s.LoadBinary(path);
    });
    // A peak of zero or less would satisfy the upper bound below, so a failed measurement has to
    // stop the test here.
    ASSERT_GT(run.peak_kib, 0);
    // The status is printed but not asserted, since a refused file must stay within the memory
    // bound too.
    std::printf("%-36s file %7zu KiB  status %3ld  peak resident %6ld KiB\n", c.name, bound >> 10,
                run.result, run.peak_kib);
    EXPECT_LT(run.peak_kib, 512L << 10);
  }
}

}  // namespace
}  // namespace lumetra::proto
