/*
 * Builds protobuf messages and checks that they survive serialising. FillEveryField walks a type's
 * descriptor and sets its fields through reflection; RoundTrips writes the message as bytes and as
 * text, parses both into new messages and compares them through SameMessage, and
 * EveryMessageRoundTrips joins the two for a schema file. HasWireBytes pins the bytes to a hex
 * string instead, and ExpectGoldenCases applies it to a table. Checks such as RoundTrips return an
 * AssertionResult, so an outer check can put its own prefix before the inner message.
 * MakeTavoCalibration fills one fixed calibration message by hand.
 */
#include "support/proto_test_util.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cctype>
#include <memory>

namespace lumetra::test {

namespace pb = google::protobuf;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as 0xc3 would be negative and its
  // shifted value would index before kDigits. Here 0xc3 gives 12 and 3, hence "c3".
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 when none is waiting. For "0a", high becomes 0, then v
  // is 10 and the byte is 0 << 4 | 10 = 10. A last digit without a partner adds no byte.
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Expects hex digits in either case; other characters are not rejected.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

std::string ToText(const pb::Message& message) {
  std::string text;
  pb::TextFormat::PrintToString(message, &text);
  return text;
}

namespace {

// Appends parser messages to a string the caller owns, which must outlive the collector. Without a
// string the messages are dropped.
class CollectErrors : public pb::io::ErrorCollector {
 public:
  explicit CollectErrors(std::string* out) : out_(out) {}
  void AddError(int line, int column, const std::string& message) override {
    if (out_ != nullptr) {
      *out_ += std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message + "\n";
    }
  }

 private:
  std::string* out_;
};

}  // namespace

bool FromText(const std::string& text, pb::Message* message, std::string* errors) {
  CollectErrors collector(errors);
  pb::TextFormat::Parser parser;
  // Installed even when the caller passes no string, because a parser without a collector writes
  // its errors to the log.
  parser.RecordErrorsTo(&collector);
  return parser.ParseFromString(text, message);
}

::testing::AssertionResult SameMessage(const pb::Message& expected, const pb::Message& actual) {
  std::string report;
  pb::util::MessageDifferencer differ;
  // Must be set before Compare, which fills the report as it finds differences.
  differ.ReportDifferencesToString(&report);
  if (differ.Compare(expected, actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "messages differ:\n" << report;
}

::testing::AssertionResult RoundTrips(const pb::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return ::testing::AssertionFailure() << "binary serialising failed";
  }
  // New() creates an empty message of the same runtime type, so this works for any message without
  // knowing its class.
  std::unique_ptr<pb::Message> from_binary(message.New());
  if (!from_binary->ParseFromString(bytes)) {
    return ::testing::AssertionFailure() << "binary parse failed";
  }
  if (auto same = SameMessage(message, *from_binary); !same) {
    return ::testing::AssertionFailure() << "binary round trip: " << same.message();
  }
  std::string text = ToText(message);
  std::unique_ptr<pb::Message> from_text(message.New());
  std::string errors;
  // The text is parsed from the original's output, not from the binary copy, so each form is
  // tested on its own.
  if (!FromText(text, from_text.get(), &errors)) {
    return ::testing::AssertionFailure() << "text parse failed: " << errors;
  }
  if (auto same = SameMessage(message, *from_text); !same) {
    return ::testing::AssertionFailure() << "text round trip: " << same.message();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult HasWireBytes(const pb::Message& message, std::string_view hex) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return ::testing::AssertionFailure() << "serialising failed";
  }
  // Decoding and encoding again brings the expected hex to the spacing and case of Hex, so "0A00"
  // and "0a 00" both match the bytes 0a 00.
  std::string expected = Hex(Unhex(hex));
  if (Hex(bytes) != expected) {
    return ::testing::AssertionFailure()
           << "wire bytes [" << Hex(bytes) << "], expected [" << expected << "]";
  }
  std::unique_ptr<pb::Message> parsed(message.New());
  if (!parsed->ParseFromString(bytes)) {
    return ::testing::AssertionFailure() << "parse of [" << expected << "] failed";
  }
  // Equal bytes alone don't show that parsing restores every field, so the parsed message is
  // compared as well.
  if (auto same = SameMessage(message, *parsed); !same) {
    return ::testing::AssertionFailure() << "parsed back: " << same.message();
  }
  return ::testing::AssertionSuccess();
}

namespace {

// Sets field `field` of `message` (a repeated field when `repeated`) to a
// value derived from `n`, which also keeps map keys apart.
void SetScalar(pb::Message* message, const pb::FieldDescriptor* field, int n, bool repeated) {
  const pb::Reflection* r = message->GetReflection();
  using FD = pb::FieldDescriptor;
  // The values are chosen to strain both forms: negative and very large integers, fractions with
  // no exact binary value, and a string with a two-byte UTF-8 character, quotes and a newline that
  // the text form must escape. An enumeration takes its last declared value.
  switch (field->cpp_type()) {
// Reflection has separate calls for appending to a list and for setting a single field, and using
// the wrong kind is a fatal error; the macro picks between them for each type.
#define LUMETRA_SET(CPPTYPE, Setter, value)  \
  case FD::CPPTYPE:                          \
    if (repeated) {                          \
      r->Add##Setter(message, field, value); \
    } else {                                 \
      r->Set##Setter(message, field, value); \
    }                                        \
    break;
    LUMETRA_SET(CPPTYPE_INT32, Int32, -n)
    LUMETRA_SET(CPPTYPE_INT64, Int64, -1000000000007LL * n)
    LUMETRA_SET(CPPTYPE_UINT32, UInt32, 4000000000u - n)
    LUMETRA_SET(CPPTYPE_UINT64, UInt64, 18000000000000000000ull - n)
    LUMETRA_SET(CPPTYPE_FLOAT, Float, 0.1f * n + 1.0f / 3.0f)
    LUMETRA_SET(CPPTYPE_DOUBLE, Double, 0.1 * n + 1.0 / 3.0)
    LUMETRA_SET(CPPTYPE_BOOL, Bool, true)
    LUMETRA_SET(CPPTYPE_STRING, String, field->name() + " \xc3\xa9 \"" + std::to_string(n) + "\"\n")
    LUMETRA_SET(CPPTYPE_ENUM, Enum,
                field->enum_type()->value(field->enum_type()->value_count() - 1))
#undef LUMETRA_SET
    case FD::CPPTYPE_MESSAGE:
      // Sub-messages set nothing here; FillEveryField recurses into them itself.
      break;
  }
}

}  // namespace

// The recursion follows the message types rather than any data, so a type that contains itself
// would never finish. Members of a oneof are set in turn and the last one stays.
void FillEveryField(pb::Message* message, int seed) {
  const pb::Descriptor* d = message->GetDescriptor();
  const pb::Reflection* r = message->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* field = d->field(i);
    // Kept small so that the derived values cannot overflow; neighbouring
    // list elements and map keys still differ.
    int n = (seed % 10007) * 128 + field->number();
    if (field->is_repeated()) {
      for (int k = 0; k < 2; ++k) {
        // Reflection shows a map as a repeated message whose entries have a key and a value field,
        // so maps take this branch. With seed 1 and field number 3, n is 131 and the two elements
        // get seeds 262 and 263, which lead to different keys for numbers and strings.
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          FillEveryField(r->AddMessage(message, field), n * 2 + k);
        } else {
          SetScalar(message, field, n * 2 + k, true);
        }
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      FillEveryField(r->MutableMessage(message, field), n);
    } else {
      SetScalar(message, field, n, false);
    }
  }
}

::testing::AssertionResult EveryMessageRoundTrips(const pb::FileDescriptor* file) {
  // Visits top-level types; nested ones are reached only as fields of these. The first failure
  // ends the loop.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* type = file->message_type(i);
    // The generated factory knows only types compiled into the program. It owns the prototype,
    // while the copy made by New() belongs to the caller.
    std::unique_ptr<pb::Message> message(
        pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
    FillEveryField(message.get());
    if (auto result = RoundTrips(*message); !result) {
      return ::testing::AssertionFailure() << type->full_name() << ": " << result.message();
    }
  }
  return ::testing::AssertionSuccess();
}

void ExpectGoldenCases(const std::vector<GoldenCase>& cases) {
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one failing row doesn't hide the rows after it; the trace
    // names the row.
    EXPECT_TRUE(HasWireBytes(*c.build(), c.hex));
  }
}

::testing::AssertionResult HasEnumValues(const pb::EnumDescriptor* descriptor,
                                         const EnumValues& expected) {
  EnumValues actual;
  for (int i = 0; i < descriptor->value_count(); ++i) {
    actual.emplace_back(descriptor->value(i)->name(), descriptor->value(i)->number());
  }
  // Vector equality also compares order and length, so a reordered or added value fails, as does a
  // renamed one.
  if (actual == expected) return ::testing::AssertionSuccess();
  auto print = [](const EnumValues& values) {
    std::string s;
    for (const auto& [name, number] : values) s += " " + name + "=" + std::to_string(number);
    return s;
  };
  return ::testing::AssertionFailure()
         << descriptor->full_name() << " has" << print(actual) << "; expected" << print(expected);
}

namespace {

namespace lp = lumetra::proto;

// Signed vectors use 16 fractional bits, so 65536 is 1.0, and their limits are -2^18 and 2^18 - 1,
// matching 2 + 16 bits plus the sign. Unsigned ones use 14 fractional bits, so 16383 is the
// largest code, and leave min and max unset.
void FillVector(lp::Vector* v, std::initializer_list<int64_t> values, bool is_signed = false) {
  lp::DataDescriptor* desc = v->mutable_desc();
  desc->set_sign_bit(is_signed ? lp::DataDescriptor::SIGNED : lp::DataDescriptor::UNSIGNED);
  desc->set_int_bit(is_signed ? 2 : 0);
  desc->set_frac_bit(is_signed ? 16 : 14);
  v->set_attr(is_signed ? lp::Vector::VEC_DEFAULT : lp::Vector::VEC_MONO_INC);
  if (is_signed) {
    v->set_min(-262144);
    v->set_max(262143);
  }
  for (int64_t x : values) v->add_d(x);
}

// The scale moves only the middle output, which tells tables apart: 1 gives 3 and 12 gives 36,
// between the fixed ends 0 and 16383.
void FillXy(lp::TransferLut1dXy* lut, int64_t scale) {
  FillVector(lut->mutable_input(), {0, 1024, 4096});
  FillVector(lut->mutable_output(), {0, 3 * scale, 16383});
}

// A 3 x 3 matrix with 1.0 on the diagonal and small entries of both signs beside it, so negative
// values are covered too.
void FillTransform(lp::Transform* t) {
  t->set_dim(3);
  FillVector(t->mutable_coeff(), {65536, -1200, 0, 17, 65536, -3, 0, 0, 65536}, true);
  FillVector(t->mutable_offset(), {0, -5, 7}, true);
}

void FillFlexRgb(lp::FlexTransferLutRgb* lut) {
  FillXy(lut->mutable_r(), 10);
  FillXy(lut->mutable_g(), 11);
  FillXy(lut->mutable_b(), 12);
}

// Scaling x, y and z alike changes the luminance but keeps the chromaticity: at 1.5 the white's y
// goes from 0.329 to 0.4935.
void FillGamut(lp::RgbwGamut* g, float scale, uint32_t dbv) {
  auto set = [scale](lp::CieXyz* c, float x, float y, float z) {
    c->set_x(x * scale);
    c->set_y(y * scale);
    c->set_z(z * scale);
  };
  set(g->mutable_r(), 0.6808f, 0.3196f, 0.0f);
  set(g->mutable_g(), 0.2652f, 0.6902f, 0.0446f);
  set(g->mutable_b(), 0.1501f, 0.0598f, 0.7901f);
  set(g->mutable_w(), 0.3127f, 0.329f, 0.3583f);
  g->set_dbv(dbv);
}

}  // namespace

lp::tavo::TavoLumetraCalibration MakeTavoCalibration() {
  lp::tavo::TavoLumetraCalibration cal;
  lp::Metadata* meta = cal.mutable_metadata();
  meta->set_soc(lp::Metadata::SOC_MARL);
  meta->set_ver_major(1);
  meta->set_ver_minor(1);
  meta->set_panel("panel-c10 r\xc3\xa9v \"B\"");
  meta->set_panel_serial("0123456789ABCDEF01");
  meta->set_desc("generated by lumetra library");
  meta->set_sw_build("vendor/device:14/AB12.240101/1234:userdebug/dev-keys");

  lp::marl::Dpp* dpp = cal.mutable_dpp();
  FillXy(&(*dpp->mutable_eotfs())["TRANSFER_SRGB"], 1);
  FillXy(&(*dpp->mutable_eotfs())["TRANSFER_GAMMA2_2"], 2);
  FillTransform(&(*dpp->mutable_gms())["STANDARD_BT709,STANDARD_DCI_P3"]);
  FillXy(&(*dpp->mutable_oetfs())["TRANSFER_ST2084"], 3);

  for (const char* mode : {"BM_NOMINAL", "BM_HBM"}) {
    lp::tavo::Dqe& dqe = (*cal.mutable_dqes())[mode];
    lp::tavo::DqeCtrl* ctrl = dqe.mutable_dqe_ctrl();
    lp::tavo::DitherConfig* dither = ctrl->mutable_regamma_dither();
    dither->set_enabled(true);
    dither->set_bypass_mode(lp::tavo::DITHER_OFF_ROUND);
    dither->set_index_type(lp::tavo::DITHER_INDEX_SW);
    dither->set_frame_mode(2);
    dither->set_sw_index(5);
    // The zero word still counts: list elements are written even when they equal the default, so
    // the table keeps four entries.
    for (uint32_t word : {0x12345678u, 0x9abcdef0u, 0u, 7u}) dither->add_table(word);
    ctrl->mutable_panel_dither()->set_index_type(lp::tavo::DITHER_INDEX_HW);
    ctrl->set_blending_bits(lp::tavo::BLENDING_24BITS);
    FillXy(&(*dqe.mutable_degammas())["TRANSFER_GAMMA2_2"], 4);
    FillTransform(&(*dqe.mutable_lms())["STANDARD_DCI_P3"]);
    lp::GmLut3dRgb& cgc = (*dqe.mutable_cgcs())["STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE"];
    FillVector(cgc.mutable_r(), {0, 16383, 8000});
    FillVector(cgc.mutable_g(), {1, 16382, 8001});
    FillVector(cgc.mutable_b(), {2, 16381, 8002});
    FillFlexRgb(&(*dqe.mutable_regammas())["REGAMMA_TARGET_NATIVE"]);
  }
  // A block that is present but empty must stay so.
  (*cal.mutable_dqes())["BM_HBM"].mutable_dqe_ctrl()->mutable_panel_dither()->Clear();

  lp::Display* display = cal.mutable_display();
  FillGamut(&(*display->mutable_pre_cal_gamuts())["BM_NOMINAL"], 1.0f, 0);
  FillGamut(&(*display->mutable_pre_cal_gamuts())["BM_HBM"], 1.5f, 0);
  FillGamut(&(*display->mutable_post_cal_gamuts())["BM_NOMINAL"], 1.01f, 2047);
  lp::DbvBrightness* lhbm = display->add_lhbm_nits();
  lhbm->set_dbv(3200);
  lhbm->set_grey_level(255);
  lhbm->set_cond1_nit(1000.5f);
  lhbm->set_cond2_nit(998.25f);
  lhbm->set_adj_nit(1001.0f);
  lp::RrDbvBrightness* rr = display->add_refresh_rate_nits();
  rr->set_refresh_rate1(60);
  rr->set_refresh_rate2(120);
  rr->mutable_brightness()->set_dbv(1024);
  rr->mutable_brightness()->set_adj_nit(400.125f);
  lp::RrDbvRange* range = display->add_rr_dbv_ranges();
  range->set_rr(120);
  range->set_dbv_low(4);
  range->set_dbv_high(4095);
  lp::Panel* panel = display->add_panels();
  panel->add_rev_list("EVT1.0");
  panel->add_rev_list("DVT");
  lp::BrightnessProfile& profile = (*panel->mutable_brightness_table())["BM_NOMINAL"];
  profile.set_percentage_max(100);
  profile.add_brightness_curve();  // the all-zero first point
  lp::BrightnessCurvePoint* point = profile.add_brightness_curve();
  point->set_dbv(3071);
  point->set_nits(800.0f);
  lp::HdrConfig* hdr = display->mutable_hdr_config();
  hdr->mutable_hdr_nits_cap()->set_max_st2084_nits_cap(1600.0f);
  lp::LutEntry* ootf = hdr->add_hdr10_ootf();
  ootf->set_in(0.5f);
  ootf->set_out(0.45f);
  lp::AmbientConfig* ambient = hdr->add_ambient_tuning_lut();
  ambient->set_lux(10000.0f);
  ambient->mutable_nits_cap()->set_nits_max(1200.0f);
  ambient->set_gain_factor_10plus(1.25f);
  ambient->add_tuning_lut_entry()->set_out(1.0f);

  FillFlexRgb(&(*cal.mutable_lhbm_regammas())["60,120"]);
  FillFlexRgb(&(*cal.mutable_rr_regammas())["120,1024"]);
  lp::tavo::CompensationRegammaSoC* comp = cal.add_comp_regamma_luts();
  comp->mutable_header()->set_type(lp::REGAMMA_LHBM);
  comp->mutable_header()->set_operation_rate(120);
  comp->mutable_header()->set_refresh_rate(60);
  comp->mutable_header()->mutable_context_lhbm()->set_dbv_low(100);
  comp->mutable_header()->mutable_context_lhbm()->set_dbv_high(3000);
  FillFlexRgb(comp->mutable_regamma_lut());
  // Points comp at a second, new entry; the first stays in the list. The two entries differ in
  // type and in which context they carry.
  comp = cal.add_comp_regamma_luts();
  comp->mutable_header()->set_type(lp::REGAMMA_REFRESH_RATE);
  comp->mutable_header()->set_refresh_rate(120);
  comp->mutable_header()->mutable_context_rr()->set_dbv(2047);
  FillFlexRgb(comp->mutable_regamma_lut());
  return cal;
}

}  // namespace lumetra::test
