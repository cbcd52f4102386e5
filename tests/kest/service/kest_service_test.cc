// The calibration service through the host socket transport: the operation
// table, the stage families, bad requests, the caller check, display
// selection and the dump.
#include "kest/service/kest_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kest/service/kest_service_intf.h"
#include "support/log_capture.h"
#include "support/service_fixture.h"

namespace lumetra::test {
namespace {

using android::base::ERROR;
using android::base::INFO;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::SizeIs;

// Drives a calibration service the way a client does, with an operation code and a vector of
// doubles, and checks the transport result, the status and the reply vector. ServiceTest gives a
// test its own harness, and RunRows sends table rows through it in order, so rows build on state
// left by earlier ones. Many tests also take the pipeline or store behind the harness directly and
// check that an accepted call changed it and a refused one did not. The rest cover malformed
// parcels, foreign callers, dumps to file descriptors and the files written under the device root.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The temperature of a look-up that knows none.
constexpr uint32_t kNoTemperature = 0xFFFFFFFFu;

// The parentheses pick the count-and-value constructor: Repeat(0.25, 12) is twelve values of 0.25.
// With braces it would be a list of two values.
std::vector<double> Repeat(double value, size_t count) { return std::vector<double>(count, value); }
// The first vector is taken by value and extended, so the caller's own vector stays as it was. The
// tests rely on this when they append to one shared request or table several times.
std::vector<double> Cat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One row of the operation table: run in order on one service.
struct Row {
  uint32_t op;
  std::vector<double> request;
  // A negative errno on failure: -22 is EINVAL, -2 ENOENT, -95 EOPNOTSUPP, -12 ENOMEM and -17
  // EEXIST. This is the status inside the reply, apart from the result of the transaction itself.
  int32_t status;
  // Exact reply, or only its size when `reply_size` is set.
  std::vector<double> reply;
  // At 0 or more, only the number of reply values is checked and the exact reply is ignored, as in
  // {103, {4}, 0, {}, 258}. Rows that give a log text but want an exact reply must spell out the
  // -1 to reach the last field.
  int reply_size = -1;
  const char* log = nullptr;  // ERROR or INFO substring expected
};

// A failed transaction ends this function at the ASSERT, because later rows depend on the state
// left by earlier ones. It does not end the calling test, whose checks after RunRows still run.
// Mismatches in status, reply or log are only recorded and the rows go on.
void RunRows(ServiceHarness& harness, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "op " << row.op << " with " << row.request.size() << " values");
    // A capture for each row, opened before the call, so that a message logged by an earlier row
    // cannot satisfy this one.
    LogCapture log;
    ServiceAnswer answer = harness.Call(row.op, row.request);
    // A refused request still travels well: the transaction answers OK and the refusal is in the
    // status. A failure here means that there is no status or reply to compare.
    ASSERT_EQ(answer.binder, android::OK);
    EXPECT_EQ(answer.status, row.status);
    if (row.reply_size >= 0) {
      EXPECT_THAT(answer.reply, SizeIs(row.reply_size));
    } else {
      EXPECT_THAT(answer.reply, ElementsAreArray(row.reply));
    }
    if (row.log != nullptr) {
      // The text may come at either severity, as some rows expect a refusal and others a plain
      // notice such as the switch of display.
      EXPECT_TRUE(log.ContainsSubstr(ERROR, row.log) || log.ContainsSubstr(INFO, row.log))
          << row.log;
    }
  }
}

// gtest builds a new fixture object for each test, so settings, locks and stored tables do not
// pass from one test to the next.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceHarness harness_;
};

// The order of the rows matters. For instance 102 {4} stores a table, 103 {4} reads its 258
// values, 101 {1, 4} locks it, and 101 {} then answers 259 values, the enable flag and the table.
// After 106 {4} the same 103 finds nothing and gives -2.
TEST_F(ServiceTest, OperationTableOverTheSocket) {
  // Subarray errors follow from the request length. 102 with key 4 and 200 zeros has 201 values;
  // the second block starts at 130 and needs 129, so 259 would be required. In the same way 152
  // with 7 values lacks the 9 from index 2 on, which need 11. A failed selection of an absent
  // display still replies with the one in use, while a value that is no valid id gets an empty
  // reply.
  const std::vector<Row> rows = {
      // Selection: the first transaction selects display 0.
      {1, {}, 0, {0}, -1, "switch to display id 0"},
      {1, {7}, -22, {0}, -1, "pipeline 7 not exists"},
      {1, {1e17}, -22, {}, -1, "not representable"},
      {1, {kNaN}, -22, {}, -1, "not representable"},
      {1, {0}, 0, {}},
      {0, {}, 0, {}},
      {221, {}, 0, {}},
      {230, {1, 2, 3}, -22, {}, -1, "not enough data"},
      // Settings.
      {2, {4}, 0, {}},
      {2, {}, 0, {4}},
      {2, {8}, -22, {}},
      {2, {kNaN}, -22, {}},
      {2, {2, 4}, -22, {}, -1, "invalid request"},
      {3, {1}, 0, {}},
      {3, {}, 0, {1}},
      {4, {1}, 0, {}},
      {4, {}, 0, {1}},
      {5, {0}, 0, {}},
      {5, {}, 0, {0}},
      {7, {3, 4}, -22, {}, -1, "invalid request"},
      {7, {1e12}, -22, {}, -1, "invalid request"},
      {7, {2}, 0, {}},
      {7, {}, 0, {2}},
      {8, {0}, 0, {}},
      {8, {}, 0, {0}},
      {9, {8, 500, 100}, -22, {}},
      {9, {7, 1, 2, 3}, -22, {}, -1, "invalid request"},
      {9, {8, 100, 500}, 0, {}},
      {9, {8}, 0, {100, 500}},
      {9, {5}, -22, {}},
      {10, {1.5}, 0, {}},
      {10, {}, 0, {-1}},
      {10, {0.25}, 0, {}},
      {10, {}, 0, {0.25}},
      {10, {kNaN}, 0, {}},
      {10, {}, 0, {-1}},
      {11, {2}, -22, {}, -1, "invalid request"},
      {11, {1, 9}, 0, {}},
      {11, {}, 0, {1}},
      {231, {0}, 0, {}},
      {231, {}, 0, {0}},
      // Codes that are not served.
      {12, {}, -95, {}, -1, "Code 12 is not supported"},
      {107, {}, -95, {}, -1, "Code 107 is not supported"},
      {554, {}, -95, {}, -1, "Code 554 is not supported"},
      {604, {}, -95, {}, -1, "Code 604 is not supported"},
      {606, {}, -95, {}, -1, "Code 606 is not supported"},
      {705, {}, -95, {}, -1, "Code 705 is not supported"},
      {10000, {}, -95, {}, -1, "Code 10000 is not supported"},
      // EOTF family.
      {101, {}, 0, {0}},
      {101, {1}, -22, {}, -1, "invalid request"},
      {101, {1, 20}, -2, {}, -1, "failed to lock, no such data"},
      {102, {}, -22, {}, -1, "wrong request size"},
      {102, Cat({4}, Repeat(0, 200)), -22, {}, -1, "invalid subarray starting: 130, size: 129"},
      {102, {4}, 0, {}},
      {103, {4}, 0, {}, 258},
      {101, {1, 4}, 0, {}},
      {101, {}, 0, {}, 259},
      {101, {0}, 0, {}},
      {101, {}, 0, {0}},
      {105, {}, 0, Repeat(0, 20)},
      {105, {1}, 0, {}},
      {105, {}, 0, Repeat(1, 20)},
      {105, {0}, 0, {}},
      {106, {4, 5}, -22, {}, -1, "wrong request size"},
      {106, {4}, 0, {}},
      {103, {4}, -2, {}},
      // Gamut matrix family.
      {152, {1, 6}, 0, {}},
      {153, {1, 6}, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {152, Cat({1, 6}, Repeat(0, 5)), -22, {}, -1, "invalid subarray starting: 2, size: 9"},
      {154, {13, 1}, -2, {}},
      {156, {1}, -22, {}, -1, "invalid request size"},
      {151, {1, 1}, -22, {}, -1, "invalid request"},
      // DTM family.
      {202, Repeat(0, 7), -22, {}, -1, "wrong request size"},
      {202, Repeat(0, 10), -22, {}, -1, "invalid subarray starting: 7, size: 33"},
      {203, {}, -22, {}, -1, "wrong request size"},
      {201, {2}, -22, {}, -1, "invalid request"},
      // OETF, degamma, linear matrix, CGC, regamma, DQE control.
      {252, {4}, 0, {}},
      {253, {4}, 0, {}, 130},
      {256, {4, 1}, -22, {}, -1, "invalid request size"},
      {452, {0}, -22, {}, -1, "wrong request size"},
      {452, {0, 4}, 0, {}},
      {453, {0, 4}, 0, {}, 258},
      {453, {1, 30}, -2, {}, -1, "degamma not found"},
      {502, {0, 1, 6}, 0, {}},
      {503, {0, 1, 6}, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {552, Cat({0, 10, 0}, Repeat(0, 100)), -22, {}, -1, "invalid subarray"},
      {553, {0, 10}, -22, {}, -1, "invalid request size"},
      {552, {0, 10, 200}, 0, {}},
      {553, {0, 10, 200}, 0, {}, 14739},
      {551, {1, 0, 10, 200}, 0, {}},
      {551, {}, 0, {}, 14740},
      {551, {0}, 0, {}},
      {602, {0, 1}, 0, {}},
      {603, {0, 1}, 0, {}, 1542},
      {602, Cat({0, 1}, Repeat(0, 1541)), -22, {}, -1, "invalid subarray"},
      {702, Repeat(0, 6), -22, {}, -1, "wrong request size"},
      {702, Repeat(0, 23), -22, {}, -1, "wrong request size"},
      {704, {}, 0, {}},
      {701, {3}, -22, {}, -1, "invalid request"},
      // Generation needs the cross-calibration, which is not built.
      {20002, {}, -22, {}},
      {20002, {1, 0.5}, -22, {}},
      {20002, {7}, -22, {}},
  };
  RunRows(harness_, rows);
}

// Sets, lists, reads and deletes tables by key, mostly in the order set, read, delete, so that a
// listing returns to the sample panel's own entries. A key set through 932 or 902 is not found by
// 943 or 913: those codes look in a separate set of tables.
TEST_F(ServiceTest, RegammaTableAndPanelDataOperations) {
  // 602 with the key alone stores a table without sending one, and 603 reads it back. This gives
  // the rows below a full-length table that the service itself produced.
  const std::vector<double> identity = [this] {
    ServiceAnswer a = harness_.Call(602, {0, 100});
    return harness_.Call(603, {0, 100}).reply;
  }();
  // The rows append this table to their keys, so a wrong length would turn the accepted requests
  // into refused ones and hide the real cause. The length is six blocks of the 257 values named in
  // the subarray error.
  ASSERT_EQ(identity.size(), 1542u);
  const std::vector<Row> rows = {
      // LHBM regammas by DBV range.
      {653, {}, 0, {4, 1599, 1600, 3199}},  // the sample panel's ranges
      {652, {100, 50}, -22, {}, -1, "invalid range"},
      {652, {100}, -22, {}, -1, "wrong request size"},
      {652, {100, 200}, -22, {}, -1, "invalid subarray starting: 2, size: 257"},
      {652, Cat({100, 200}, identity), 0, {}},
      {653, {}, 0, {100, 200, 4, 1599, 1600, 3199}},
      {653, {100, 200}, 0, {}, 1542},
      {653, {100, 200, 300}, -22, {}, -1, "Invalid request"},
      {653, {300, 400}, -2, {}, -1, "lhbm regamma not found"},
      {656, {100, 200}, 0, {}},
      {653, {}, 0, {4, 1599, 1600, 3199}},
      // By rates and range.
      {682, {60, 120, 0, 4095}, 0, {}},
      {683, {60, 120, 0, 4095}, 0, {}, 1542},
      {682, {60, 120}, -22, {}, -1, "invalid arguments"},
      {682, Cat({60, 120, 0, 4095}, Repeat(0, 10)), -22, {}, -1, "invalid subarray"},
      {686, {60, 120, 0, 4095}, 0, {}},
      // Refresh-rate regammas.
      {932, {60, 120}, -22, {}, -1, "invalid key"},
      {932, {60, 120, 500}, 0, {}},
      {933, {60, 120, 500}, 0, {}, 1542},
      {943, {60, 120, 500}, -2, {}, -1, "refresh rate regamma not found"},
      {936, {60, 120, 500}, 0, {}},
      {902, Cat({90, 800}, identity), 0, {}},
      {903, {90, 800}, 0, {}, 1542},
      {913, {90, 800}, -2, {}, -1, "refresh rate regamma not found"},
      {903, {90}, -22, {}, -1, "Invalid request"},
      {906, {90, 800}, 0, {}},
      // Gamuts.
      {752, {0, 1}, -22, {}, -1, "wrong request size"},
      {752, Cat({0, 1}, Repeat(0.25, 11)), -22, {}, -1, "not enough data"},
      {752, Cat(Cat({0, 1}, Repeat(0.25, 12)), {2047}), 0, {}},
      {753, {0, 1}, 0, Cat(Cat({0, 1}, Repeat(0.25, 12)), {2047})},
      {753, {0, 1, 2}, -22, {}, -1, "wrong request size"},
      {752, Cat({0, 2}, Repeat(0.25, 12)), -22, {}},
      {756, {0}, -22, {}, -1, "invalid request size"},
      // LHBM and refresh-rate nits.
      {802, {100, 255, 10, 20}, -22, {}, -1, "wrong request size"},
      {802, {100, 255, 10, 20, 15}, 0, {}},
      {803, {1}, -22, {}, -1, "wrong request size"},
      {806, {100}, -22, {}, -1, "wrong request size"},
      {832, {60, 120, 100, 255, 10, 20}, -22, {}, -1, "invalid data"},
      {832, {60, 120, 100, 255, 10, 20, 15}, 0, {}},
      {833, {60}, -22, {}, -1, "invalid key"},
      {836, {60, 120, 2047}, -22, {}, -1, "wrong request size"},
      {852, {60, 120, 100, 255, 10, 20}, -22, {}, -1, "wrong request size"},
      {852, {60, 120, 100, 255, 10, 20, 15}, 0, {}},
      {853, {}, 0, {}, 42},  // the sample panel's entries and the new one
      {856, {60, 120, 100}, -22, {}, -1, "wrong request size"},
  };
  RunRows(harness_, rows);
}

// The last value of 220 decides whether the computed curve is kept. With 0 the 73 values come back
// but 203 {7} still gives -2; with 1 the same reply comes and 203 {7} then finds it.
TEST_F(ServiceTest, ToneMappingOperations) {
  auto pipeline = harness_.Library().GetPipelineImpl(0);
  const std::vector<Row> rows = {
      // 220: a DTM from 1000 to 500 nits for ST 2084 (transfer 7).
      {220, {7, 1000, 500}, -22, {}, -1, "wrong request size"},
      {220, {7, 0, 500, 1}, -22, {}},
      {203, {7}, -2, {}},
      {220, {7, 1000, 500, 0}, 0, {}, 73},
      {203, {7}, -2, {}},
      {220, {7, 1000, 500, 1}, 0, {}, 73},
      {203, {7}, 0, {}, 73},
      // 221: the service tone-mapping LUT.
      {221, {1, 0, 1, 0}, -22, {}, -1, "not enought data"},
      {221, {1, 0, 0.5, 1, 0, 1}, -22, {}, -1, "invalid lut data"},
      {221, {1, 0, 1, 0, 1}, 0, {}},
  };
  RunRows(harness_, rows);
  // The accepted request has four values after the leading 1, which make two nodes. The two
  // refused requests before it left nothing that would change this count.
  EXPECT_EQ(pipeline->TmLut().Size(), 2u);
  // An empty request clears the table rather than reading it, so the size falls from 2 to 0.
  EXPECT_EQ(harness_.Call(221, {}).status, 0);
  EXPECT_EQ(pipeline->TmLut().Size(), 0u);
}

// Not a fixture test, because it needs a harness built without calibration. The request is the one
// that ServiceTest sees accepted, so the refusal comes from the display's data and not from the
// form of the request.
TEST(ServiceStandardDisplayTest, ToneMappingLutNeedsACalibratedHbmPeak) {
  ServiceHarness standard(/*calibrated=*/false);
  LogCapture log;
  EXPECT_EQ(standard.Call(221, {1, 0, 1, 0, 1}).status, -22);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "no calibrated hbm peak nit"));
}

TEST_F(ServiceTest, AmbientToneMappingRecords) {
  auto pipeline = harness_.Library().GetPipelineImpl(0);
  // One record is five leading values and then two per node, with the node count at index 4. Here
  // the count is 2, so the record has 5 + 2 * 2 = 9 values, and a second one may follow directly.
  const std::vector<double> good = {100, 2, 500, 1, 2, 0, 1, 0, 1};
  // The last row puts a good record before one that claims 3 nodes but has values for 2: six are
  // needed and four are there. The whole request is refused, even though its first part could be
  // used.
  const std::vector<Row> rows = {
      {230, {}, -22, {}, -1, "not enough data"},
      {230, {100, 2, 500, 1, 2, 0}, -22, {}, -1, "not enough data"},
      {230, {100, 2, 500, 1, 1, 0, 1}, -22, {}, -1, "insufficient ambient lut nodes"},
      {230, {100, 2, 500, 1, kNaN, 0, 1}, -22, {}, -1, "insufficient ambient lut nodes"},
      {230, {100, 2, 500, 1, 2, -1, 1, 0, 1}, -22, {}, -1, "invalid lut data"},
      {230, {100, 2, 500, 1, 2, 0, 1, -1, 1}, -22, {}, -1, "invalid lut data"},
      // A node count beyond the request's data is refused before any read.
      {230, {100, 2, 500, 1, 1e9, 0, 1, 0, 1}, -22, {}, -1, "exceeds the data"},
      {230, Cat(good, {200, 2, 500, 1, 3, 0, 1, 0, 1}), -22, {}, -1, "exceeds the data"},
  };
  // Switched off by hand so that the check after the rows shows that no refused request turned it
  // on, the one with a good first record included.
  pipeline->MutableSettings().ambient_tm = false;
  RunRows(harness_, rows);
  EXPECT_FALSE(pipeline->Settings().ambient_tm);
  // A frame settles any pending update first. Without it the update flag checked at the end could
  // be left over from setup and would prove nothing about operation 230.
  harness_.Library().Update(int64_t{0}, DisplayScene{});
  ASSERT_FALSE(pipeline->CheckUpdateNeeded(DisplayScene{}));
  // Two records and a short remainder, which is ignored.
  EXPECT_EQ(harness_.Call(230, Cat(Cat(good, {200, 2, 600, 1, 2, 0, 1, 0, 1}), {1, 2})).status, 0);
  EXPECT_TRUE(pipeline->Settings().ambient_tm);
  EXPECT_TRUE(pipeline->CheckUpdateNeeded(DisplayScene{}));
}

// Storing a table does not lock it; 101 does. Both steps come first so that there is a lock for
// operation 0 to drop, which is checked on the first and on the last channel used here, 0 and 19.
TEST_F(ServiceTest, ResetToNativeDropsTheLocks) {
  auto pipeline = harness_.Library().GetPipelineImpl(0);
  ASSERT_EQ(harness_.Call(102, {4}).status, 0);
  ASSERT_EQ(harness_.Call(101, {1, 4}).status, 0);
  // Without this check the test would also pass if the lock had never been set.
  ASSERT_NE(pipeline->DppChannel(0).eotf.LockedConfig(), nullptr);
  EXPECT_EQ(harness_.Call(0, {}).status, 0);
  EXPECT_EQ(pipeline->DppChannel(0).eotf.LockedConfig(), nullptr);
  EXPECT_EQ(pipeline->DppChannel(19).eotf.LockedConfig(), nullptr);
  // Dropping the locks must also mark the locked data as changed, since the stages no longer
  // follow it.
  EXPECT_TRUE(pipeline->LockedDataDirty());
}

TEST_F(ServiceTest, GenerationThatProducesNothingIsAnErrorAndSavesNothing) {
  // No panel nodes under the device root: neither step can succeed.
  const std::string factory = harness_.DeviceRoot() + "/mnt/vendor/persist/display/factory_cal0.pb";
  // The test holds whether or not the sample panel comes with a factory file: either it must still
  // be absent afterwards, or its bytes must be unchanged.
  const bool existed = std::filesystem::exists(factory);
  const std::string before = existed ? ReadWholeFile(factory) : "";
  LogCapture log;
  EXPECT_EQ(harness_.Call(20000, {}).status, -22);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "on-device calibration generated nothing"));
  EXPECT_EQ(std::filesystem::exists(factory), existed);
  if (existed) {
    EXPECT_EQ(ReadWholeFile(factory), before);
  }
}

// The first value chooses the action: 0 reads, 1 stores the 24 values that follow and 2 clears
// them. Reading with nothing stored is no error but gives status 0 and an empty reply, both before
// the store and after the clear.
TEST_F(ServiceTest, ManualRgbwOverwrite) {
  std::vector<double> values;
  // The values run from 0.25 to 6.0 in steps of 0.25. They are exact in binary floating point, so
  // the read-back can be compared for equality, and all differ, so a swapped pair would show.
  for (int i = 0; i < 24; ++i) values.push_back(0.25 * (i + 1));
  EXPECT_EQ(harness_.Call(20002, {0}).status, 0);
  EXPECT_THAT(harness_.Call(20002, {0}).reply, SizeIs(0));
  EXPECT_EQ(harness_.Call(20002, Cat({1}, values)).status, 0);
  ServiceAnswer read = harness_.Call(20002, {0});
  EXPECT_EQ(read.status, 0);
  EXPECT_THAT(read.reply, ElementsAreArray(values));
  EXPECT_EQ(harness_.Call(20002, {2}).status, 0);
  EXPECT_THAT(harness_.Call(20002, {0}).reply, SizeIs(0));
}

TEST_F(ServiceTest, SettingsReachThePipelineAndRaiseTheUpdateFlag) {
  auto pipeline = harness_.Library().GetPipelineImpl(0);
  // One frame clears the pending update, so the flag seen after operation 4 can only come from
  // that call.
  harness_.Library().Update(int64_t{0}, DisplayScene{});
  ASSERT_FALSE(pipeline->CheckUpdateNeeded(DisplayScene{}));
  EXPECT_EQ(harness_.Call(4, {1}).status, 0);
  EXPECT_TRUE(pipeline->Settings().gamma22_dtm);
  EXPECT_TRUE(pipeline->CheckUpdateNeeded(DisplayScene{}));
  EXPECT_EQ(harness_.Call(2, {4}).status, 0);
  EXPECT_EQ(pipeline->Settings().blending_tf, Dataspace::TRANSFER_GAMMA2_2);
  // A refused value changes nothing.
  EXPECT_EQ(harness_.Call(2, {8}).status, -22);
  // Reads the pipeline's setting and not just the status: a refusal that had already stored the
  // value would fail here.
  EXPECT_EQ(pipeline->Settings().blending_tf, Dataspace::TRANSFER_GAMMA2_2);
}

// Operations 2 to 5 reset the combiner: the next frame must compute what a
// new pipeline computes for it (no linear matrix of the earlier sRGB frame
// in a Display-P3 frame), in both combiner modes.
TEST_F(ServiceTest, CombinerResetGivesWhatANewPipelineComputes) {
  struct Case {
    const char* name;
    bool gamma_io;
    uint32_t op;
    std::vector<std::vector<double>> requests;  // each leaves the setting as it was
  };
  // The last request of a case puts back the value the display started with. In gamma mode the 3D
  // LUT setting goes 0 and then 1, in linear mode 1 and then 0. The comparison with a new pipeline
  // is fair only because the settings are equal again.
  const Case cases[] = {
      {"blending transfer", true, 2, {{2}}},
      {"gamma-2.2 3D LUT", true, 3, {{0}, {1}}},
      {"gamma-2.2 DTM", true, 4, {{0}}},
      {"pre-LM 3D LUT", true, 5, {{1}}},
      {"blending transfer, linear", false, 2, {{2}}},
      {"gamma-2.2 3D LUT, linear", false, 3, {{1}, {0}}},
      {"pre-LM 3D LUT, linear", false, 5, {{1}}},
  };
  TavoLibrary& library = harness_.Library();
  DisplayScene srgb = Scene({Layer(kSrgb)});
  // Each colour row adds up to 1 (1.1 - 0.05 - 0.05), so white is kept while other colours change.
  // It is not the identity, so the sRGB frame needs a matrix that the next frame must not inherit.
  // The Display-P3 scene below sets none.
  srgb.matrix = {1.1f,   -0.05f, -0.05f, 0, -0.05f, 1.1f, -0.05f, 0,
                 -0.05f, -0.05f, 1.1f,   0, 0,      0,    0,      1};
  const DisplayScene p3 = Scene({Layer(kSrgb)}, ColorMode::DISPLAY_P3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new display 0, selected, in the case's mode.
    ASSERT_EQ(library.AddDisplay(SampleDisplay(0)), 0);
    ASSERT_EQ(harness_.Call(1, {0}).status, 0);
    if (!c.gamma_io) {
      // The mode is chosen before the first frame, so both frames of the case run in it.
      ASSERT_EQ(harness_.Call(3, {0}).status, 0);
    }
    // Fetched after AddDisplay, inside the loop, so that it is the pipeline of the display just
    // added and not the one of the previous case.
    auto pipeline = library.GetPipelineImpl(0);
    ASSERT_EQ(library.Update(int64_t{0}, srgb), 0);
    // The requests go between the two frames, when the combiner still holds what it computed for
    // the sRGB scene. The Display-P3 update after them has to start from the reset state.
    for (const auto& request : c.requests) {
      ASSERT_EQ(harness_.Call(c.op, request).status, 0);
    }
    ASSERT_EQ(library.Update(int64_t{0}, p3), 0);

    // The reference pipeline has seen only the Display-P3 frame, so whatever state the other one
    // kept from the sRGB frame shows up as a difference.
    auto fresh = library.CreatePipeline(0, SampleDisplay(0));
    {
      std::lock_guard<std::mutex> lock(fresh->Mutex());
      // Sets directly what operation 3 sets through the service, under the pipeline's mutex. The
      // enclosing block releases the mutex before the update that follows.
      fresh->SetGamma22_3dLut(c.gamma_io);
    }
    ASSERT_EQ(fresh->Update(p3), 0);
    EXPECT_EQ(pipeline->CgcAio().Mode(), fresh->CgcAio().Mode());
    EXPECT_EQ(pipeline->CgcAio().ColorspaceMatrix(), fresh->CgcAio().ColorspaceMatrix());
    const auto& got = pipeline->DqeStages();
    const auto& want = fresh->DqeStages();
    // Generic because the stages have different config types. Configs are compared by value, as
    // the two pipelines hold separate objects, and only when both stages are enabled. A null
    // config ends only this lambda, so the remaining stages are still compared.
    auto same = [](const auto& a, const auto& b) {
      EXPECT_EQ(a.enable, b.enable);
      if (a.enable && b.enable) {
        ASSERT_NE(a.config, nullptr);
        ASSERT_NE(b.config, nullptr);
        EXPECT_TRUE(*a.config == *b.config);
      }
    };
    same(got.Cgc(), want.Cgc());
    same(got.DegammaLut(), want.DegammaLut());
    same(got.LinearMatrix(), want.LinearMatrix());
    same(got.RegammaLut(), want.RegammaLut());
  }
}

// Operation 3 switches the combiner between its two modes, and the dump
// tells the same as the setting.
TEST_F(ServiceTest, Gamma22LutSettingSwitchesTheCombinerMode) {
  auto pipeline = harness_.Library().GetPipelineImpl(0);
  using Aio = std::remove_cvref_t<decltype(pipeline->CgcAio())>;
  auto dump = [&] {
    std::string out;
    pipeline->Dump(out, false);
    return out;
  };
  // The starting mode is checked first, so that the switch to linear below is a real change and
  // the pending update belongs to it.
  ASSERT_EQ(pipeline->CgcAio().Mode(), Aio::kGammaIo);
  ASSERT_EQ(harness_.Call(3, {0}).status, 0);
  EXPECT_FALSE(pipeline->Settings().gamma22_3dlut);
  EXPECT_EQ(pipeline->CgcAio().Mode(), Aio::kLinearIo);
  EXPECT_TRUE(pipeline->UpdatePending());
  std::string text = dump();
  EXPECT_NE(text.find("gamma22_3dlut: 0, "), std::string::npos);
  // The search text includes the tabs and the line end, so a change of the dump's indentation
  // fails here as well as a wrong mode.
  EXPECT_NE(text.find("\t\t\tMode: kLinearIo\n"), std::string::npos);
  EXPECT_THAT(harness_.Call(3, {}).reply, ElementsAre(0));
  ASSERT_EQ(harness_.Call(3, {1}).status, 0);
  EXPECT_EQ(pipeline->CgcAio().Mode(), Aio::kGammaIo);
  text = dump();
  EXPECT_NE(text.find("gamma22_3dlut: 1, "), std::string::npos);
  EXPECT_NE(text.find("\t\t\tMode: kGammaIo\n"), std::string::npos);
}

TEST_F(ServiceTest, SetOfALockedKeyKeepsTheStageOnTheNewTable) {
  auto pipeline = harness_.Library().GetPipelineImpl(0);
  ASSERT_EQ(harness_.Call(102, {4}).status, 0);
  ASSERT_EQ(harness_.Call(101, {1, 4}).status, 0);
  // Keeping this shared pointer holds the old table in memory after it is replaced. The new table
  // therefore cannot be given the same address, and comparing the pointers is a reliable test for
  // a new object.
  auto first = pipeline->DppChannel(0).eotf.LockedConfig();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(harness_.Call(102, {4}).status, 0);
  auto second = pipeline->DppChannel(0).eotf.LockedConfig();
  EXPECT_NE(second, first);
  // The stage must hold the very table that the store now returns for the key, not an equal copy.
  // The store hands out weak pointers, hence the lock.
  EXPECT_EQ(second, pipeline->GetCalData()->GetEotf(Dataspace::TRANSFER_GAMMA2_2).lock());
  EXPECT_EQ(pipeline->DppChannel(19).eotf.LockedConfig(), second);
}

// The parcels are built by hand because the harness call always sends a well-formed one. Each case
// checks the transaction result itself, and the first three also that the reply stays empty, so no
// client can take stray bytes for a status.
TEST_F(ServiceTest, BadTransactions) {
  auto binder = harness_.Connect();
  ASSERT_NE(binder, nullptr);
  {
    // Wrong token: -1, nothing written.
    android::Parcel data, reply;
    data.writeInterfaceToken(android::String16("android.vendor.other"));
    data.writeUint32(1);
    data.writeDoubleVector({});
    EXPECT_EQ(binder->transact(1, data, &reply), -1);
    EXPECT_EQ(reply.dataSize(), 0u);
  }
  {
    // The operation code without the vector: the read error, no status.
    android::Parcel data, reply;
    data.writeInterfaceToken(svc::ILumetraService::descriptor());
    data.writeUint32(1);
    EXPECT_EQ(binder->transact(1, data, &reply), android::NOT_ENOUGH_DATA);
    EXPECT_EQ(reply.dataSize(), 0u);
  }
  {
    // A vector whose count runs past the parcel.
    android::Parcel data, reply;
    data.writeInterfaceToken(svc::ILumetraService::descriptor());
    data.writeUint32(2);
    // Claims 1073741824 doubles, 8 GiB of data, with no value behind the count. The count has to
    // be checked against what is left in the parcel.
    data.writeInt32(1 << 30);
    EXPECT_EQ(binder->transact(1, data, &reply), android::NOT_ENOUGH_DATA);
    EXPECT_EQ(reply.dataSize(), 0u);
  }
  {
    // Other codes go to the binder base, never to the dispatcher.
    android::Parcel data, reply;
    LogCapture log;
    // The service has one transaction code, 1, and the operation travels inside the parcel. Code 2
    // is thus not operation 2, and the absent log line shows that the dispatcher was not entered.
    EXPECT_EQ(binder->transact(2, data, &reply), android::UNKNOWN_TRANSACTION);
    EXPECT_FALSE(log.ContainsSubstr(INFO, "LumetraTransaction"));
    EXPECT_EQ(binder->getInterfaceDescriptor(), svc::ILumetraService::descriptor());
  }
  // A failing status is still written before the vector.
  ServiceAnswer answer = harness_.Call(554, {});
  EXPECT_EQ(answer.binder, android::OK);
  // Unlike the broken parcels above, an unknown operation in a good parcel is answered: the
  // transaction succeeds and the status carries the refusal.
  EXPECT_EQ(answer.status, -95);
}

TEST_F(ServiceTest, EachServedCallLogsItsTransactionLine) {
  struct Case {
    uint32_t op;
    std::vector<double> request;
    const char* line;
  };
  // The return size counts the values of the reply: selecting a display returns its id, so 1,
  // while setting a value returns 0. A refused operation logs its line too.
  const Case cases[] = {
      {1, {}, "In KestLumetraService::LumetraTransaction, code = 1, ret 0 return size 1"},
      {3, {1}, "In KestLumetraService::LumetraTransaction, code = 3, ret 0 return size 0"},
      {554, {}, "In KestLumetraService::LumetraTransaction, code = 554, ret -95 return size 0"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    harness_.Call(c.op, c.request);
    EXPECT_TRUE(log.Contains(INFO, c.line)) << c.line;
    const std::vector<std::string> lines = log.Messages();
    // Counts the lines by their prefix, so a second line for the same call fails even if its code
    // or status differs.
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& m) { return m.starts_with("In KestLumetraService::"); }),
              1);
  }
}

TEST_F(ServiceTest, QueryLocalInterfaceTakesAnEqualDescriptor) {
  // A second string object with equal text, so a look-up that compared only addresses would not
  // find the service.
  android::String16 copy(u"android.vendor.lumetra");
  // The expected pointer is cast through ILumetraService because with several base classes the
  // IInterface part can lie at another address than the service object.
  EXPECT_EQ(
      harness_.Service().queryLocalInterface(copy).get(),
      static_cast<android::IInterface*>(static_cast<svc::ILumetraService*>(&harness_.Service())));
  EXPECT_EQ(harness_.Service().queryLocalInterface(android::String16("x")), nullptr);
}

TEST_F(ServiceTest, CallerOfAnotherUserIsRefusedAndChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  const std::string socket = harness_.SocketPath();
  // The caller has to be a separate process, because the transport sees the user of the peer and
  // the test must keep its own. The child leaves through _exit on all paths, so it runs no
  // destructors or test reporting that belong to the parent.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The transport closes the connection of another user at once: no
    // service is found and no transaction runs.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    auto manager = platform::ConnectServiceManager(socket);
    // Both outcomes count as refused: no connection at all, or a connection on which the service
    // is not found. Only a service that is handed out gives code 12.
    if (manager == nullptr) _exit(0);
    if (manager->checkService(android::String16("lumetra")) != nullptr) _exit(12);
    _exit(0);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  // The exit code has a meaning only if the child ended by itself and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  ServiceAnswer answer = harness_.Call(2, {});
  EXPECT_THAT(answer.reply, ElementsAre(2));  // still sRGB
}

TEST_F(ServiceTest, CallerCheckInProcess) {
  // The same check for an identity that is neither this user nor root.
  platform::ScopedCallingIdentity stranger({getpid(), 12345});
  android::Parcel data, reply;
  data.writeInterfaceToken(svc::ILumetraService::descriptor());
  data.writeUint32(2);
  data.writeDoubleVector({4});
  LogCapture log;
  EXPECT_EQ(harness_.Service().transact(1, data, &reply), android::PERMISSION_DENIED);
  EXPECT_EQ(reply.dataSize(), 0u);
  EXPECT_TRUE(log.ContainsSubstr(ERROR, "permission denied for pid"));
}

TEST_F(ServiceTest, RemovedDisplayIsDroppedFromTheSelection) {
  TavoLibrary& library = harness_.Library();
  ASSERT_EQ(library.AddDisplay(SampleDisplay(5)), 0);
  ASSERT_EQ(harness_.Call(1, {5}).status, 0);
  // A weak pointer, so the test itself does not keep the pipeline alive. That it has expired at
  // the end shows that the service gave up its reference too.
  std::weak_ptr<tavo::TavoPipeline> removed = library.GetPipelineImpl(5);
  library.RemoveDisplay(5);
  LogCapture log;
  // The service notices the removal at its next call, not at RemoveDisplay: the log line appears
  // now and the selection falls back to display 0.
  ServiceAnswer answer = harness_.Call(1, {});
  EXPECT_THAT(answer.reply, ElementsAre(0));
  EXPECT_TRUE(log.ContainsSubstr(INFO, "display id 5 removed"));
  EXPECT_TRUE(removed.expired());
}

TEST_F(ServiceTest, NoDisplayToWorkOn) {
  TavoLibrary& library = harness_.Library();
  library.RemoveDisplay(0);
  LogCapture log;
  EXPECT_EQ(harness_.Call(2, {}).status, -22);
  EXPECT_TRUE(log.Contains(ERROR, "pipeline not exists"));
  // Asking for the selection is still answered when no display is left: status 0 with -1 as the
  // id. An operation that needs a pipeline, such as 2 above, fails with -22.
  ServiceAnswer answer = harness_.Call(1, {});
  EXPECT_EQ(answer.status, 0);
  EXPECT_THAT(answer.reply, ElementsAre(-1));
}

TEST_F(ServiceTest, DdicColoursOfAPanelWithoutNodesFail) {
  // No panel nodes under the device root: the reader's error, no reply, and
  // no transaction line.
  LogCapture log;
  ServiceAnswer answer = harness_.Call(20001, {});
  EXPECT_NE(answer.status, 0);
  EXPECT_TRUE(answer.reply.empty());
  EXPECT_FALSE(log.ContainsSubstr(INFO, "code = 20001"));
}

TEST_F(ServiceTest, DumpThroughTheSocket) {
  auto binder = harness_.Connect();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The verbose dump is larger than a pipe's buffer: read while it is written.
  std::string text;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  });
  EXPECT_EQ(binder->dump(fds[1], {android::String16("-x"), android::String16("-v")}), 0);
  // Must come before the join. The reader's loop ends when read returns 0, which happens only
  // after the last write end is closed; with this one open the join would wait forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the text and does not scan the whole dump. The text is used only after the join, so the two
  // threads never touch it at once.
  EXPECT_EQ(text.rfind("Dump of LumetraKestImpl:\ndisplay 0\n\tpid 0, locked_data_dirty_: ", 0), 0u)
      << text;
  EXPECT_NE(text.find("\tdpps\n"), std::string::npos);
}

TEST_F(ServiceTest, DumpToAGoneReaderFailsWithoutSigpipe) {
  // SIGPIPE at its default action ends the process: the dump must not raise
  // it, whatever the host process does with the signal.
  signal(SIGPIPE, SIG_DFL);
  // Both kinds are needed because they avoid the signal differently: the no-signal flag of send
  // works on sockets, while a write to a pipe has no such flag.
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    // With the reading end gone before the dump starts, the first write already fails with EPIPE,
    // whose text is the expected message.
    close(fds[0]);
    LogCapture log;
    EXPECT_EQ(harness_.Service().dump(fds[1], {}), android::UNKNOWN_ERROR);
    close(fds[1]);
    EXPECT_TRUE(log.Contains(ERROR, "error when dumping: Broken pipe"));
  }
  // The same through the socket, as `lumetra_service dump | head -c 100`.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread reader([fd = fds[0]] {
    char buffer[100];
    // A read may return fewer bytes than asked, so it repeats until 100 are there. The end of
    // input or an error stops it early, and the descriptor is closed either way.
    for (size_t have = 0; have < sizeof(buffer);) {
      const ssize_t n = read(fd, buffer + have, sizeof(buffer) - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    close(fd);
  });
  // The verbose form matters: a short dump could fit into the pipe's buffer and succeed although
  // the reader has gone.
  EXPECT_EQ(harness_.Connect()->dump(fds[1], {android::String16("-v")}), android::UNKNOWN_ERROR);
  close(fds[1]);
  reader.join();
  // An ordinary call afterwards shows that the service lived through the broken dump and still
  // answers.
  EXPECT_EQ(harness_.Call(1, {}).status, 0);
}

TEST_F(ServiceTest, DumpToAReaderThatNeverReadsEndsAtItsLimit) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  LogCapture log;
  // A steady clock, so that a change of the system time during the test cannot distort the
  // measured duration.
  const auto start = std::chrono::steady_clock::now();
  // The verbose dump is larger than the pipe's buffer.
  EXPECT_EQ(
      harness_.Service().Dump(fds[1], {android::String16("-v")}, std::chrono::milliseconds(300)),
      android::UNKNOWN_ERROR);
  // The limit is 300 ms, but the bound is wide so that a slow or busy machine does not fail the
  // test. It only has to tell a dump that ends from one that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(log.Contains(ERROR, "error when dumping: Connection timed out"));
  // The reading end stays open until here. Closing it earlier would give a broken pipe instead of
  // the time limit that is being tested.
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace lumetra::test

namespace lumetra::test {
namespace {

TEST_F(ServiceTest, FileOperations) {
  const std::string& root = harness_.DeviceRoot();
  auto pipeline = harness_.Library().GetPipelineImpl(0);
  // Kept through the whole test: it is the reference for the reloaded data, and while it lives a
  // new store cannot have its address, so the pointer comparisons below are reliable.
  auto before = pipeline->GetCalData();
  // Nothing saved yet: the load fails and the store stays.
  EXPECT_EQ(harness_.Call(10003, {}).status, -2);
  EXPECT_EQ(pipeline->GetCalData(), before);

  EXPECT_EQ(harness_.Call(10001, {}).status, 0);
  EXPECT_EQ(harness_.Call(10002, {}).status, 0);
  struct stat st {};
  EXPECT_EQ(stat((root + "/mnt/vendor/persist/display/service_cal0.pb").c_str(), &st), 0);
  EXPECT_EQ(stat((root + "/mnt/vendor/persist/display/service_cal0.txt").c_str(), &st), 0);
  // The same operation that failed with -2 at the start succeeds now that 10001 and 10002 have
  // written the files.
  EXPECT_EQ(harness_.Call(10003, {}).status, 0);
  EXPECT_NE(pipeline->GetCalData(), before);
  // The reloaded store has the colour data of the display's files, as the
  // one created with the display had: combined and comfort-view CGCs, LHBM
  // and colour-data refresh-rate regammas, the panel configuration.
  {
    auto reloaded = pipeline->GetCalData();
    LogCapture quiet;
    for (uint32_t target : {200u, 201u, 203u}) {
      EXPECT_NE(
          reloaded->GetCgc(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, static_cast<Lut3dTarget>(target))
              .lock(),
          nullptr)
          << target;
    }
    EXPECT_NE(reloaded->GetComfortViewCgcStageConfig(BM_NOMINAL, Dataspace::STANDARD_DCI_P3, 5),
              nullptr);
    std::vector<double> lhbm, before_lhbm, colour_rr, before_colour_rr;
    reloaded->ListLhbmRegammaRangeEx(lhbm);
    before->ListLhbmRegammaRangeEx(before_lhbm);
    EXPECT_EQ(lhbm, before_lhbm);
    // Two empty lists would also be equal, so the comparison above proves something only together
    // with this check.
    EXPECT_FALSE(lhbm.empty());
    reloaded->ListRrRegammaKeyEx(colour_rr, RR_REGAMMA_SOURCE_COLOR_DATA);
    before->ListRrRegammaKeyEx(before_colour_rr, RR_REGAMMA_SOURCE_COLOR_DATA);
    EXPECT_EQ(colour_rr, before_colour_rr);
    EXPECT_FALSE(colour_rr.empty());
    // The ranges are read straight from the member, so the mutex of each store is held for the
    // comparison.
    std::lock_guard<std::mutex> a(reloaded->GetDisplayData().mutex_);
    std::lock_guard<std::mutex> b(before->GetDisplayData().mutex_);
    EXPECT_EQ(reloaded->GetDisplayData().rr_dbv_ranges_, before->GetDisplayData().rr_dbv_ranges_);
  }

  // The factory file is written once.
  const std::string factory = root + "/mnt/vendor/persist/display/factory_cal0.pb";
  {
    LogCapture log;
    EXPECT_EQ(harness_.Call(10099, {}).status, -17);
    // The message names the path as on a device, without the test's device root in front.
    EXPECT_TRUE(log.Contains(ERROR, "File /mnt/vendor/persist/display/factory_cal0.pb exists."));
  }
  // The sample panel comes with a factory file, which is why the first 10099 was refused. It has
  // to go before the text file can be tested on its own.
  ASSERT_EQ(unlink(factory.c_str()), 0);
  // A text factory file is the one the loader reads: it counts as the
  // factory file, and no binary one is written beside it.
  const std::string text = root + "/mnt/vendor/persist/display/factory_cal0.txt";
  WriteWholeFile(text, "metadata {}\n");
  {
    LogCapture log;
    EXPECT_EQ(harness_.Call(10099, {}).status, -17);
    EXPECT_TRUE(log.Contains(ERROR, "File /mnt/vendor/persist/display/factory_cal0.txt exists."));
  }
  // A refusal that had already created the binary file would be caught here.
  EXPECT_NE(stat(factory.c_str(), &st), 0);
  ASSERT_EQ(unlink(text.c_str()), 0);
  EXPECT_EQ(harness_.Call(10099, {}).status, 0);
  EXPECT_EQ(stat(factory.c_str(), &st), 0);
  // The file that 10099 has just written blocks the next one, so a repeated call cannot overwrite
  // it.
  EXPECT_EQ(harness_.Call(10099, {}).status, -17);
}

TEST_F(ServiceTest, ColorDataFileIsNeverWrittenThroughALink) {
  const std::string dir = harness_.DeviceRoot() + "/data/local/tmp";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  const std::string victim = harness_.DeviceRoot() + "/victim";
  WriteWholeFile(victim, "keep");
  const std::string path = dir + "/display_service_adpt0.pb";
  // Sits at the very path that operation 10011 writes. Opening it in the ordinary way would follow
  // the link and overwrite the other file; instead the link has to be replaced by a new file.
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  EXPECT_EQ(harness_.Call(10011, {}).status, 0);
  EXPECT_EQ(ReadWholeFile(victim), "keep");
  struct stat st {};
  // lstat looks at the entry itself. stat would follow a link that was still there and report a
  // regular file in either case.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(harness_.Call(10012, {}).status, 0);
  EXPECT_EQ(lstat((dir + "/display_service_adpt0.txt").c_str(), &st), 0);
}

}  // namespace
}  // namespace lumetra::test

namespace lumetra::test {
namespace {

TEST_F(ServiceTest, TablesIntoTheFactoryFile) {
  const std::string factory = harness_.DeviceRoot() + "/mnt/vendor/persist/display/factory_cal0.pb";
  // The whole file is kept, so the check after the refused rows covers its every byte and not only
  // the entries they name.
  const std::string before = ReadWholeFile(factory);
  // The rows fail at different depths: a request of the wrong size, a key with nothing stored, and
  // a stored table for which the file has no place. The 552 row succeeds on purpose, so that the
  // 558 after it finds a table and fails at the file.
  const std::vector<Row> refused = {
      {558, {0, 10}, -22, {}, -1, "invalid request size, expecting nbm|hbm std_src std_tgt"},
      {558, {0, 10, 0, 1}, -22, {}, -1, "invalid request size, expecting nbm|hbm std_src std_tgt"},
      {558, {0, 10, 50}, -2, {}, -1, "data not found"},
      // Found under the converted key, but the file has no entry for mode 2.
      {558, {2, 10, 0}, -12, {}},
      // A key the store takes but the file's schema does not define.
      {552, {0, 10, 77}, 0, {}},
      {558, {0, 10, 77}, -22, {}, -1, "enumeration code not defined"},
      {608, {0}, -22, {}, -1, "invalid request size"},
      {608, {0, 50}, -2, {}, -1, "regamma not found"},
      {688, {60, 120, 200, 100}, -22, {}, -1, "invalid request, expecting op hz dbv_low dbv_hi"},
      {938, {60, 120}, -22, {}, -1, "invalid request, expecting op rr dbv"},
      {938, {60, 120, 7}, -2, {}, -1, "data not found"},
  };
  RunRows(harness_, refused);
  // Compared inside EXPECT_TRUE so that a failure does not print two binary files into the test
  // output.
  EXPECT_TRUE(ReadWholeFile(factory) == before);

  // A new native P3 CGC of the nominal mode goes into the file the loader
  // reads (the binary one on the sample panel), and the file loads back.
  EXPECT_EQ(harness_.Call(552, {0, 10, 0}).status, 0);
  // The table must be in the store first: 552 puts it there, and 558 takes only the key and copies
  // the stored table into the file.
  EXPECT_EQ(harness_.Call(558, {0, 10, 0}).status, 0);
  EXPECT_TRUE(ReadWholeFile(factory) != before);
  EXPECT_EQ(harness_.Call(609, {0, 0}).status, 0);
  auto pipeline = harness_.Library().GetPipelineImpl(0);
  // The status alone does not show that the file is readable, so it is loaded again through the
  // description the library uses for its factory file.
  EXPECT_EQ(pipeline->LoadCal(harness_.Library().FactoryDesc()), 0);
}

}  // namespace
}  // namespace lumetra::test

namespace lumetra::test {
namespace {

// Layouts that end in data take requests with more values than they read;
// what they read is not changed by the trailing values.
TEST_F(ServiceTest, LayoutsEndingInDataAcceptTrailingValues) {
  // Reads a table that the service itself made and checks its length. The requests built from it
  // are then exactly full, and the one value added later is truly surplus. It uses EXPECT because
  // ASSERT cannot be used in a lambda that returns a value.
  auto form = [this](uint32_t op, const std::vector<double>& key, size_t size) {
    ServiceAnswer a = harness_.Call(op, key);
    EXPECT_EQ(a.status, 0) << op;
    EXPECT_EQ(a.reply.size(), size) << op;
    return a.reply;
  };
  // These three store tables under their keys, so that the reads below have something to return.
  ASSERT_EQ(harness_.Call(102, {4}).status, 0);
  ASSERT_EQ(harness_.Call(252, {4}).status, 0);
  ASSERT_EQ(harness_.Call(452, {0, 4}).status, 0);
  const std::vector<double> eotf = form(103, {4}, 258);
  const std::vector<double> oetf = form(253, {4}, 130);
  const std::vector<double> degamma = form(453, {0, 4}, 258);
  const std::vector<double> cgc = form(553, {0, 10, 0}, 14739);
  const std::vector<double> regamma = form(603, {0, 0}, 1542);
  // The last value 0 asks for the curve without storing it, so the later read with 203 depends on
  // what 202 writes.
  const std::vector<double> dtm = form(220, {7, 1000, 500, 0}, 73);
  const std::vector<double> dqe_ctrl = form(703, {0}, 23);
  const std::vector<double> gm = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  const std::vector<double> gamut = Repeat(0.25, 12);
  struct Case {
    uint32_t set;
    std::vector<double> request;  // without the trailing value
    uint32_t get;                 // 0: nothing to read back
    std::vector<double> get_key;
    std::vector<double> expected;
  } cases[] = {
      {102, Cat({4}, eotf), 103, {4}, eotf},
      {152, Cat({1, 6}, gm), 153, {1, 6}, gm},
      {202, dtm, 203, {0}, dtm},
      {252, Cat({4}, oetf), 253, {4}, oetf},
      {452, Cat({0, 4}, degamma), 453, {0, 4}, degamma},
      {502, Cat({0, 1, 6}, gm), 503, {0, 1, 6}, gm},
      {552, Cat({0, 10, 100}, cgc), 553, {0, 10, 100}, cgc},
      {602, Cat({0, 1}, regamma), 603, {0, 1}, regamma},
      {652, Cat({100, 200}, regamma), 653, {100, 200}, regamma},
      {682, Cat({60, 120, 0, 99}, regamma), 683, {60, 120, 0, 99}, regamma},
      {702, Cat({1}, dqe_ctrl), 703, {1}, dqe_ctrl},
      {752, Cat(Cat({0, 1}, gamut), {2047}), 753, {0, 1}, Cat(Cat({0, 1}, gamut), {2047})},
      {802, {100, 255, 10, 20, 15}, 0, {}, {}},
      {832, {60, 120, 100, 255, 10, 20, 15}, 833, {60, 120}, {100, 255, 10, 20, 15, -1}},
      {852, {60, 120, 100, 255, 10, 20, 15}, 0, {}, {}},
      {902, Cat({90, 800}, regamma), 903, {90, 800}, regamma},
      {932, Cat({60, 120, 500}, regamma), 933, {60, 120, 500}, regamma},
      // Written into the factory file.
      {938, {60, 120, 500}, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.set);
    LogCapture log;
    // The extra 7 follows a complete request: for 102 that is the key, 258 values and then the 7,
    // 260 in all. If it were taken as data or shifted the layout, the read-back would differ from
    // the expected values.
    EXPECT_EQ(harness_.Call(c.set, Cat(c.request, {7})).status, 0);
    EXPECT_FALSE(log.ContainsSubstr(ERROR, "")) << "no refusal expected";
    if (c.get != 0) {
      // The expected values are not always the request: 833 leaves out the two rates and ends with
      // a -1 that 832 was not given.
      EXPECT_THAT(harness_.Call(c.get, c.get_key).reply, ElementsAreArray(c.expected));
    }
  }
}

// Refresh-rate regammas from the service carry no temperature range: they
// replace the table of their rates and DBV and are what the next frame
// picks.
TEST_F(ServiceTest, RefreshRateRegammasOfTheServiceReplaceAndApply) {
  auto pipeline = harness_.Library().GetPipelineImpl(0);
  const std::vector<double> listing = harness_.Call(933, {}).reply;
  ASSERT_GE(listing.size(), 4u) << "the sample panel has calibration refresh-rate regammas";
  // The listing starts with the operation rate, the refresh rate and the DBV of its first table.
  // Using a key that the panel really has makes the 932 below a replacement and not an addition.
  const uint32_t op = static_cast<uint32_t>(listing[0]);
  const uint32_t hz = static_cast<uint32_t>(listing[1]);
  const uint32_t dbv = static_cast<uint32_t>(listing[2]);
  auto store = pipeline->GetCalData();
  // Holding the old table keeps its address in use, so the later check for a different pointer
  // cannot be fooled by reused memory.
  const auto old = store->GetRrRegamma(op, hz, dbv, RR_REGAMMA_SOURCE_CALIBRATION).lock();
  ASSERT_NE(old, nullptr);

  // 932 with the key alone stores the identity regamma.
  ASSERT_EQ(harness_.Call(932, {double(op), double(hz), double(dbv)}).status, 0);
  // An unchanged listing shows that the table was replaced under its key and no second entry was
  // added beside it.
  EXPECT_THAT(harness_.Call(933, {}).reply, ElementsAreArray(listing));
  const auto set = store->GetRrRegamma(op, hz, dbv, RR_REGAMMA_SOURCE_CALIBRATION).lock();
  ASSERT_NE(set, nullptr);
  EXPECT_NE(set, old);
  // A look-up that knows no temperature must return the new table itself, which is how a frame
  // would come to use it.
  EXPECT_EQ(store->GetRrRegammaForRange(op, hz, dbv, kNoTemperature, RR_REGAMMA_SOURCE_CALIBRATION)
                .lock(),
            set);

  // 902 stores under operation rate 0, a rate pair the files lack: a frame
  // at another operation rate falls back to it and picks it; a second set
  // replaces it.
  const std::vector<double> regamma = harness_.Call(603, {0, 0}).reply;
  ASSERT_EQ(regamma.size(), 1542u);
  ASSERT_EQ(harness_.Call(902, Cat({double(hz), double(dbv)}, regamma)).status, 0);
  ASSERT_EQ(harness_.Call(902, Cat({double(hz), double(dbv)}, regamma)).status, 0);
  {
    std::lock_guard<std::mutex> lock(store->Mutex());
    // Returns a plain pointer to the store's list, so the mutex stays held as long as the list is
    // used. After two identical sets the list must have one entry.
    const auto* list = store->FindRrRegammas(0, hz, RR_REGAMMA_SOURCE_CALIBRATION, true);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 1u);
  }
  const auto stored = store->GetRrRegamma(0, hz, dbv, RR_REGAMMA_SOURCE_CALIBRATION).lock();
  ASSERT_NE(stored, nullptr);
  // Asks for an operation rate 30 above the listed one: for 60 that would be 90. No table was set
  // for it here, so the look-up has to end at the one stored under 0.
  EXPECT_EQ(
      store->GetRrRegammaForRange(op + 30, hz, dbv, kNoTemperature, RR_REGAMMA_SOURCE_CALIBRATION)
          .lock(),
      stored);
}

// 938 and 939 write the table into the factory file in the form its loader
// reads back.
TEST_F(ServiceTest, RefreshRateRegammaIntoTheFactoryFile) {
  // With the key alone the service fills in the table itself. Operations 939 and 938 then need
  // only the same key, as they write what is stored.
  ASSERT_EQ(harness_.Call(932, {0, 120, 700}).status, 0);
  LogCapture log;
  EXPECT_EQ(harness_.Call(939, {0, 120, 700}).status, 0);
  // A status of 0 alone would not show a table with an unsuitable temperature entry, so the log is
  // checked for that complaint too.
  EXPECT_FALSE(log.ContainsSubstr(ERROR, "bad rr regamma with temperature"));
  EXPECT_EQ(harness_.Call(938, {0, 120, 700}).status, 0);
  auto pipeline = harness_.Library().GetPipelineImpl(0);
  ASSERT_EQ(pipeline->LoadCal(harness_.Library().FactoryDesc()), 0);
  // The store is fetched again after the load, so the look-up uses what the pipeline holds now and
  // not a pointer taken before the file was read.
  EXPECT_NE(pipeline->GetCalData()->GetRrRegamma(0, 120, 700, RR_REGAMMA_SOURCE_CALIBRATION).lock(),
            nullptr);
}

}  // namespace
}  // namespace lumetra::test
