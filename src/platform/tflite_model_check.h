// The inference layer's own check of a model file, made before the runtime
// sees the file. The runtime's TensorFlow Lite parser indexes operator codes,
// tensors and buffers and sizes tensors from the file without checking
// them, so a file that is well-formed as a flatbuffer can still take the
// process down. A model passes only when everything the runtime indexes or
// sizes is in range and consistent:
//
// - one subgraph; every operator's opcode index names one of the file's
//   operator codes, and every code is one of the kinds the cross-calibration
//   models are made of (ADD, FULLY_CONNECTED, RESHAPE, TRANSPOSE) with the
//   options table of that kind;
// - every tensor index of every operator, of the subgraph's inputs and of
//   its outputs names one of the subgraph's tensors (-1 only for the
//   optional bias of a fully-connected operator); every tensor's buffer
//   index names one of the file's buffers;
// - every tensor is 32-bit float (or 32-bit integer where an operator reads
//   integers: a transpose's permutation) with a rank of 1 to 4, no
//   dimension below 1 and at most kMaxModelTensorElements elements, all
//   tensors together at most kMaxModelElements; a buffer that holds data
//   holds exactly the bytes of its tensor's shape and type; quantisation
//   parameters, where present, are per-tensor (at most one scale and zero
//   point);
// - operators come in execution order: every operand is a subgraph input, a
//   constant (a tensor whose buffer holds data) or the output of an earlier
//   operator, every output has one producer and is no input or constant,
//   every subgraph input is read and every subgraph output is produced;
// - each operator's operands have the shapes its kind needs (ADD: equal
//   ranks, each dimension equal or 1 on one side; FULLY_CONNECTED: input
//   [batch, n], constant weights [units, n], bias [units]; RESHAPE: a new
//   shape of the input's element count; TRANSPOSE: a constant permutation of
//   the input's rank), and its output tensor is declared with the shape
//   that follows;
// - the subgraph's inputs and outputs are distinct, named with distinct
//   names, 32-bit float and not constant; the multiply-adds of one run stay
//   within kMaxModelWork.
//
// The bounds are wide margins over the largest of the cross-calibration
// models (the CGC model: 13 tensors, 6 operators, an input of 58,956
// elements, about 120,000 multiply-adds a run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tflite {
struct Model;
}

namespace corvo::display {

inline constexpr int64_t kMaxModelTensorElements = int64_t{1} << 22;
inline constexpr int64_t kMaxModelElements = int64_t{1} << 24;
inline constexpr int64_t kMaxModelWork = int64_t{1} << 24;
inline constexpr size_t kMaxModelTensors = 256;
inline constexpr size_t kMaxModelOperators = 64;
inline constexpr size_t kMaxModelGraphEnds = 8;  // inputs, and outputs

// Checks `model`, a buffer that has passed the flatbuffer verifier of the
// schema subset (platform/tflite_model.fbs). 0 when the model passes;
// -EINVAL otherwise, with `problem` (when not null) saying what failed
// ("operator 0: opcode index 4 of 4 operator codes").
int CheckModel(const tflite::Model& model, std::string* problem);

}  // namespace corvo::display
