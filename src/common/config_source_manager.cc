/*
 * Keeps a fixed map from item type to the set of file kinds that supplied it: the constructor
 * creates the entries and AddConfigSource only adds to their sets. Lookups use find instead of the
 * index operator, so asking about an unknown type never creates an entry. No lock is taken here,
 * so an object shared between threads must be guarded by its owner.
 */
#include "common/config_source_manager.h"

#include <android-base/logging.h>

namespace lumetra {

ConfigSourceManager::ConfigSourceManager(const std::vector<ConfigTypeID>& types) {
  for (ConfigTypeID type : types) {
    // try_emplace leaves an existing entry alone, so a type listed twice is registered once.
    sources_.try_emplace(type);
  }
}

int ConfigSourceManager::AddConfigSource(ConfigTypeID type, CalFileSourceType source) {
  auto it = sources_.find(type);
  if (it == sources_.end()) {
    LOG(ERROR) << "unsupported config" << toString(type);
    return -22;
  }
  // A set ignores repeats, so loading two files of the same kind leaves one record.
  it->second.insert(source);
  return 0;
}

void ConfigSourceManager::DumpSource(std::string& out, const std::string& prefix,
                                     ConfigTypeID type) const {
  auto it = sources_.find(type);
  if (it == sources_.end()) {
    return;
  }
  out += prefix;
  if (it->second.empty()) {
    out += " SysDefault";
  } else {
    for (CalFileSourceType source : it->second) {
      out += " ";
      out += toString(source);
    }
  }
  out += "\n";
}

const std::set<CalFileSourceType>& ConfigSourceManager::Sources(ConfigTypeID type) const {
  // The method returns a reference, so the empty answer has to outlive the call; a local set would
  // dangle.
  static const std::set<CalFileSourceType> kNone;
  auto it = sources_.find(type);
  return it == sources_.end() ? kNone : it->second;
}

bool ConfigSourceManager::IsRegistered(ConfigTypeID type) const {
  return sources_.count(type) != 0;
}

std::string ConfigSourceManager::toString(ConfigTypeID type) {
  switch (type) {
    case ConfigTypeID::Unknown:
      return "Unknown";
    case ConfigTypeID::Cgc:
      return "Cgc";
    case ConfigTypeID::Regamma:
      return "Regamma";
    case ConfigTypeID::DqeCtrl:
      return "DqeCtrl";
    case ConfigTypeID::PostCalGamut:
      return "PostCalGamut";
    case ConfigTypeID::RrRegamma:
      return "RrRegamma";
    case ConfigTypeID::Eotf:
      return "Eotf";
    case ConfigTypeID::Gm:
      return "Gm";
    case ConfigTypeID::Oetf:
      return "Oetf";
    case ConfigTypeID::Degamma:
      return "Degamma";
    case ConfigTypeID::Lm:
      return "Lm";
  }
  // Reached only by a value outside the enumerators, for example one cast from a number.
  return "Unknown";
}

std::string ConfigSourceManager::toString(CalFileSourceType source) {
  switch (source) {
    case CalFileSourceType::Unknown:
      return "Unknown";
    case CalFileSourceType::Factory:
      return "Factory";
    case CalFileSourceType::Golden:
      return "Golden";
    case CalFileSourceType::ColorData:
      return "ColorData";
    case CalFileSourceType::PanelConfig:
      return "PanelConfig";
  }
  return "Unknown";
}

}  // namespace lumetra
