// Records, per kind of calibrated item, which kinds of calibration file
// supplied it. Dumps print the record; loaders read it to let one kind of file
// take precedence over another.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lumetra {

// The kind of a calibrated item.
enum class ConfigTypeID : uint32_t {
  Unknown = 0,
  Cgc = 1,
  Regamma = 2,
  DqeCtrl = 3,
  PostCalGamut = 4,
  RrRegamma = 5,
  Eotf = 6,
  Gm = 7,
  Oetf = 8,
  Degamma = 9,
  Lm = 10,
};

// The kind of file a table came from.
enum class CalFileSourceType : uint32_t {
  Unknown = 0,
  Factory = 1,
  Golden = 2,
  ColorData = 3,
  PanelConfig = 4,
};

class ConfigSourceManager {
 public:
  // Registers every listed type with an empty source set; the registered
  // types never change afterwards.
  explicit ConfigSourceManager(const std::vector<ConfigTypeID>& types);

  // Records `source` for `type`: 0, or -22 (with an ERROR line) when `type`
  // is not registered.
  int AddConfigSource(ConfigTypeID type, CalFileSourceType source);

  // Appends `prefix`, then " <source>" for every recorded source in value
  // order (or " SysDefault" when none is recorded), then "\n". Appends
  // nothing for a type that is not registered.
  void DumpSource(std::string& out, const std::string& prefix, ConfigTypeID type) const;

  // The sources recorded for `type` in value order; an empty set for a type
  // that is not registered.
  const std::set<CalFileSourceType>& Sources(ConfigTypeID type) const;

  // True when `type` is registered.
  bool IsRegistered(ConfigTypeID type) const;

  static std::string toString(ConfigTypeID type);
  static std::string toString(CalFileSourceType source);

 private:
  std::map<ConfigTypeID, std::set<CalFileSourceType>> sources_;
};

}  // namespace lumetra
