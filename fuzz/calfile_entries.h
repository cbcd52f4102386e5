// Walks every entry list of a loaded calibration file the way the loaders
// do, so that the key parsers behind them run on what the file holds.
#pragma once

#include "kest/store/kest_pb_storage.h"

namespace lumetra::fuzz {

using Storage =
    ::lumetra::proto::kest::tavo::TavoPbStorage<::lumetra::proto::tavo::TavoLumetraCalibration>;

inline size_t WalkEntries(const Storage& storage) {
  size_t n = 0;
  for (auto mode : {::lumetra::proto::BM_NOMINAL, ::lumetra::proto::BM_HBM}) {
    n += storage.GetCgcs(mode).size();
    n += storage.GetDqe(mode) != nullptr;
  }
  n += storage.GetLhbmRegammas().size();
  n += storage.GetRrRegammas().size();
  n += storage.GetExtLhbmRegammas().size();
  n += storage.GetExtRrRegammas().size();
  n += storage.IsVersion100File();
  return n;
}

}  // namespace lumetra::fuzz
