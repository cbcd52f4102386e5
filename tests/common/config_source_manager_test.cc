/*
 * Checks the record of which calibration file sources supplied each configuration type. The tests
 * build a manager from a list of types, feed it through AddConfigSource and compare what Sources,
 * IsRegistered and DumpSource report afterwards. The registration list given to the constructor
 * decides whether later calls for a type take effect. The last test pins the printed names that
 * DumpSource output is built from.
 */
#include "common/config_source_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace lumetra {
namespace {

using android::base::ERROR;
using lumetra::test::LogCapture;

// The calibration tables' manager: the nine stage kinds.
ConfigSourceManager TablesManager() {
  // PostCalGamut is left out here, and the refusal test depends on that absence.
  return ConfigSourceManager({ConfigTypeID::Cgc, ConfigTypeID::Regamma, ConfigTypeID::DqeCtrl,
                              ConfigTypeID::RrRegamma, ConfigTypeID::Eotf, ConfigTypeID::Gm,
                              ConfigTypeID::Oetf, ConfigTypeID::Degamma, ConfigTypeID::Lm});
}

TEST(ConfigSourceManagerTest, UnregisteredTypeIsRefusedWithError) {
  ConfigSourceManager manager = TablesManager();
  LogCapture log;
  // The result is -EINVAL, and the source must not be stored, as the later checks on Sources show.
  EXPECT_EQ(manager.AddConfigSource(ConfigTypeID::PostCalGamut, CalFileSourceType::Golden), -22);
  EXPECT_EQ(log.Messages(ERROR), std::vector<std::string>{"unsupported configPostCalGamut"});
  EXPECT_FALSE(manager.IsRegistered(ConfigTypeID::PostCalGamut));
  EXPECT_TRUE(manager.Sources(ConfigTypeID::PostCalGamut).empty());
  std::string out;
  manager.DumpSource(out, "\t\tPostCalGamut:", ConfigTypeID::PostCalGamut);
  EXPECT_EQ(out, "") << "nothing at all, not even the prefix";
}

TEST(ConfigSourceManagerTest, DumpListsSourcesInValueOrderOnce) {
  ConfigSourceManager manager = TablesManager();
  LogCapture log;
  // Added as PanelConfig, Golden, Factory, Golden; the set keeps one Golden and sorts by enum
  // value, so Factory (1) prints first and PanelConfig (4) last.
  EXPECT_EQ(manager.AddConfigSource(ConfigTypeID::Cgc, CalFileSourceType::PanelConfig), 0);
  EXPECT_EQ(manager.AddConfigSource(ConfigTypeID::Cgc, CalFileSourceType::Golden), 0);
  EXPECT_EQ(manager.AddConfigSource(ConfigTypeID::Cgc, CalFileSourceType::Factory), 0);
  EXPECT_EQ(manager.AddConfigSource(ConfigTypeID::Cgc, CalFileSourceType::Golden), 0);
  EXPECT_EQ(log.Lines().size(), 0u);

  // Text already in the string must survive, since DumpSource appends to its output.
  std::string out = "before\n";
  manager.DumpSource(out, "\t\tCgc source:", ConfigTypeID::Cgc);
  EXPECT_EQ(out, "before\n\t\tCgc source: Factory Golden PanelConfig\n");
  EXPECT_EQ(manager.Sources(ConfigTypeID::Cgc).size(), 3u);
  EXPECT_EQ(manager.Sources(ConfigTypeID::Cgc).count(CalFileSourceType::Factory), 1u);

  out.clear();
  // Lm is registered but was given no source, so SysDefault stands in for the empty set.
  manager.DumpSource(out, "\t\tLm source:", ConfigTypeID::Lm);
  EXPECT_EQ(out, "\t\tLm source: SysDefault\n");
}

TEST(ConfigSourceManagerTest, RepeatedTypesRegisterOnce) {
  ConfigSourceManager manager({ConfigTypeID::PostCalGamut, ConfigTypeID::PostCalGamut});
  EXPECT_TRUE(manager.IsRegistered(ConfigTypeID::PostCalGamut));
  EXPECT_FALSE(manager.IsRegistered(ConfigTypeID::Cgc));
  EXPECT_EQ(manager.AddConfigSource(ConfigTypeID::PostCalGamut, CalFileSourceType::Factory), 0);
  std::string out;
  manager.DumpSource(out, "gamut:", ConfigTypeID::PostCalGamut);
  EXPECT_EQ(out, "gamut: Factory\n");
}

TEST(ConfigSourceManagerTest, NamesOfEveryValue) {
  // The position in the vector is the enum value. The first and last entries cover 0 and one past
  // the last named value.
  const std::vector<std::string> types = {"Unknown",      "Cgc",       "Regamma", "DqeCtrl",
                                          "PostCalGamut", "RrRegamma", "Eotf",    "Gm",
                                          "Oetf",         "Degamma",   "Lm",      "Unknown"};
  for (uint32_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(ConfigSourceManager::toString(static_cast<ConfigTypeID>(i)), types[i]) << i;
  }
  const std::vector<std::string> sources = {"Unknown",   "Factory",     "Golden",
                                            "ColorData", "PanelConfig", "Unknown"};
  for (uint32_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(ConfigSourceManager::toString(static_cast<CalFileSourceType>(i)), sources[i]) << i;
  }
  // A value far beyond the names must give the fallback name as well.
  EXPECT_EQ(ConfigSourceManager::toString(static_cast<ConfigTypeID>(0xFFFFFFFF)), "Unknown");
}

}  // namespace
}  // namespace lumetra
