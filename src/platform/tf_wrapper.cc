// The inference C interface over the Arm NN runtime and its TensorFlow Lite
// parser, on the CPU reference backend.
//
// The parser binds a model's inputs and outputs by tensor name, so the
// handle reads the model file itself (verified against the flatbuffer
// schema) to learn the subgraph's input and output tensor indices and their
// names. The parser trusts the file's indices and sizes, so a model reaches
// it only after CheckModel (platform/tflite_model_check.h) has passed it;
// nothing is allocated from a declared shape before that. Arm NN reports its failures as
// exceptions, and some (an optimisation without any usable backend) as a null result: both end here
// as a status.
#include "platform/tf_wrapper.h"

#include <android-base/logging.h>
#include <flatbuffers/flatbuffers.h>

#include <armnn/ArmNN.hpp>
#include <armnnTfLiteParser/ITfLiteParser.hpp>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/bounded_read.h"
#include "platform/tflite_model_check.h"
#include "platform/tflite_model_generated.h"

namespace {

// Largest model file read. The cross-calibration models are a few hundred
// KiB; Arm NN holds about three copies of a model while it loads one.
constexpr size_t kMaxModelFileSize = size_t{64} << 20;

struct Tensor {
  int32_t index = -1;  // in the model file's tensor list
  armnn::LayerBindingId binding = 0;
  armnn::TensorInfo info;
  std::vector<float> data;
};

std::atomic<size_t> runtimes_created{0};

// One runtime serves every loaded model: created with the first, released
// with the last.
std::shared_ptr<armnn::IRuntime> SharedRuntime() {
  static std::mutex mutex;
  static std::weak_ptr<armnn::IRuntime> shared;
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<armnn::IRuntime> runtime = shared.lock();
  if (!runtime) {
    armnn::IRuntime::CreationOptions options;
    runtime.reset(armnn::IRuntime::CreateRaw(options), &armnn::IRuntime::Destroy);
    shared = runtime;
    runtimes_created.fetch_add(1, std::memory_order_relaxed);
  }
  return runtime;
}

struct Model {
  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  // The network leaves the shared runtime with its model.
  ~Model() {
    if (!loaded) return;
    try {
      runtime->UnloadNetwork(network);
    } catch (...) {
      LOG(ERROR) << "inference: releasing the model failed";
    }
  }

  std::shared_ptr<armnn::IRuntime> runtime;
  armnn::NetworkId network = 0;
  bool loaded = false;
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
};

Tensor* Find(std::vector<Tensor>& list, int32_t index) {
  for (Tensor& t : list) {
    if (t.index == index) return &t;
  }
  return nullptr;
}

// The subgraph's input or output tensors with their names; false when a
// list names a tensor the model does not have or one without a name.
bool ReadTensorList(const tflite::SubGraph& graph, const flatbuffers::Vector<int32_t>* list,
                    std::vector<std::pair<int32_t, std::string>>& out) {
  if (list == nullptr || graph.tensors() == nullptr) return false;
  for (int32_t index : *list) {
    if (index < 0 || static_cast<uint32_t>(index) >= graph.tensors()->size()) return false;
    const tflite::Tensor* t = graph.tensors()->Get(index);
    if (t == nullptr || t->name() == nullptr) return false;
    out.emplace_back(index, t->name()->str());
  }
  return true;
}

int Load(const char* path, std::unique_ptr<Model>& out) {
  std::string bytes;
  const int read = lumetra::platform::ReadRegularFile(path, kMaxModelFileSize, &bytes);
  if (read != 0) {
    LOG(ERROR) << "inference: cannot read model " << path << ": "
               << lumetra::platform::ReadFailureText(read, kMaxModelFileSize);
    return -ENOENT;
  }
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!tflite::VerifyModelBuffer(verifier)) {
    LOG(ERROR) << "inference: " << path << " is not a model file";
    return -EINVAL;
  }
  const tflite::Model* file = tflite::GetModel(bytes.data());
  std::string problem;
  if (corvo::display::CheckModel(*file, &problem) != 0) {
    LOG(ERROR) << "inference: " << path << " is refused: " << problem;
    return -EINVAL;
  }
  if (file->subgraphs() == nullptr || file->subgraphs()->size() != 1) {
    LOG(ERROR) << "inference: " << path << " does not hold exactly one subgraph";
    return -EINVAL;
  }
  const tflite::SubGraph& graph = *file->subgraphs()->Get(0);
  std::vector<std::pair<int32_t, std::string>> in_names, out_names;
  if (!ReadTensorList(graph, graph.inputs(), in_names) ||
      !ReadTensorList(graph, graph.outputs(), out_names)) {
    LOG(ERROR) << "inference: " << path << " has invalid input or output tensors";
    return -EINVAL;
  }

  auto parser = armnnTfLiteParser::ITfLiteParser::Create();
  std::vector<uint8_t> content(bytes.begin(), bytes.end());
  armnn::INetworkPtr network = parser->CreateNetworkFromBinary(content);
  if (!network) return -EINVAL;

  auto model = std::make_unique<Model>();
  auto bind = [&](const std::vector<std::pair<int32_t, std::string>>& names, bool input,
                  std::vector<Tensor>& list) {
    for (const auto& [index, name] : names) {
      armnn::BindingPointInfo info = input ? parser->GetNetworkInputBindingInfo(0, name)
                                           : parser->GetNetworkOutputBindingInfo(0, name);
      if (info.second.GetDataType() != armnn::DataType::Float32) return false;
      Tensor t;
      t.index = index;
      t.binding = info.first;
      t.info = info.second;
      t.data.assign(info.second.GetNumElements(), 0.0f);
      list.push_back(std::move(t));
    }
    return true;
  };
  if (!bind(in_names, true, model->inputs) || !bind(out_names, false, model->outputs)) {
    LOG(ERROR) << "inference: " << path << " has a tensor that is not 32-bit float";
    return -EINVAL;
  }

  model->runtime = SharedRuntime();
  std::vector<armnn::BackendId> backends{armnn::Compute::CpuRef};
  armnn::IOptimizedNetworkPtr optimized =
      armnn::Optimize(*network, backends, model->runtime->GetDeviceSpec());
  if (!optimized) {
    LOG(ERROR) << "inference: no backend runs " << path;
    return -EINVAL;
  }
  std::string error;
  if (model->runtime->LoadNetwork(model->network, std::move(optimized), error,
                                  armnn::INetworkProperties()) != armnn::Status::Success) {
    LOG(ERROR) << "inference: loading " << path << " failed: " << error;
    return -EINVAL;
  }
  model->loaded = true;
  out = std::move(model);
  return 0;
}

}  // namespace

struct TfWrapperHandle {
  std::unique_ptr<Model> model;
};

extern "C" {

TfWrapperHandle* TfWrapperCreate() { return new (std::nothrow) TfWrapperHandle(); }

int TfWrapperInit(TfWrapperHandle* handle, const char* model_path) {
  if (handle == nullptr || model_path == nullptr) return -EINVAL;
  handle->model.reset();
  try {
    return Load(model_path, handle->model);
  } catch (const std::exception& e) {
    LOG(ERROR) << "inference: loading " << model_path << " failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << "inference: loading " << model_path << " failed";
  }
  handle->model.reset();
  return -EINVAL;
}

int TfWrapperGetInputTensorCount(TfWrapperHandle* handle) {
  return handle && handle->model ? static_cast<int>(handle->model->inputs.size()) : 0;
}

int TfWrapperGetOutputTensorCount(TfWrapperHandle* handle) {
  return handle && handle->model ? static_cast<int>(handle->model->outputs.size()) : 0;
}

static int Indices(const std::vector<Tensor>& list, int32_t* indices, int count) {
  if (indices == nullptr || count < 0) return -EINVAL;
  for (size_t i = 0; i < list.size() && i < static_cast<size_t>(count); ++i) {
    indices[i] = list[i].index;
  }
  return 0;
}

int TfWrapperGetInputTensorIndices(TfWrapperHandle* handle, int32_t* indices, int count) {
  if (handle == nullptr || !handle->model) return -EINVAL;
  return Indices(handle->model->inputs, indices, count);
}

int TfWrapperGetOutputTensorIndices(TfWrapperHandle* handle, int32_t* indices, int count) {
  if (handle == nullptr || !handle->model) return -EINVAL;
  return Indices(handle->model->outputs, indices, count);
}

size_t TfWrapperGetTensorSize(TfWrapperHandle* handle, int32_t index) {
  if (handle == nullptr || !handle->model) return 0;
  Tensor* t = Find(handle->model->inputs, index);
  if (t == nullptr) t = Find(handle->model->outputs, index);
  return t ? t->data.size() * sizeof(float) : 0;
}

float* TfWrapperGetInputTensorData(TfWrapperHandle* handle, int32_t index) {
  if (handle == nullptr || !handle->model) return nullptr;
  Tensor* t = Find(handle->model->inputs, index);
  return t ? t->data.data() : nullptr;
}

const float* TfWrapperGetOutputTensorData(TfWrapperHandle* handle, int32_t index) {
  if (handle == nullptr || !handle->model) return nullptr;
  Tensor* t = Find(handle->model->outputs, index);
  return t ? t->data.data() : nullptr;
}

int TfWrapperRun(TfWrapperHandle* handle) {
  if (handle == nullptr || !handle->model) return -EINVAL;
  Model& m = *handle->model;
  try {
    armnn::InputTensors inputs;
    for (Tensor& t : m.inputs) {
      inputs.emplace_back(t.binding, armnn::ConstTensor(t.info, t.data.data()));
    }
    armnn::OutputTensors outputs;
    for (Tensor& t : m.outputs) {
      outputs.emplace_back(t.binding, armnn::Tensor(t.info, t.data.data()));
    }
    if (m.runtime->EnqueueWorkload(m.network, inputs, outputs) == armnn::Status::Success) {
      return 0;
    }
    LOG(ERROR) << "inference: run failed";
  } catch (const std::exception& e) {
    LOG(ERROR) << "inference: run failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << "inference: run failed";
  }
  return -EIO;
}

void TfWrapperDestroy(TfWrapperHandle* handle) {
  if (handle == nullptr) return;
  try {
    delete handle;
  } catch (...) {
    LOG(ERROR) << "inference: releasing the model failed";
  }
}

}  // extern "C"

namespace corvo::display {

size_t InferenceRuntimesCreated() { return runtimes_created.load(std::memory_order_relaxed); }

}  // namespace corvo::display
