// Loads the input as a calibration file, in text form when built with
// LUMETRA_FUZZ_TEXT and in binary form otherwise: read, parse, metadata and
// whole-file check, then the entry lists of a file that loaded.
#include "calfile_entries.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lumetra::fuzz::MemoryFile* file = new lumetra::fuzz::MemoryFile();
  if (!file->Write(data, size)) return 0;
  lumetra::fuzz::Storage storage;
#ifdef LUMETRA_FUZZ_TEXT
  const int status = storage.LoadText(file->path());
#else
  const int status = storage.LoadBinary(file->path());
#endif
  if (status == 0) lumetra::fuzz::WalkEntries(storage);
  return 0;
}
