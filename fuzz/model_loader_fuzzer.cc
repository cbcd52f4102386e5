// The inference layer's model loader: the input is a model file, loaded
// through TfWrapperInit as the cross-calibration loads its models. A model
// that loads is run once on inputs of ones, and what the handle reports must
// hold together: the tensor counts and indices it lists, a buffer for each
// input and output of the size it reports, within the loader's bounds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/tf_wrapper.h"
#include "platform/tflite_model_check.h"

namespace {

using lumetra::fuzz::Require;

// The loader does not follow symbolic links, so the input goes into a
// temporary file of its own (removed at exit) rather than a memfd.
class ModelFile {
 public:
  ModelFile() {
    char name[] = "/tmp/lumetra-model-fuzz-XXXXXX";
    fd_ = mkstemp(name);
    if (fd_ >= 0) path_ = name;
  }
  ~ModelFile() {
    if (fd_ < 0) return;
    close(fd_);
    unlink(path_.c_str());
  }
  bool Write(const uint8_t* data, size_t size) {
    if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
    for (size_t done = 0; done < size;) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

void CheckEnds(TfWrapperHandle* h, bool inputs) {
  const int count = inputs ? TfWrapperGetInputTensorCount(h) : TfWrapperGetOutputTensorCount(h);
  Require(count >= 1 && static_cast<size_t>(count) <= corvo::display::kMaxModelGraphEnds);
  std::vector<int32_t> indices(static_cast<size_t>(count), -1);
  Require((inputs ? TfWrapperGetInputTensorIndices(h, indices.data(), count)
                  : TfWrapperGetOutputTensorIndices(h, indices.data(), count)) == 0);
  for (int32_t index : indices) {
    const size_t bytes = TfWrapperGetTensorSize(h, index);
    Require(bytes >= 4 && bytes % 4 == 0 &&
            bytes / 4 <= static_cast<size_t>(corvo::display::kMaxModelTensorElements));
    if (inputs) {
      float* data = TfWrapperGetInputTensorData(h, index);
      Require(data != nullptr);
      for (size_t i = 0; i < bytes / 4; ++i) data[i] = 1.0f;
    } else {
      Require(TfWrapperGetOutputTensorData(h, index) != nullptr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ModelFile file_at_exit;
  ModelFile* file = &file_at_exit;
  if (!file->Write(data, size)) return 0;
  corvo::display::TfWrapper wrapper;
  TfWrapperHandle* h = wrapper.Handle();
  if (TfWrapperInit(h, file->path().c_str()) != 0) {
    Require(TfWrapperGetInputTensorCount(h) == 0 && TfWrapperRun(h) != 0);
    return 0;
  }
  CheckEnds(h, true);
  CheckEnds(h, false);
  Require(TfWrapperRun(h) == 0);
  return 0;
}
