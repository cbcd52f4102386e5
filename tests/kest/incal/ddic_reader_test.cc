/*
 * Checks how a panel's name and extinfo text become its type, revision and primary or secondary
 * role, and how type and revision then select a stage. It also covers the sysfs exchange that
 * sends a command and reads a reply of fixed length, including the ways it can fail. A simulator
 * stands in for the panel nodes, counting reads and recording commands, and a fresh one per case
 * keeps those counts apart. The last test sets and reads the shared version strings from two
 * threads.
 */
#include "kest/incal/ddic_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/ddic_simulator.h"
#include "support/log_capture.h"

namespace lumetra::kest {
namespace {

using android::base::WARNING;
using PanelData = DdicReaderInterface::PanelData;
using test::DdicFault;
using test::DdicSimulator;

// An extinfo of nullopt means that the panel has no text to read. The other fields are the
// identity expected from the constructor and whether it warns.
struct IdentityCase {
  const char* name;
  std::optional<std::string> primary_extinfo;
  std::optional<std::string> secondary_extinfo;
  uint16_t type;
  int32_t revision;
  bool secondary;
  bool warns;
};

TEST(PanelIdentityTest, NamesAndExtinfoGiveTheIdentity) {
  // Counting from zero, characters 2 and 3 hold the revision and those from 6 on the type, both in
  // hexadecimal. In 0A1B2C40 that gives 0x1B and 0x40, or 64. Six characters are enough for the
  // revision; with five, both values stay 0 and warnings follow.
  const IdentityCase cases[] = {
      {"kalvor-abc", "0A1B2C40", std::nullopt, 64, 0x1B, false, false},
      {"kalvor-abc", "0A1B2C40\n", std::nullopt, 64, 0x1B, false, false},
      // Six characters: the type is read from nothing.
      {"kalvor-abc", "0A1B2C", std::nullopt, 0, 0x1B, false, false},
      // One type character only.
      {"kalvor-abc", "0A1B2C4", std::nullopt, 0, 0x1B, false, false},
      {"kalvor-abc", "0A1B2C45", std::nullopt, 69, 0x1B, false, false},
      // Not a supported type; the revision stays.
      {"kalvor-abc", "0A1B2C41", std::nullopt, 0, 0x1B, false, false},
      // Hexadecimal reading stops at the first other character.
      {"kalvor-abc", "0A1Z2C6G", std::nullopt, 0, 1, false, false},
      {"kalvor-abc", "00zz0048", std::nullopt, 72, 0, false, false},
      {"kalvor-abc", "0A1B2", std::nullopt, 0, 0, false, true},
      {"kalvor-abc", std::nullopt, std::nullopt, 0, 0, false, true},
      {"kalvor-abc-oplub", "0A1B2C40", "00050064", 100, 5, true, false},
      {"kalvor-vumo", std::nullopt, "00400045", 69, 64, true, false},
      {"kalvor-x-trask", std::nullopt, "00400045", 69, 64, true, false},
      // Test names never touch sysfs.
      {"test_panel_sdc", "00400045", std::nullopt, 2, 0, false, false},
      {"test_panel", "00400045", std::nullopt, 1, 0, false, false},
      {"test_vumo", std::nullopt, std::nullopt, 1, 0, true, false},
      {"other-panel", "00400045", std::nullopt, 0, 0, false, false},
      {"", "00400045", std::nullopt, 0, 0, false, false},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.primary_extinfo.value_or("(none)"));
    DdicSimulator sim;
    sim.SetExtinfo(false, c.primary_extinfo);
    sim.SetExtinfo(true, c.secondary_extinfo);
    test::LogCapture log;
    PanelData panel(c.name, "SER1");
    EXPECT_EQ(panel.name, c.name);
    EXPECT_EQ(panel.serial, "SER1");
    EXPECT_EQ(panel.panel_type, c.type);
    EXPECT_EQ(panel.panel_revision, c.revision);
    EXPECT_EQ(panel.is_secondary, c.secondary);
    // A failure logs two warnings, one for the extinfo text and one for the panel. An unsupported
    // type alone logs none.
    EXPECT_EQ(log.Count(WARNING), c.warns ? 2u : 0u);
    const bool kalvor = std::string(c.name).rfind("kalvor-", 0) == 0;
    // One read must supply both type and revision, and only from the panel's own node. Names
    // without the kalvor- prefix cause no read.
    EXPECT_EQ(sim.ExtinfoReads(c.secondary), kalvor ? 1 : 0);
    EXPECT_EQ(sim.ExtinfoReads(!c.secondary), 0);
    EXPECT_EQ(DdicReaderInterface::PanelSupportsDdicRead(panel), c.type != 0);
  }
}

TEST(PanelIdentityTest, UnreadableExtinfoWarnsWithPathAndText) {
  DdicSimulator sim;
  // Four characters are too few to reach the end of the revision rule's minimum of six.
  sim.SetExtinfo(false, "0A1B");
  test::LogCapture log;
  PanelData panel("kalvor-p1", "S");
  EXPECT_EQ(log.Messages(WARNING),
            (std::vector<std::string>{
                "invalid extinfo at /sys/class/drm/card0-DSI-1/panel/panel_extinfo: 0A1B",
                "Failed to find panel type and revision for panel kalvor-p1."}));
}

TEST(PanelIdentityTest, SupportedTypes) {
  const uint16_t supported[] = {1,   2,   53,  64,  66,  68,  69,  70,  72,  96,  98,
                                100, 101, 102, 104, 106, 128, 130, 132, 133, 134, 136};
  int count = 0;
  // The counter is wider than 16 bits because a uint16_t would wrap from 0xFFFF to 0 and the loop
  // would not end. An accepted value must come back unchanged and be in the list, so a count of 22
  // proves that the whole list is accepted.
  for (uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
    const uint16_t t = DdicReaderInterface::ToPanelType(static_cast<uint16_t>(raw));
    if (t != 0) {
      EXPECT_EQ(t, raw);
      EXPECT_NE(std::find(std::begin(supported), std::end(supported), t), std::end(supported));
      ++count;
    }
  }
  EXPECT_EQ(count, 22);
}

TEST(PanelStageTest, StageFromTypeAndRevision) {
  // A stage holds from its first revision up to the start of the next, so the cases sit on both
  // sides of the limits: for type 64, 67 is evt1 and 68 is evt1p1. Limits differ by type, as
  // revision 128 is pvt for 64 but dvt for 104. Type 0 gives mp even for a negative revision,
  // whereas type 64 falls back to proto1.
  struct Case {
    uint16_t type;
    int32_t revision;
    const char* stage;
  } cases[] = {
      {53, 35, "proto1"},  {53, 36, "proto1p1"}, {53, 100, "dvt"},   {53, 200, "mp"},
      {104, 7, "proto1"},  {104, 8, "proto1p1"}, {104, 100, "evt1"}, {104, 104, "evt1p1"},
      {104, 128, "dvt"},   {104, 143, "dvt"},    {104, 150, "mp"},   {72, 95, "proto1p1"},
      {0, 0, "mp"},        {0, -5, "mp"},        {64, -1, "proto1"}, {64, 3, "proto1"},
      {64, 4, "proto1p1"}, {64, 63, "proto1p1"}, {64, 64, "evt1"},   {64, 67, "evt1"},
      {64, 68, "evt1p1"},  {64, 95, "evt1p1"},   {64, 96, "dvt"},    {64, 127, "dvt"},
      {64, 128, "pvt"},    {64, 159, "pvt"},     {64, 160, "mp"},    {100, 3, "proto1"},
  };
  for (const Case& c : cases) {
    PanelData panel;
    panel.panel_type = c.type;
    panel.panel_revision = c.revision;
    EXPECT_EQ(DdicReader::PanelStage(panel), c.stage) << c.type << " rev " << c.revision;
  }
  // The order runs from the latest stage to the earliest. Both iterators come from separate calls,
  // so StageOrder has to refer to the same lasting list each time.
  EXPECT_EQ(
      std::vector<std::string>(DdicReader::StageOrder().begin(), DdicReader::StageOrder().end()),
      (std::vector<std::string>{"mp", "pvt", "dvt", "evt1p1", "evt1", "proto1p1", "proto1"}));
}

TEST(SysfsExchangeTest, SimulatedPanelFaultsFailTheExchange) {
  const std::string node = "/sys/class/drm/card0-DSI-2/panel/color_data";
  struct Case {
    DdicFault fault;
    const char* error;  // nullptr: the exchange succeeds
  } cases[] = {
      {DdicFault::kNone, nullptr},
      {DdicFault::kOpenFails, "Could not open sysfs node "},
      {DdicFault::kWriteFails, "write to sysfs "},
      {DdicFault::kReadFails, "read from sysfs "},
      {DdicFault::kShortReply, "read from sysfs "},
  };
  for (const Case& c : cases) {
    DdicSimulator sim;
    // The flag true selects the secondary panel, which has to agree with the DSI-2 node used here.
    sim.SetReply(true, "1 2", "ABCDEFGH");
    sim.QueueFaults(true, {c.fault});
    test::LogCapture log;
    // The ninth byte stays zero and ends the string, since only 8 is passed as the reply length.
    char reply[9] = {};
    const bool ok = DdicReader::WriteThenReadFromSysfsNode(node, "1 2", reply, 8);
    EXPECT_EQ(ok, c.error == nullptr);
    if (ok) {
      EXPECT_STREQ(reply, "ABCDEFGH");
    } else {
      // A short reply is reported like a failed read, so partial data does not count as success.
      EXPECT_TRUE(log.ContainsSubstr(android::base::ERROR, std::string(c.error) + node));
    }
  }
  // A command the panel does not know fails the write.
  DdicSimulator sim;
  char reply[9] = {};
  EXPECT_FALSE(DdicReader::WriteThenReadFromSysfsNode(node, "7 7", reply, 8));
  // The simulator records the command even though it refuses it, which shows that the write was
  // attempted.
  EXPECT_EQ(sim.Commands(true), std::vector<std::string>{"7 7"});
}

TEST(VersionStringsTest, SharedBetweenThreads) {
  std::thread writer([] {
    for (int i = 0; i < 200; ++i) {
      DdicReaderInterface::SetDdicOffsetVersion("v" + std::to_string(i));
      DdicReaderInterface::SetAicalPluginVersion("b" + std::to_string(i));
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::string v = DdicReaderInterface::GetDdicOffsetVersion();
    // The reader may run before the first write, so an empty string is valid. Otherwise the prefix
    // shows that the two versions are not mixed up while the writer is changing them.
    EXPECT_TRUE(v.empty() || v[0] == 'v');
    const std::string b = DdicReaderInterface::GetAicalPluginVersion();
    EXPECT_TRUE(b.empty() || b[0] == 'b');
  }
  writer.join();
  // Joining first guarantees that the writer's last pass, i = 199, is finished and visible here.
  EXPECT_EQ(DdicReaderInterface::GetDdicOffsetVersion(), "v199");
  EXPECT_EQ(DdicReaderInterface::GetAicalPluginVersion(), "b199");
}

}  // namespace
}  // namespace lumetra::kest
