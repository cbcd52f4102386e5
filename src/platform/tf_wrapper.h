// The C interface of the neural-network inference library that runs the
// cross-calibration models, and the owner of one of its handles.
//
// A handle loads one model file (TensorFlow Lite flatbuffer, one subgraph,
// 32-bit float tensors) and keeps a buffer for each of the model's input
// and output tensors. Tensors are named by their index in the model file's
// tensor list; the index lists the handle reports are the model's own
// input and output lists. Every function is safe to call with a null or
// not yet loaded handle and never throws: such a call and any failure
// inside the runtime report 0 / null / a negative status.
//
// Statuses are 0 or a negative errno: -EINVAL for a bad argument, a model
// file that does not parse or verify, or a model the runtime cannot load
// (an operator it does not support, a tensor that is not 32-bit float, no
// CPU backend installed); -ENOENT for a model file that does not open, is
// no regular file or is larger than 64 MiB; -EIO for a failed run.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct TfWrapperHandle;

// A new, empty handle; null when out of memory.
TfWrapperHandle* TfWrapperCreate();
// Loads the model at model_path, replacing a model loaded before (which is
// dropped even when the new one fails). 0 when loaded.
int TfWrapperInit(TfWrapperHandle* handle, const char* model_path);
// Number of model inputs / outputs; 0 without a loaded model.
int TfWrapperGetInputTensorCount(TfWrapperHandle* handle);
int TfWrapperGetOutputTensorCount(TfWrapperHandle* handle);
// Writes the first min(count, number of inputs/outputs) tensor indices into
// indices. 0, or -EINVAL without a loaded model or with a null array.
int TfWrapperGetInputTensorIndices(TfWrapperHandle* handle, int32_t* indices, int count);
int TfWrapperGetOutputTensorIndices(TfWrapperHandle* handle, int32_t* indices, int count);
// Size in bytes of an input or output tensor; 0 for any other index.
size_t TfWrapperGetTensorSize(TfWrapperHandle* handle, int32_t index);
// The buffer of an input (writable) or output (readable) tensor; null for
// an index that is not one.
float* TfWrapperGetInputTensorData(TfWrapperHandle* handle, int32_t index);
const float* TfWrapperGetOutputTensorData(TfWrapperHandle* handle, int32_t index);
// Runs the model on the input buffers; the output buffers then hold the
// result. 0 when it ran.
int TfWrapperRun(TfWrapperHandle* handle);
// Releases the handle and everything it holds. A null handle is ignored.
void TfWrapperDestroy(TfWrapperHandle* handle);

}  // extern "C"

namespace corvo::display {

// How many inference runtimes the process has created: the models loaded at
// one time share one, which goes with the last of them.
size_t InferenceRuntimesCreated();

// Sole owner of one inference handle: created on construction (Handle() is
// null when that failed) and destroyed with the owner.
class TfWrapper {
 public:
  TfWrapper() : handle_(TfWrapperCreate()) {}
  ~TfWrapper() { TfWrapperDestroy(handle_); }
  TfWrapper(const TfWrapper&) = delete;
  TfWrapper& operator=(const TfWrapper&) = delete;

  TfWrapperHandle* Handle() const { return handle_; }

 private:
  TfWrapperHandle* handle_;
};

}  // namespace corvo::display
