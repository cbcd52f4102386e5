// The whole-file check and the entry lists on any message that parses in
// binary form, whatever its metadata.
#include "calfile_entries.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumetra::fuzz::Storage storage;
  if (!storage.Message().ParseFromArray(data, static_cast<int>(size))) return 0;
  storage.ValidateMetadata(storage.Message().metadata());
  storage.SocGeneralValidate();
  lumetra::fuzz::WalkEntries(storage);
  return 0;
}
