// Loads the input as a text calibration file: read, parse, metadata and
// whole-file check, then the entry lists of a file that loaded.
#include "calfile_entries.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumetra::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lumetra::fuzz::MemoryFile* file = new lumetra::fuzz::MemoryFile();
  if (!file->Write(data, size)) return 0;
  lumetra::fuzz::Storage storage;
  if (storage.LoadText(file->path()) == 0) lumetra::fuzz::WalkEntries(storage);
  return 0;
}
