/*
 * Exercises TavoPbStorage for the calibration message in its three kinds of work: checking a whole
 * message, parsing the text keys of its maps, and listing or creating entries. The check tests
 * mostly start from a complete sample message, change one thing, and compare the returned status
 * and the captured ERROR lines. The rule table goes through a file and LoadBinary, while the other
 * check tests write straight into Message() and call SocGeneralValidate. The key and entry tests
 * show which entries the getters skip with a warning, and how the Alloc calls form keys and
 * replace entries.
 */
#include "kest/store/kest_pb_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/log_capture.h"
#include "support/panel_fixture.h"
#include "support/temp_dir.h"

namespace lumetra::proto::kest {
namespace {

using Storage = tavo::TavoPbStorage<::lumetra::proto::tavo::TavoLumetraCalibration>;
using test::CalFault;
using test::LogCapture;

// A line in message form ("In message: <quote>... <problem>") or a plain one.
bool LineMatches(const std::string& line, const std::string& expected) {
  // Only the two ends of a message form line are compared. The quoted message text between them is
  // left open, because it depends on the sample data and not on the rule.
  if (expected.starts_with("|")) {
    return line.starts_with("In message: ") && line.ends_with("... " + expected.substr(1));
  }
  // The prefix form serves lines that end in numbers taken from the sample, such as the brightness
  // line of the rule table.
  if (expected.starts_with("^")) return line.starts_with(expected.substr(1));
  return line == expected;
}

// One fault and the two ends of the log it must produce. When the problem is reported without an
// enclosing line, both strings are the same and the first and last ERROR line may be one and the
// same.
struct RuleCase {
  CalFault fault;
  std::string innermost;  // first ERROR line ("|": message form, "^": prefix)
  std::string outermost;  // last ERROR line
};

// Every rule of the whole-file check: the load fails with -22, the log shows
// the innermost problem first and the enclosing places after it.
TEST(WholeFileCheckTest, RuleTable) {
  // Lines of enclosing places carry the status passed up from inside, so they end in this text.
  // Lines that name the problem itself do not have it.
  const std::string k22 = " error: -22";
  const std::vector<RuleCase> cases = {
      {CalFault::kMetadataMissing, "|missing soc type in Metadata",
       "|missing soc type in Metadata"},
      {CalFault::kMetadataNoSoc, "|missing soc type in Metadata", "|missing soc type in Metadata"},
      {CalFault::kMetadataNoPanel, "|missing panel in Metadata", "|missing panel in Metadata"},
      {CalFault::kMetadataNoVersion, "|missing version in Metadata",
       "|missing version in Metadata"},
      {CalFault::kVectorNoDescriptor, "|no data descriptor in vector", "invalid eotf" + k22},
      {CalFault::kVectorEmpty, "|empty vector", "invalid eotf" + k22},
      {CalFault::kVectorBoundsBeyondDescriptor, "|vector min/max exceeds range of descriptor",
       "invalid eotf" + k22},
      {CalFault::kVectorValueAboveMax, "|vector element out of range", "invalid eotf" + k22},
      {CalFault::kVectorNotMonotonic, "|failed to verify VEC_MONO_INC", "invalid eotf" + k22},
      {CalFault::kVectorStepNotPow2, "|failed to verify VEC_ADJ_POW2", "invalid eotf" + k22},
      {CalFault::kLutMissingOutput, "|not enough vectors in TransferLut1dXy", "invalid eotf" + k22},
      {CalFault::kLutSizeMismatch, "|vectors not same size in TransferLut1dXy",
       "invalid eotf" + k22},
      {CalFault::kGmMissingOffset, "|matrix/offset not specified in Transform", "invalid gm" + k22},
      {CalFault::kGmWrongCoeffCount, "|invalid matrix size in Transform", "invalid gm" + k22},
      {CalFault::kGmWrongOffsetCount, "|invalid offset size in Transform", "invalid gm" + k22},
      {CalFault::kOetfBadInput, "|vector element out of range", "invalid oetf" + k22},
      {CalFault::kDegammaBadOutput, "|vector element out of range",
       "invalid dqe data for bm: BM_NOMINAL" + k22},
      {CalFault::kLmWrongCoeffCount, "|invalid matrix size in Transform",
       "invalid dqe data for bm: BM_NOMINAL" + k22},
      {CalFault::kCgcMissingChannel, "|not enough vectors in GmLut3dRgb",
       "invalid dqe data for bm: BM_NOMINAL" + k22},
      {CalFault::kCgcChannelSizeMismatch, "vectors not same size",
       "invalid dqe data for bm: BM_NOMINAL" + k22},
      {CalFault::kCgcNotCube, "|invalid size for 3d lut",
       "invalid dqe data for bm: BM_NOMINAL" + k22},
      {CalFault::kCgcValueOutOfRange, "|vector element out of range",
       "invalid dqe data for bm: BM_HBM" + k22},
      {CalFault::kRegammaMissingChannel, "|not enough vectors in TransferLut1dXy",
       "invalid dqe data for bm: BM_NOMINAL" + k22},
      {CalFault::kGamutBadKey, "invalid brightness mode: NOMINAL",
       "invalid brightness mode: NOMINAL"},
      {CalFault::kGamutMissingComponent, "|missing component in RgbwGamut",
       "invalid display gamut: BM_HBM" + k22},
      {CalFault::kGamutNegative, "|negative value in XYZ",
       "invalid display gamut: BM_NOMINAL" + k22},
      {CalFault::kPreCalTooBright, "^ Bad calibration file. brightness before calibration ",
       "^ Bad calibration file. brightness before calibration "},
      {CalFault::kPanelNoRevList, "|rev_list should not be empty", "invalid panel" + k22},
      {CalFault::kPanelNoNominal, "|number of BM_NOMINAL table should be 1", "invalid panel" + k22},
      {CalFault::kPanelBadModeKey, "|invalid brightness mode found in table",
       "invalid panel" + k22},
      {CalFault::kPanelPercentageInverted,
       "|percentage_min should not be greater than percentage_max", "invalid panel" + k22},
      {CalFault::kPanelEmptyCurve, "|curve data is empty", "invalid panel" + k22},
      {CalFault::kPanelNegativeNits, "|negative nits_min found in curve", "invalid panel" + k22},
      {CalFault::kPanelNanNits, "|non-finite nits found in curve", "invalid panel" + k22},
      {CalFault::kPanelNitsNotIncreasing, "|invalid point in curve", "invalid panel" + k22},
      {CalFault::kPanelDbvNotIncreasing, "|invalid point in curve", "invalid panel" + k22},
      {CalFault::kPanelPercentageGap,
       "|nbm/hbm percentage range should be continuous without gap/overlapping!",
       "invalid panel" + k22},
      {CalFault::kNoDefaultPanel,
       " Bad panel config file. Expected number of default panel: 1, found 0",
       " Bad panel config file. Expected number of default panel: 1, found 0"},
      {CalFault::kTwoDefaultPanels,
       " Bad panel config file. Expected number of default panel: 1, found 2",
       " Bad panel config file. Expected number of default panel: 1, found 2"},
      {CalFault::kLhbmRegammaMissingChannel, "|not enough vectors in TransferLut1dXy",
       "invalid lhbm regamma" + k22},
      {CalFault::kCompNoHeader, " Bad regamma soc without header",
       " Bad regamma soc without header"},
      {CalFault::kCompLhbmNoContext, " Bad LHBM regamma without context",
       " Bad LHBM regamma without context"},
      {CalFault::kCompRrNoContext, " Bad rr regamma without context",
       " Bad rr regamma without context"},
      {CalFault::kCompRrSameTemperature, " bad rr regamma with temperature",
       " bad rr regamma with temperature"},
      {CalFault::kCompUnknownType, " Unknown compensation regamma",
       " Unknown compensation regamma"},
      {CalFault::kCompNoLut, " Bad regamma soc without regamma_lut",
       " Bad regamma soc without regamma_lut"},
      {CalFault::kCompBadLut, "|failed to verify VEC_MONO_INC", "invalid regamma_lut" + k22},
  };
  // The table covers every fault of the fixture.
  std::set<CalFault> covered;
  // The set drops repeated faults, so two rows for one fault count once. A fault added to the
  // fixture without a row here makes the two sizes differ and fails the test.
  for (const RuleCase& c : cases) covered.insert(c.fault);
  EXPECT_EQ(covered.size(), test::AllCalFaults().size());

  const test::PanelModel model = test::PanelModel::Sample();
  // Built once and copied for each case, so that a fault applied in one case cannot leak into the
  // next.
  const test::CalibrationMessage complete = test::BuildCompleteCalibration(model);
  test::TempDir dir;
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(test::CalFaultName(c.fault));
    test::CalibrationMessage broken = complete;
    ASSERT_TRUE(test::ApplyFault(broken, c.fault));
    const std::string path = dir.File("broken.pb");
    // The file name is the same for all cases. Going on after a failed write could load the file
    // of the case before, so the test stops here instead.
    ASSERT_TRUE(test::WriteBinaryFile(broken, path));
    // Capturing starts after the file is written, so the list holds what loading logs and nothing
    // from preparing the fault.
    LogCapture log;
    Storage s;
    EXPECT_EQ(s.LoadBinary(path), -22);
    const std::vector<std::string> errors = log.Messages(android::base::ERROR);
    // front() and back() on an empty vector are undefined, hence the fatal check before them.
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(LineMatches(errors.front(), c.innermost)) << errors.front();
    EXPECT_TRUE(LineMatches(errors.back(), c.outermost)) << errors.back();
  }
}

// NaN and the infinities must be refused as non-finite before the other curve rules get a say. An
// ordered comparison with NaN is false, so a rule written with < alone can miss it; -inf in the
// first point must not be reported as a negative value; and +inf in the last point still leaves
// the curve increasing.
TEST(WholeFileCheckTest, NonFiniteCurveLuminanceHasItsOwnMessage) {
  const std::string k22 = " error: -22";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    int point;  // -1: the last
    float nits;
  } cases[] = {{0, nan}, {0, inf}, {0, -inf}, {-1, nan}, {-1, inf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.point) + " " + std::to_string(c.nits));
    Storage s;
    // Message() gives write access to the stored message, so the check can run without a file.
    s.Message() = test::BuildCompleteCalibration(test::PanelModel::Sample());
    // Indexing a protobuf map with [] adds an empty entry when the key is absent. The size check
    // below therefore also proves that the sample really has this profile.
    BrightnessProfile& profile = (*s.Message()
                                       .mutable_display()
                                       ->mutable_panels(0)
                                       ->mutable_brightness_table())["BM_NOMINAL"];
    // With at least two points, index 0 and the last index are different points, so the rows with
    // -1 do not repeat those with 0.
    ASSERT_GT(profile.brightness_curve_size(), 1);
    const int point = c.point < 0 ? profile.brightness_curve_size() - 1 : c.point;
    profile.mutable_brightness_curve(point)->set_nits(c.nits);
    LogCapture log;
    EXPECT_EQ(s.SocGeneralValidate(), -22);
    const std::vector<std::string> errors = log.Messages(android::base::ERROR);
    // A fatal check, because the lines below index the vector. The three lines run from the curve,
    // through the profile in its panel, to the panel as a whole.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_TRUE(LineMatches(errors[0], "|non-finite nits found in curve")) << errors[0];
    EXPECT_TRUE(LineMatches(errors[1], "|invalid BrightnessProfile in Panel")) << errors[1];
    EXPECT_EQ(errors[2], "invalid panel" + k22);
  }
}

// Counterpart of the fault tests: the output of each of the five builders must pass with status 0.
// ERROR lines are counted as well, so a check that complains but still returns 0 is caught. Lines
// of other levels are not looked at.
TEST(WholeFileCheckTest, ValidFilesPass) {
  const test::PanelModel model = test::PanelModel::Sample();
  for (const test::CalibrationMessage& m :
       {test::BuildCompleteCalibration(model), test::BuildFactoryCalibration(model),
        test::BuildGoldenCalibration(model), test::BuildColorData(model),
        test::BuildPanelConfig(model)}) {
    LogCapture log;
    Storage s;
    s.Message() = m;
    EXPECT_EQ(s.SocGeneralValidate(), 0);
    EXPECT_EQ(log.Count(android::base::ERROR), 0u);
  }
}

// Follows one bad number outwards through each level that encloses it: the value and its range,
// the r vector, the three-channel table, the cgc, and the dqe data of BM_HBM. The largest value
// allowed is 2^14 - 1 = 16383, so 16384 is the first one too large. The vector line names the
// channel, which the message form lines around it do not.
TEST(WholeFileCheckTest, NestingOfAnHbmCgcValueTooLarge) {
  Storage s;
  s.Message() = test::BuildCompleteCalibration(test::PanelModel::Sample());
  ASSERT_TRUE(test::ApplyFault(s.Message(), CalFault::kCgcValueOutOfRange));
  LogCapture log;
  EXPECT_EQ(s.SocGeneralValidate(), -22);
  const std::vector<std::string> errors = log.Messages(android::base::ERROR);
  // The exact count also catches a level that logs twice or not at all, which a look at the first
  // and last line would miss.
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_TRUE(LineMatches(errors[0], "|vector element out of range"));
  EXPECT_EQ(errors[1], "element 16384 range[0,16383]");
  EXPECT_EQ(errors[2], "invalid r vector");
  EXPECT_TRUE(LineMatches(errors[3], "|invalid gamut lut rgb"));
  EXPECT_EQ(errors[4], "invalid cgc error: -22");
  EXPECT_EQ(errors[5], "invalid dqe data for bm: BM_HBM error: -22");
}

// The whole chain of lines of a refused file, innermost first, for each kind
// of place that encloses a problem.
TEST(WholeFileCheckTest, EnclosingLinesOfEachPlace) {
  const std::string k22 = " error: -22";
  struct Case {
    const char* name;
    // Changes a complete message in place. The function type lets a row use either a ready fault
    // or a lambda of its own.
    std::function<void(test::CalibrationMessage&)> edit;
    std::vector<std::string> lines;  // "|": message form, "^": prefix
  };
  // The fault is captured by value because f ends when the outer lambda returns, long before the
  // row runs. ASSERT_TRUE needs a function returning void and leaves only the inner lambda, so
  // after a fault that could not be applied the test is marked failed but the loop still goes on
  // to check the message.
  auto fault = [](CalFault f) {
    return [f](test::CalibrationMessage& m) { ASSERT_TRUE(test::ApplyFault(m, f)); };
  };
  // Returns a reference into the map, so that a row changes the stored transform and not a copy.
  // set_d(0, ...) in the row below needs the coefficient to exist already, which it does only if
  // the sample holds this key.
  auto gm = [](test::CalibrationMessage& m) -> Transform& {
    return (*m.mutable_dpp()->mutable_gms())["STANDARD_BT709,STANDARD_DCI_P3"];
  };
  // Out of range rows use the first value past the limit: 16777216 = 2^24 against a maximum of
  // 2^24 - 1, and 262144 = 2^18 against a signed maximum of 2^18 - 1. A failed VEC_MONO_INC is
  // followed by the pair of values that breaks the rising order, such as 288,256 or 4,3. In the
  // gamut row the first line is matched by its start alone, so that the quoted negative x is
  // checked too.
  const std::vector<Case> cases = {
      {"eotf output",
       fault(CalFault::kVectorValueAboveMax),
       {"|vector element out of range", "element 16777216 range[0,16777215]",
        "|invalid output vector in TransferLut1dXy", "invalid eotf" + k22}},
      {"eotf input",
       fault(CalFault::kVectorNotMonotonic),
       {"|failed to verify VEC_MONO_INC", "288,256", "|invalid input vector in TransferLut1dXy",
        "invalid eotf" + k22}},
      {"gm coefficient",
       [&](test::CalibrationMessage& m) { gm(m).mutable_coeff()->set_d(0, 262144); },
       {"|vector element out of range", "element 262144 range[-262144,262143]",
        "|invalid coeff in Transform", "invalid gm" + k22}},
      {"gm offset",
       [&](test::CalibrationMessage& m) { gm(m).mutable_offset()->clear_desc(); },
       {"|no data descriptor in vector", "|invalid offset in Transform", "invalid gm" + k22}},
      {"degamma",
       fault(CalFault::kDegammaBadOutput),
       {"|vector element out of range", "element 16384 range[0,16383]",
        "|invalid output vector in TransferLut1dXy", "invalid degamma" + k22,
        "invalid dqe data for bm: BM_NOMINAL" + k22}},
      {"lm",
       fault(CalFault::kLmWrongCoeffCount),
       {"|invalid matrix size in Transform", "invalid lm" + k22,
        "invalid dqe data for bm: BM_NOMINAL" + k22}},
      {"cgc sizes",
       fault(CalFault::kCgcChannelSizeMismatch),
       {"vectors not same size", "|invalid gamut lut rgb", "invalid cgc" + k22,
        "invalid dqe data for bm: BM_NOMINAL" + k22}},
      {"regamma",
       fault(CalFault::kRegammaMissingChannel),
       {"|not enough vectors in TransferLut1dXy", "invalid regamma" + k22,
        "invalid dqe data for bm: BM_NOMINAL" + k22}},
      {"gamut",
       fault(CalFault::kGamutNegative),
       {"^In message: x: -0.01 y: ", "invalid display gamut: BM_NOMINAL" + k22}},
      {"profile",
       fault(CalFault::kPanelNitsNotIncreasing),
       {"|invalid point in curve", "|invalid BrightnessProfile in Panel", "invalid panel" + k22}},
      {"panel",
       fault(CalFault::kPanelNoRevList),
       {"|rev_list should not be empty", "invalid panel" + k22}},
      {"older lhbm regamma",
       fault(CalFault::kLhbmRegammaMissingChannel),
       {"|not enough vectors in TransferLut1dXy", "invalid lhbm regamma" + k22}},
      {"compensation regamma",
       fault(CalFault::kCompBadLut),
       {"|failed to verify VEC_MONO_INC", "4,3", "|invalid input vector in TransferLut1dXy",
        "invalid regamma_lut" + k22}},
  };
  const test::CalibrationMessage complete =
      test::BuildCompleteCalibration(test::PanelModel::Sample());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Storage s;
    // A fresh copy per row keeps the edits of earlier rows out.
    s.Message() = complete;
    c.edit(s.Message());
    LogCapture log;
    EXPECT_EQ(s.SocGeneralValidate(), -22);
    const std::vector<std::string> errors = log.Messages(android::base::ERROR);
    // Both vectors are indexed by i below, so their sizes must agree first. On failure the whole
    // list is printed, since a missing or extra line shifts all those after it.
    ASSERT_EQ(errors.size(), c.lines.size()) << ::testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_TRUE(LineMatches(errors[i], c.lines[i])) << errors[i];
    }
    // Goes over the captured lines of every level, not just ERROR, so a warning under another tag
    // fails as well.
    for (const test::LogLine& line : log.Lines()) EXPECT_EQ(line.tag, "hwc-liblumetra");
  }
}

// Values right at the border of a rule, and contents that look odd but are accepted. Only the
// status is compared in the table; the text of the brightness rule is checked once after it.
TEST(WholeFileCheckTest, EdgesOfTheDisplayRules) {
  const test::PanelModel model = test::PanelModel::Sample();
  // Sets the y of the white point in BM_NOMINAL, leaving x, z and the other modes as the sample
  // has them. The map name is turned into a std::string so that its characters are compared and
  // not the pointers; a name other than "pre" selects the post-calibration map.
  auto white = [](test::CalibrationMessage& m, const char* map, float y) {
    auto* gamuts = std::string(map) == "pre" ? m.mutable_display()->mutable_pre_cal_gamuts()
                                             : m.mutable_display()->mutable_post_cal_gamuts();
    (*gamuts)["BM_NOMINAL"].mutable_w()->set_y(y);
  };
  struct Case {
    const char* name;
    std::function<void(test::CalibrationMessage&)> edit;
    int status;
  };
  const std::vector<Case> cases = {
      {"1000 against 500 passes",
       [&](auto& m) {
         // The ratio 1000 / 500 is exactly 2 and is still accepted.
         white(m, "pre", 1000);
         white(m, "post", 500);
       },
       0},
      {"1000 against 499 fails",
       [&](auto& m) {
         // One less after calibration gives 1000 / 499, about 2.004, and is refused. Together with
         // the row above this pins the border at twice the calibrated luminance, with the border
         // itself allowed.
         white(m, "pre", 1000);
         white(m, "post", 499);
       },
       -22},
      {"no post-calibration gamuts",
       [&](auto& m) {
         // The same luminance that fails against 499 passes here, because there is nothing to
         // compare it with.
         white(m, "pre", 1000);
         m.mutable_display()->clear_post_cal_gamuts();
       },
       0},
      {"no panel entries", [](auto& m) { m.mutable_display()->clear_panels(); }, 0},
      {"temperature 0 to 0 and 30 to 45",
       [](auto& m) {
         // Changes only the first refresh rate entry and then stops, so the other entries keep
         // their temperatures. The new bounds differ, 30 and 45, unlike those of the fault that
         // reports a bad temperature.
         for (auto& e : *m.mutable_comp_regamma_luts()) {
           if (e.header().type() != REGAMMA_REFRESH_RATE) continue;
           e.mutable_header()->mutable_context_rr()->set_temp_low(30);
           e.mutable_header()->mutable_context_rr()->set_temp_high(45);
           break;
         }
       },
       0},
      {"bad cgc key is no check failure",
       [](auto& m) {
         // The table stored under the bad key is a copy of a good one, so the key is the only
         // thing wrong. Status 0 shows that the check looks at tables and not at key forms; a key
         // that cannot be read is dealt with later by GetCgcs, which skips it with a warning.
         auto& cgcs = *(*m.mutable_dqes())["BM_NOMINAL"].mutable_cgcs();
         // The right side of an assignment is evaluated first since C++17, so begin() is taken
         // before the new key is in the map.
         cgcs["nonsense"] = cgcs.begin()->second;
       },
       0},
      {"cgc of 2x2x2 nodes",
       [](auto& m) {
         (*(*m.mutable_dqes())["BM_NOMINAL"]
               .mutable_cgcs())["STANDARD_BT709,LUT3D_TARGET_P3_NATIVE"] = GmLut3dRgb();
         // The assignment above has emptied the entry, so the table holds nothing but the three
         // channels set below.
         auto& lut = (*(*m.mutable_dqes())["BM_NOMINAL"]
                           .mutable_cgcs())["STANDARD_BT709,LUT3D_TARGET_P3_NATIVE"];
         // Eight values per channel make a cube, 2 * 2 * 2 = 8, and the largest, 7, is far below
         // the 14 bit maximum of 16383. Small cubes are therefore valid; the size need not match
         // that of the sample.
         for (Vector* v : {lut.mutable_r(), lut.mutable_g(), lut.mutable_b()}) {
           *v = test::MakeVector(false, 14, 0, {0, 1, 2, 3, 4, 5, 6, 7});
         }
       },
       0},
      {"infinite nits in a curve",
       [](auto& m) {
         auto& profile =
             (*m.mutable_display()->mutable_panels(0)->mutable_brightness_table())["BM_HBM"];
         // Infinity goes into the last point, where it is larger than all before it. The curve
         // still rises, so the rule against non-finite values has to refuse it.
         profile.mutable_brightness_curve(profile.brightness_curve_size() - 1)
             ->set_nits(std::numeric_limits<float>::infinity());
       },
       -22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Storage s;
    // Built anew for each row, because the edits change the message in place.
    s.Message() = test::BuildCompleteCalibration(model);
    c.edit(s.Message());
    EXPECT_EQ(s.SocGeneralValidate(), c.status);
  }
  // The luminances are printed as floats in the stream's default form.
  Storage s;
  // Both numbers are exact in binary and need only five digits, so the default form of six
  // significant digits prints them unrounded. Their ratio, 1000.5 / 400.25, is about 2.5 and so
  // above the limit of 2. Comparing whole vectors also demands that this is the only ERROR line.
  s.Message() = test::BuildCompleteCalibration(model);
  white(s.Message(), "pre", 1000.5f);
  white(s.Message(), "post", 400.25f);
  LogCapture log;
  EXPECT_EQ(s.SocGeneralValidate(), -22);
  EXPECT_EQ(log.Messages(android::base::ERROR),
            std::vector<std::string>{
                " Bad calibration file. brightness before calibration 1000.5 after 400.25"});
}

// Key forms.
TEST(KeyFormTest, NumberPairs) {
  // One key with everything GetNumberPair gives back. The outputs are compared on failure too,
  // because a key can fail after its first number has already been written.
  struct Case {
    std::string key;
    int status;
    int first, second;  // expected outputs (preset to -1)
    std::string error;  // ERROR line, "" for none
  };
  // Blanks around a number are dropped, blanks inside it are not, and 0x1F4 is 1 * 256 + 15 * 16 +
  // 4 = 500. A leading zero does not mean octal: 010 is 10, and 08 is valid. The number of parts
  // is checked before any conversion, so "1,2,3" leaves both outputs alone. After that the parts
  // are handled in order: "60," stores 60, then fails on the empty second part. The largest int is
  // accepted, while 2147483648 is refused and not wrapped.
  const std::vector<Case> cases = {
      {" 60 ,\t0x1F4 ", 0, 60, 500, ""},
      {"010,20", 0, 10, 20, ""},
      {"+5,0X10", 0, 5, 16, ""},
      // A plus sign belongs to decimal numbers only; no minus sign is
      // accepted, not even before zero.
      {"+0x10,1", -22, -1, -1, "Failed to convert string +0x10 to int"},
      {"-0,-00", -22, -1, -1, "Failed to convert string -0 to int"},
      {"+0,-0", -22, 0, -1, "Failed to convert string -0 to int"},
      {"-0,5", -22, -1, -1, "Failed to convert string -0 to int"},
      {"+0,+0", 0, 0, 0, ""},
      {"0x-1,1", -22, -1, -1, "Failed to convert string 0x-1 to int"},
      {"+-1,1", -22, -1, -1, "Failed to convert string +-1 to int"},
      {"+ 1,1", -22, -1, -1, "Failed to convert string + 1 to int"},
      {"2147483647,0x7fffffff", 0, 2147483647, 2147483647, ""},
      {"1,2,3", -22, -1, -1, "invalid number pair:1,2,3"},
      {"1", -22, -1, -1, "invalid number pair:1"},
      {"", -22, -1, -1, "invalid number pair:"},
      {"60,", -22, 60, -1, "Failed to convert string  to int"},
      {"-1,5", -22, -1, -1, "Failed to convert string -1 to int"},
      {"5,2147483648", -22, 5, -1, "Failed to convert string 2147483648 to int"},
      {"99999999999999999999,1", -22, -1, -1,
       "Failed to convert string 99999999999999999999 to int"},
      {"0x,1", -22, -1, -1, "Failed to convert string 0x to int"},
      {"1e3,1", -22, -1, -1, "Failed to convert string 1e3 to int"},
      {"6 0,1", -22, -1, -1, "Failed to convert string 6 0 to int"},
      {"08,09", 0, 8, 9, ""},
      {"0xG,1", -22, -1, -1, "Failed to convert string 0xG to int"},
  };
  // One storage with an empty message serves all rows, since the result depends on the key alone.
  Storage s;
  for (const Case& c : cases) {
    SCOPED_TRACE("key \"" + c.key + "\"");
    LogCapture log;
    // No key can produce -1, as minus signs are refused, so finding -1 afterwards proves that the
    // output was not written.
    int first = -1, second = -1;
    EXPECT_EQ(s.GetNumberPair(c.key, first, second), c.status);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    const std::vector<std::string> errors = log.Messages(android::base::ERROR);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      // Exactly one line is expected: the first bad part ends the parsing, so the second is not
      // reported, as in "-0,-00".
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], c.error);
    }
  }
}

// Name pairs are stricter than number pairs: case and blanks must match exactly, numeric values
// are not taken for names, and names without an enum entry are refused. The first output is
// written before the second name is looked at, so a bad second half leaves the first already
// changed. Callers can rely on both outputs only when the status is 0.
TEST(KeyFormTest, StandardPairs) {
  struct Case {
    std::string key;
    int status;
    Standard first, second;
  };
  // This value appears in none of the keys below, so finding it in an output means that the output
  // was not written.
  const Standard kUntouched = STANDARD_FILM;
  const std::vector<Case> cases = {
      {"STANDARD_BT709,STANDARD_DCI_P3", 0, STANDARD_BT709, STANDARD_DCI_P3},
      {"VENDOR_STANDARD_BT90,STANDARD_MAX", 0, VENDOR_STANDARD_BT90, STANDARD_MAX},
      {"STANDARD_UNSPECIFIED,STANDARD_UNSPECIFIED", 0, STANDARD_UNSPECIFIED, STANDARD_UNSPECIFIED},
      {"STANDARD_BT709, STANDARD_DCI_P3", -22, STANDARD_BT709, kUntouched},
      {"STANDARD_BT709 ,STANDARD_DCI_P3", -22, kUntouched, kUntouched},
      {"standard_bt709,STANDARD_DCI_P3", -22, kUntouched, kUntouched},
      {"STANDARD_BT709", -22, kUntouched, kUntouched},
      {"STANDARD_BT709,STANDARD_DCI_P3,STANDARD_BT709", -22, STANDARD_BT709, kUntouched},
      {"STANDARD_BT90,STANDARD_DCI_P3", -22, kUntouched, kUntouched},
      {"1,10", -22, kUntouched, kUntouched},
      {",", -22, kUntouched, kUntouched},
  };
  Storage s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Standard first = kUntouched, second = kUntouched;
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // arguments at the comma between the template arguments.
    EXPECT_EQ((s.StandardPairParse<Standard, Standard>(c.key, first, second)), c.status);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
  std::string out;
  // Writes the key that StandardPairParse reads. The second call reuses the string and must
  // replace its content, not append to it. The value 50 has no name and yields an empty first half
  // with the comma kept, a key that cannot be read back, since an empty name is refused.
  s.StandardPairName<Standard, Standard>(STANDARD_BT2020, STANDARD_DCI_P3, out);
  EXPECT_EQ(out, "STANDARD_BT2020,STANDARD_DCI_P3");
  s.StandardPairName<Standard, Standard>(static_cast<Standard>(50), STANDARD_DCI_P3, out);
  EXPECT_EQ(out, ",STANDARD_DCI_P3");
}

// CGC keys by file version: (key, read in 1.0.0, read in 1.1.0).
TEST(KeyFormTest, CgcKeysByVersion) {
  // In 1.0.0 the second half of the key is a standard, and STANDARD_UNSPECIFIED there is read as
  // LUT3D_TARGET_P3_NATIVE. In 1.1.0 it is the name of a target. Neither version accepts the
  // other's form. The last two fields are compared only where the key is expected to be read, so
  // in rows that are false for both versions they have no effect.
  struct Case {
    std::string key;
    bool v100;
    bool v110;
    Standard standard;
    Lut3dTarget target;
  };
  const std::vector<Case> cases = {
      {"STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE", false, true, STANDARD_DCI_P3,
       LUT3D_TARGET_P3_NATIVE},
      {"STANDARD_DCI_P3,STANDARD_BT709", false, false, STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE},
      {"STANDARD_DCI_P3,STANDARD_UNSPECIFIED", true, false, STANDARD_DCI_P3,
       LUT3D_TARGET_P3_NATIVE},
      {"STANDARD_BT709,LUT3D_TARGET_MAX", false, true, STANDARD_BT709, LUT3D_TARGET_MAX},
      {"STANDARD_BT709,LUT3D_TARGET_P3_BOOST,X", false, false, STANDARD_BT709,
       LUT3D_TARGET_P3_BOOST},
  };
  for (bool v100 : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key + (v100 ? " in 1.0.0" : " in 1.1.0"));
      Storage s;
      // The version must be in the message before GetCgcs runs, because it decides how the keys
      // are read.
      s.Message().mutable_metadata()->set_ver_major(1);
      s.Message().mutable_metadata()->set_ver_minor(v100 ? 0 : 1);
      (*(*s.Message().mutable_dqes())["BM_HBM"].mutable_cgcs())[c.key] = GmLut3dRgb();
      LogCapture log;
      auto list = s.GetCgcs(BM_HBM);
      const bool expected = v100 ? c.v100 : c.v110;
      // Fatal, because front() below needs an element.
      ASSERT_EQ(list.size(), expected ? 1u : 0u);
      if (expected) {
        EXPECT_EQ(std::get<0>(list.front()), c.standard);
        EXPECT_EQ(std::get<1>(list.front()), c.target);
        // Comparing addresses shows that the list refers to the table inside the message and holds
        // no copy. The list is therefore usable only as long as that entry stays in place.
        EXPECT_EQ(&std::get<2>(list.front()), &s.Message().dqes().at("BM_HBM").cgcs().at(c.key));
      } else {
        // A key that cannot be read costs only its own entry. The call still returns a list, and
        // the warning is the one sign of what was left out.
        EXPECT_TRUE(log.Contains(android::base::WARNING, "skip invalid cgc " + c.key));
      }
      // A mode without dqe data gives an empty list, not an error.
      EXPECT_TRUE(s.GetCgcs(BM_NOMINAL).empty());
    }
  }
  // Without metadata a file counts as version 0.0.0 and uses the current form.
  Storage s;
  (*(*s.Message().mutable_dqes())["BM_NOMINAL"].mutable_cgcs())[cases[0].key] = GmLut3dRgb();
  EXPECT_EQ(s.GetCgcs(BM_NOMINAL).size(), 1u);
  EXPECT_FALSE(s.IsVersion100File());
}

// The older maps keep their numbers in the key text, so the getters parse each key and then check
// the numbers. Entries that fail either step are left out with a warning, and the rest are still
// returned.
TEST(EntryAccessTest, OlderRegammaMaps) {
  Storage s;
  auto& lhbm = *s.Message().mutable_lhbm_regammas();
  // Naming a key with [] is enough to add an entry with an empty table. Only the keys matter here:
  // 500,100 has its bounds reversed, 7,7 is a range of a single value and valid, and x,1 cannot be
  // parsed.
  lhbm["100,500"];
  lhbm["500,100"];
  lhbm["7,7"];
  lhbm["x,1"];
  auto& rr = *s.Message().mutable_rr_regammas();
  rr["60,0x1F4"];
  // A refresh rate of 0 parses well but is refused afterwards, which is why it gives a warning and
  // no conversion error.
  rr["0,500"];
  rr[" 120 , 010 "];
  LogCapture log;
  auto lhbm_list = s.GetLhbmRegammas();
  std::set<std::pair<int, int>> lhbm_keys;
  // Protobuf maps have no defined iteration order, so the keys are collected in a set before they
  // are compared.
  for (const auto& [low, high, lut] : lhbm_list) lhbm_keys.insert({low, high});
  EXPECT_EQ(lhbm_keys, (std::set<std::pair<int, int>>{{100, 500}, {7, 7}}));
  EXPECT_TRUE(log.Contains(android::base::WARNING, "skip lhbm regamma 500,100"));
  // The key x,1 leaves two lines: the ERROR from parsing the number and the WARNING from the
  // getter that skips the entry.
  EXPECT_TRUE(log.Contains(android::base::ERROR, "Failed to convert string x to int"));
  EXPECT_TRUE(log.Contains(android::base::WARNING, "skip lhbm regamma x,1"));
  auto rr_list = s.GetRrRegammas();
  std::set<std::pair<int, int>> rr_keys;
  for (const auto& [rate, dbv, lut] : rr_list) rr_keys.insert({rate, dbv});
  // The keys use the same number forms as GetNumberPair: 0x1F4 gives 500, and " 120 , 010 " gives
  // 120 and 10.
  EXPECT_EQ(rr_keys, (std::set<std::pair<int, int>>{{60, 500}, {120, 10}}));
  EXPECT_TRUE(log.Contains(android::base::WARNING, "skip refresh rate regamma 0,500"));
}

// GetExtLhbmRegammas and GetExtRrRegammas share one repeated field, and each picks its own type
// from it. Entries without a header or without the matching context are passed over with a
// warning, whereas a missing table does not keep an entry out.
TEST(EntryAccessTest, CompensationLists) {
  Storage s;
  // Adds one entry, with a flag for each part that can be left out. Without a header the type is
  // not stored at all, and a context is written only for the two types that have one.
  auto add = [&](CompensationType type, bool header, bool context, bool lut) {
    auto* e = s.Message().add_comp_regamma_luts();
    if (header) {
      e->mutable_header()->set_type(type);
      e->mutable_header()->set_operation_rate(120);
      e->mutable_header()->set_refresh_rate(60);
      if (context && type == REGAMMA_LHBM) {
        e->mutable_header()->mutable_context_lhbm()->set_dbv_low(4);
        e->mutable_header()->mutable_context_lhbm()->set_dbv_high(1599);
      }
      if (context && type == REGAMMA_REFRESH_RATE) {
        e->mutable_header()->mutable_context_rr()->set_dbv(800);
        e->mutable_header()->mutable_context_rr()->set_temp_low(20);
        e->mutable_header()->mutable_context_rr()->set_temp_high(40);
      }
    }
    if (lut) *e->mutable_regamma_lut() = test::BuildNativeRegamma(test::PanelModel::Sample());
  };
  // The order fixes the indexes used below: 0 has no header, 1 is the complete LHBM entry, 2 lacks
  // its context, 3 is a refresh rate entry without a table, 4 lacks its context, and 5 is of a
  // type that neither getter returns.
  add(REGAMMA_LHBM, false, false, true);
  add(REGAMMA_LHBM, true, true, true);
  add(REGAMMA_LHBM, true, false, true);
  add(REGAMMA_REFRESH_RATE, true, true, false);
  add(REGAMMA_REFRESH_RATE, true, false, true);
  add(REGAMMA_BASE, true, false, true);
  LogCapture log;
  auto lhbm = s.GetExtLhbmRegammas();
  ASSERT_EQ(lhbm.size(), 1u);
  // The tuple holds the operation rate, the refresh rate, the lower and upper dbv and the table.
  // The two rates differ on purpose, so that swapping them would show.
  EXPECT_EQ(std::get<0>(lhbm.front()), 120u);
  EXPECT_EQ(std::get<1>(lhbm.front()), 60u);
  EXPECT_EQ(std::get<2>(lhbm.front()), 4u);
  EXPECT_EQ(std::get<3>(lhbm.front()), 1599u);
  // Index 1 is the complete entry. The equal address proves that the getter refers to the stored
  // table and does not copy it.
  EXPECT_EQ(&std::get<4>(lhbm.front()), &s.Message().comp_regamma_luts(1).regamma_lut());
  EXPECT_TRUE(log.Contains(android::base::WARNING, "found empty header in regamma list"));
  EXPECT_TRUE(log.Contains(android::base::WARNING, "found lhbm_regamma without context"));
  // Drops the lines of the first getter, so the check at the end can only be met by the second
  // one.
  log.Clear();
  auto rr = s.GetExtRrRegammas();
  ASSERT_EQ(rr.size(), 1u);
  // The five numbers are copied into tuples and compared in one go. The table is left out because
  // protobuf messages have no == operator.
  EXPECT_EQ(
      std::make_tuple(std::get<0>(rr.front()), std::get<1>(rr.front()), std::get<2>(rr.front()),
                      std::get<3>(rr.front()), std::get<4>(rr.front())),
      std::make_tuple(120u, 60u, 800u, 20u, 40u));
  // An entry without a table is listed with an empty one.
  EXPECT_FALSE(std::get<5>(rr.front()).has_r());
  EXPECT_TRUE(log.Contains(android::base::WARNING, "found rr_regamma without context"));
}

// The Alloc calls return a pointer to an empty table inside the message, for the caller to fill.
// Asking again for the same entry discards the old content, and an invalid brightness mode gives a
// null pointer.
TEST(EntryAccessTest, WritersReplaceAndKeepOrder) {
  Storage s;
  EXPECT_EQ(s.AllocCgc(BM_MAX, STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE), nullptr);
  EXPECT_EQ(s.AllocRegamma(static_cast<BrightnessMode>(-1), REGAMMA_TARGET_NATIVE), nullptr);
  // A refused call must leave no trace. Even an empty dqe entry for the mode would add bytes, so
  // size 0 proves that nothing was created.
  EXPECT_EQ(s.Message().ByteSizeLong(), 0u);

  GmLut3dRgb* cgc = s.AllocCgc(BM_HBM, STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE);
  ASSERT_NE(cgc, nullptr);
  *cgc->mutable_r() = test::MakeVector(false, 14, 0, {1});
  // The pointer is taken again, as the old table has been discarded and the earlier pointer must
  // no longer be used.
  cgc = s.AllocCgc(BM_HBM, STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE);
  EXPECT_FALSE(cgc->has_r());  // a fresh entry replaces the old one
  // A target without a name is still stored, with its half of the key empty. It gets an entry of
  // its own, so two entries are expected below.
  s.AllocCgc(BM_HBM, STANDARD_DCI_P3, static_cast<Lut3dTarget>(150));
  const auto& cgcs = s.Message().dqes().at("BM_HBM").cgcs();
  EXPECT_EQ(cgcs.size(), 2u);
  EXPECT_EQ(cgcs.count("STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE"), 1u);
  EXPECT_EQ(cgcs.count("STANDARD_DCI_P3,"), 1u);
  ASSERT_NE(s.AllocRegamma(BM_NOMINAL, REGAMMA_TARGET_GREY_TRACKING), nullptr);
  EXPECT_EQ(s.Message().dqes().at("BM_NOMINAL").regammas().count("REGAMMA_TARGET_GREY_TRACKING"),
            1u);

  // Compensation entries live in a list, not a map. The old entry with the same identity is
  // removed and the new one is added at the end, which changes the order as well as the content.
  FlexTransferLutRgb* a = s.AllocLhbmRegamma(120, 120, 4, 1599);
  ASSERT_NE(a, nullptr);
  *a = test::BuildNativeRegamma(test::PanelModel::Sample());
  s.AllocRrRegamma(60, 60, 800, 20, 40);
  s.AllocLhbmRegamma(120, 120, 1600, 3199);
  // Same rates and dbv range as the first call, so that entry is replaced. From here on the
  // pointer a must not be used, because its entry is gone.
  FlexTransferLutRgb* b = s.AllocLhbmRegamma(120, 120, 4, 1599);
  EXPECT_FALSE(b->has_r());
  s.AllocRrRegamma(60, 60, 800, 0, 0);  // does not replace the 20..40 entry
  const auto& list = s.Message().comp_regamma_luts();
  // Five calls leave four entries. After three calls the list is LHBM 4, refresh rate 20, LHBM
  // 1600. The fourth removes LHBM 4 and adds it at the end, and the fifth adds refresh rate 0
  // behind it.
  ASSERT_EQ(list.size(), 4);
  // Reduces an entry to its type, its dbv (the lower bound for LHBM) and its low temperature,
  // which is enough to tell the four entries apart. LHBM entries have no temperature and report 0.
  auto identity = [](const ::lumetra::proto::tavo::CompensationRegammaSoC& e) {
    const auto& h = e.header();
    return std::make_tuple(static_cast<int>(h.type()),
                           h.has_context_lhbm() ? h.context_lhbm().dbv_low() : h.context_rr().dbv(),
                           h.has_context_rr() ? h.context_rr().temp_low() : 0u);
  };
  EXPECT_EQ(identity(list[0]), std::make_tuple(static_cast<int>(REGAMMA_REFRESH_RATE), 800u, 20u));
  EXPECT_EQ(identity(list[1]), std::make_tuple(static_cast<int>(REGAMMA_LHBM), 1600u, 0u));
  EXPECT_EQ(identity(list[2]), std::make_tuple(static_cast<int>(REGAMMA_LHBM), 4u, 0u));
  EXPECT_EQ(identity(list[3]), std::make_tuple(static_cast<int>(REGAMMA_REFRESH_RATE), 800u, 0u));
  // The pointer from the fourth call still refers to its entry after a fifth one was added, so
  // growing the list does not move tables already handed out.
  EXPECT_EQ(&list[2].regamma_lut(), b);
}

// The writer uses one key form whatever the version, while the reader follows the version in the
// metadata. An entry written into a 1.0.0 file is therefore stored but not listed by GetCgcs as
// long as the version stays 1.0.0.
TEST(EntryAccessTest, EditingAnOldFileWritesTheCurrentKeyForm) {
  Storage s;
  // Only the major number is set. The minor one then reads as 0, which makes this a 1.0.0 file.
  s.Message().mutable_metadata()->set_ver_major(1);
  s.AllocCgc(BM_NOMINAL, STANDARD_DCI_P3, LUT3D_TARGET_P3_NATIVE);
  // Writing an entry does not raise the version of the file.
  EXPECT_TRUE(s.IsVersion100File());
  LogCapture log;
  EXPECT_TRUE(s.GetCgcs(BM_NOMINAL).empty());
  EXPECT_TRUE(log.Contains(android::base::WARNING,
                           "skip invalid cgc STANDARD_DCI_P3,LUT3D_TARGET_P3_NATIVE"));
  // GetDqe returns null for a mode without data as well as for a number that is no valid mode, so
  // callers must test the pointer. BM_NOMINAL has data only because AllocCgc created it above.
  EXPECT_EQ(s.GetDqe(BM_HBM), nullptr);
  EXPECT_NE(s.GetDqe(BM_NOMINAL), nullptr);
  EXPECT_EQ(s.GetDqe(static_cast<BrightnessMode>(9)), nullptr);
}

}  // namespace
}  // namespace lumetra::proto::kest
