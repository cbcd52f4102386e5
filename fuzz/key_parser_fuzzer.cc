// The key parsers of the calibration file maps on any string: number pairs,
// standard pairs and brightness-mode names, and the names they give back.
#include <string>

#include "calfile_entries.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pb = lumetra::proto;
  const std::string key(reinterpret_cast<const char*>(data), size);
  const lumetra::fuzz::Storage storage;
  int first = 0, second = 0;
  storage.GetNumberPair(key, first, second);
  pb::Standard standard{};
  pb::Lut3dTarget target{};
  if (storage.StandardPairParse(key, standard, target) == 0) {
    std::string name;
    storage.StandardPairName(standard, target, name);
    if (name != key) __builtin_trap();  // a parsed key names itself
  }
  pb::Standard source{};
  storage.StandardPairParse(key, source, standard);
  // The same key in every keyed map of a file, through the entry lists.
  lumetra::fuzz::Storage file;
  pb::FlexTransferLutRgb lut;
  (*file.Message().mutable_lhbm_regammas())[key] = lut;
  (*file.Message().mutable_rr_regammas())[key] = lut;
  (*file.Message().mutable_dqes())[key].mutable_cgcs()->insert({key, pb::GmLut3dRgb()});
  (*file.Message().mutable_dqes())["BM_NOMINAL"].mutable_cgcs()->insert({key, pb::GmLut3dRgb()});
  lumetra::fuzz::WalkEntries(file);
  file.Message().mutable_metadata()->set_ver_major(1);
  lumetra::fuzz::WalkEntries(file);
  return 0;
}
