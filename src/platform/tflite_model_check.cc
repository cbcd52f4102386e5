/*
 * Decides whether a parsed TensorFlow Lite model may be given to the inference runtime, and says
 * in words what rules it out. CheckModel runs one Checker over the model; its stages go from
 * operator codes to tensors, subgraph inputs and outputs, and then operators, and the first
 * failure ends the run. Early stages fill lists of operator kinds and tensor facts; later ones
 * index into these and mark which tensors are inputs, written or read. For each operator the
 * output shape is worked out from its operands and options and must equal the shape the file
 * declares.
 */
#include "platform/tflite_model_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/tflite_model_generated.h"

namespace corvo::display {
namespace {

using Shape = std::vector<int64_t>;

// What the check knows of one tensor of the subgraph.
struct TensorFacts {
  Shape shape;
  int64_t elements = 0;
  tflite::TensorType type = tflite::TensorType_FLOAT32;
  // Points into the model's own bytes, so it is valid only as long as they are. A tensor with an
  // empty buffer keeps null here and counts as a variable.
  const flatbuffers::Vector<uint8_t>* data = nullptr;  // non-null for a constant
  // Set by CheckGraphEnd. A constant is refused as an input, and neither may be an operator's
  // output, so at most one of data, graph_input and produced holds for a tensor.
  bool graph_input = false;
  // Set once the operator that writes this tensor has passed in full, which makes the tensor
  // available to the operators after it.
  bool produced = false;
  // Set by Operand when an operator reads the tensor.
  bool consumed = false;
};

std::string ShapeText(const Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// Doubles as the list of supported kinds: CheckCodes refuses a kind that gives null here, so later
// code uses the name without a null test. A kind added here also needs its operand count and shape
// rule in CheckOperator, whose switch sends whatever it does not name to TransposeShape.
const char* KindName(tflite::BuiltinOperator kind) {
  switch (kind) {
    case tflite::BuiltinOperator_ADD:
      return "ADD";
    case tflite::BuiltinOperator_FULLY_CONNECTED:
      return "FULLY_CONNECTED";
    case tflite::BuiltinOperator_RESHAPE:
      return "RESHAPE";
    case tflite::BuiltinOperator_TRANSPOSE:
      return "TRANSPOSE";
    default:
      return nullptr;
  }
}

// Activations the runtime fuses into ADD and FULLY_CONNECTED.
bool KnownActivation(tflite::ActivationFunctionType f) {
  return f == tflite::ActivationFunctionType_NONE || f == tflite::ActivationFunctionType_RELU ||
         f == tflite::ActivationFunctionType_RELU6 || f == tflite::ActivationFunctionType_TANH;
}

// A shape list of a tensor or of reshape options: rank 1 to 4, every
// dimension at least 1, at most kMaxModelTensorElements elements.
std::optional<Shape> ReadShape(const flatbuffers::Vector<int32_t>* dims, int64_t* elements,
                               std::string* why) {
  // A missing list counts as rank 0 and is refused like an empty one, so a scalar tensor does not
  // pass.
  if (dims == nullptr || dims->size() < 1 || dims->size() > 4) {
    *why = "rank " + std::to_string(dims ? dims->size() : 0) + " (1 to 4 allowed)";
    return std::nullopt;
  }
  Shape shape;
  int64_t n = 1;
  for (int32_t d : *dims) {
    shape.push_back(d);
    // The product is tested before n takes it, so n stays within the limit. A dimension of -1, the
    // format's mark for an unknown size, fails the first test.
    if (d < 1 || n * d > kMaxModelTensorElements) {
      *why = "shape " + ShapeText(Shape(dims->begin(), dims->end())) +
             " (dimensions of at least 1, at most " + std::to_string(kMaxModelTensorElements) +
             " elements)";
      return std::nullopt;
    }
    n *= d;
  }
  *elements = n;
  return shape;
}

// One object serves one run: the stages append to kinds_ and tensors_ without clearing them, so a
// second Run would work on the leftovers of the first.
class Checker {
 public:
  explicit Checker(const tflite::Model& model) : model_(model) {}

  // An empty text when the model passes.
  std::string Run() {
    std::string why;
    // The order matters: CheckCodes sets graph_ and kinds_, CheckTensors fills tensors_, and
    // CheckGraphEnds marks the inputs that operators may read. A stage that returns false must
    // leave a text in why, because an empty text is what counts as a pass.
    if (!CheckCodes(&why) || !CheckTensors(&why) || !CheckGraphEnds(&why) ||
        !CheckOperators(&why)) {
      return why;
    }
    return std::string();
  }

 private:
  bool CheckCodes(std::string* why) {
    const auto* codes = model_.operator_codes();
    if (codes == nullptr || codes->size() == 0 || codes->size() > kMaxModelOperators) {
      *why = std::to_string(codes ? codes->size() : 0) + " operator codes";
      return false;
    }
    for (uint32_t i = 0; i < codes->size(); ++i) {
      const tflite::BuiltinOperator kind = codes->Get(i)->builtin_code();
      if (KindName(kind) == nullptr) {
        *why = "operator code " + std::to_string(i) + ": kind " +
               std::to_string(static_cast<int>(kind)) + " is not one of the supported kinds";
        return false;
      }
      // Kept in file order, so an operator's opcode index is also its index into kinds_.
      kinds_.push_back(kind);
    }
    const auto* graphs = model_.subgraphs();
    if (graphs == nullptr || graphs->size() != 1) {
      *why = std::to_string(graphs ? graphs->size() : 0) + " subgraphs";
      return false;
    }
    graph_ = graphs->Get(0);
    return true;
  }

  bool CheckTensors(std::string* why) {
    const auto* tensors = graph_->tensors();
    const auto* buffers = model_.buffers();
    if (tensors == nullptr || tensors->size() == 0 || tensors->size() > kMaxModelTensors) {
      *why = std::to_string(tensors ? tensors->size() : 0) + " tensors";
      return false;
    }
    // Without a buffer list the count is 0, so any buffer index is refused below before buffers is
    // dereferenced.
    const size_t buffer_count = buffers ? buffers->size() : 0;
    int64_t total = 0;
    for (uint32_t i = 0; i < tensors->size(); ++i) {
      const tflite::Tensor& t = *tensors->Get(i);
      const std::string name = "tensor " + std::to_string(i) + ": ";
      TensorFacts facts;
      std::string shape_why;
      std::optional<Shape> shape = ReadShape(t.shape(), &facts.elements, &shape_why);
      if (!shape) {
        *why = name + shape_why;
        return false;
      }
      facts.shape = std::move(*shape);
      total += facts.elements;
      // The sum covers constants and variables alike, so tensors that each keep their own limit
      // can still fail together.
      if (total > kMaxModelElements) {
        *why = name + "the tensors hold more than " + std::to_string(kMaxModelElements) +
               " elements together";
        return false;
      }
      facts.type = t.type();
      if (facts.type != tflite::TensorType_FLOAT32 && facts.type != tflite::TensorType_INT32) {
        *why = name + "type " + std::to_string(static_cast<int>(facts.type)) +
               " (32-bit float or integer allowed)";
        return false;
      }
      if (t.buffer() >= buffer_count) {
        *why =
            name + "buffer " + std::to_string(t.buffer()) + " of " + std::to_string(buffer_count);
        return false;
      }
      const auto* data = buffers->Get(t.buffer())->data();
      if (data != nullptr && data->size() > 0) {
        // Both allowed types take 4 bytes per element: a constant of shape [16, 8] needs 128 * 4 =
        // 512 bytes. TransposeShape relies on this exact match when it reads a permutation without
        // testing its length.
        const uint64_t bytes = static_cast<uint64_t>(facts.elements) * 4;
        if (data->size() != bytes) {
          *why = name + "buffer " + std::to_string(t.buffer()) + " holds " +
                 std::to_string(data->size()) + " bytes, the shape " + ShapeText(facts.shape) +
                 " needs " + std::to_string(bytes);
          return false;
        }
        facts.data = data;
      }
      if (const tflite::QuantizationParameters* q = t.quantization()) {
        // A missing list has size 0, so absent parameters pass, as does a single value for the
        // whole tensor.
        auto size = [](const auto* v) { return v ? v->size() : 0u; };
        if (size(q->scale()) > 1 || size(q->zero_point()) > 1 || size(q->min()) > 1 ||
            size(q->max()) > 1) {
          *why = name + "quantisation parameters per axis";
          return false;
        }
      }
      tensors_.push_back(std::move(facts));
    }
    return true;
  }

  // The subgraph's inputs (outputs: `inputs` false).
  bool CheckGraphEnd(const flatbuffers::Vector<int32_t>* list, bool inputs,
                     std::set<std::string>& names, std::string* why) {
    const std::string what = inputs ? "subgraph input " : "subgraph output ";
    if (list == nullptr || list->size() == 0 || list->size() > kMaxModelGraphEnds) {
      *why = std::to_string(list ? list->size() : 0) + (inputs ? " inputs" : " outputs");
      return false;
    }
    for (uint32_t i = 0; i < list->size(); ++i) {
      const int32_t index = list->Get(i);
      const std::string name = what + std::to_string(i) + ": ";
      if (index < 0 || static_cast<size_t>(index) >= tensors_.size()) {
        *why = name + "tensor " + std::to_string(index) + " of " + std::to_string(tensors_.size());
        return false;
      }
      TensorFacts& t = tensors_[index];
      const tflite::Tensor& file = *graph_->tensors()->Get(index);
      // An input is filled before a run and an output is written by it, so neither may be a
      // constant.
      if (t.type != tflite::TensorType_FLOAT32 || t.data != nullptr) {
        *why = name + "tensor " + std::to_string(index) + " is not a 32-bit float variable";
        return false;
      }
      // The insert fails for a name already in the set, which refuses two tensors sharing a name
      // and also one tensor listed twice.
      if (file.name() == nullptr || file.name()->size() == 0 ||
          !names.insert(file.name()->str()).second) {
        *why = name + "tensor " + std::to_string(index) + " has no name of its own";
        return false;
      }
      if (inputs) {
        t.graph_input = true;
      } else if (t.graph_input) {
        *why = name + "tensor " + std::to_string(index) + " is also an input";
        return false;
      }
    }
    return true;
  }

  bool CheckGraphEnds(std::string* why) {
    // One set serves both lists, so an input and an output may not share a name either.
    std::set<std::string> names;
    return CheckGraphEnd(graph_->inputs(), true, names, why) &&
           CheckGraphEnd(graph_->outputs(), false, names, why);
  }

  // Operand `k` of the operator: a tensor that is available at this point.
  const TensorFacts* Operand(const flatbuffers::Vector<int32_t>& inputs, uint32_t k,
                             std::string* why) {
    // The index -1, which marks an omitted operand, is refused here; CheckOperator handles an
    // omitted bias before it gets this far.
    const int32_t index = inputs.Get(k);
    if (index < 0 || static_cast<size_t>(index) >= tensors_.size()) {
      *why = "input " + std::to_string(k) + " is tensor " + std::to_string(index) + " of " +
             std::to_string(tensors_.size());
      return nullptr;
    }
    TensorFacts& t = tensors_[index];
    // Operators are checked in file order, so one that reads a tensor written only by a later
    // operator fails here. This also rules out cycles.
    if (!t.graph_input && t.data == nullptr && !t.produced) {
      *why = "input " + std::to_string(k) + " (tensor " + std::to_string(index) +
             ") is neither a subgraph input, a constant nor an earlier operator's output";
      return nullptr;
    }
    t.consumed = true;
    // The pointer stays valid while operators are checked, because tensors_ no longer grows after
    // CheckTensors.
    return &t;
  }

  bool CheckOperators(std::string* why) {
    const auto* ops = graph_->operators();
    if (ops == nullptr || ops->size() == 0 || ops->size() > kMaxModelOperators) {
      *why = std::to_string(ops ? ops->size() : 0) + " operators";
      return false;
    }
    int64_t work = 0;
    for (uint32_t i = 0; i < ops->size(); ++i) {
      std::string op_why;
      int64_t op_work = 0;
      if (!CheckOperator(*ops->Get(i), &op_work, &op_why)) {
        *why = "operator " + std::to_string(i) + ": " + op_why;
        return false;
      }
      work += op_work;
      if (work > kMaxModelWork) {
        *why = "operator " + std::to_string(i) + ": a run takes more than " +
               std::to_string(kMaxModelWork) + " multiply-adds";
        return false;
      }
    }
    // This has to wait until all operators have been seen. CheckGraphEnds has already established
    // that both lists exist and that their indices are in range.
    for (int32_t index : *graph_->outputs()) {
      if (!tensors_[index].produced) {
        *why = "subgraph output tensor " + std::to_string(index) + " is produced by no operator";
        return false;
      }
    }
    // The runtime drops an input no operator reads and then refuses every
    // run that provides it.
    for (int32_t index : *graph_->inputs()) {
      if (!tensors_[index].consumed) {
        *why = "subgraph input tensor " + std::to_string(index) + " is read by no operator";
        return false;
      }
    }
    return true;
  }

  bool CheckOperator(const tflite::Operator& op, int64_t* work, std::string* why) {
    if (op.opcode_index() >= kinds_.size()) {
      *why = "opcode index " + std::to_string(op.opcode_index()) + " of " +
             std::to_string(kinds_.size()) + " operator codes";
      return false;
    }
    const tflite::BuiltinOperator kind = kinds_[op.opcode_index()];
    const std::string kind_name = KindName(kind);
    const auto* inputs = op.inputs();
    const auto* outputs = op.outputs();
    const size_t in_count = inputs ? inputs->size() : 0;
    const bool fc = kind == tflite::BuiltinOperator_FULLY_CONNECTED;
    // RESHAPE takes its new shape from its options, so it has exactly one operand and a second one
    // holding the shape is refused. FULLY_CONNECTED may add a third, the bias.
    const size_t want = kind == tflite::BuiltinOperator_RESHAPE ? 1 : 2;
    // A missing input list counts as 0 operands and fails here, so inputs can be dereferenced
    // below.
    if (!(in_count == want || (fc && in_count == 3)) || outputs == nullptr ||
        outputs->size() != 1) {
      *why = kind_name + " with " + std::to_string(in_count) + " inputs and " +
             std::to_string(outputs ? outputs->size() : 0) + " outputs";
      return false;
    }
    std::vector<const TensorFacts*> in;
    for (uint32_t k = 0; k < in_count; ++k) {
      // Only this third position can hold null, so the first two operands are used without a test.
      if (fc && k == 2 && inputs->Get(k) == -1) {
        in.push_back(nullptr);  // no bias
        continue;
      }
      const TensorFacts* t = Operand(*inputs, k, why);
      if (t == nullptr) return false;
      in.push_back(t);
    }
    const int32_t out_index = outputs->Get(0);
    if (out_index < 0 || static_cast<size_t>(out_index) >= tensors_.size()) {
      *why = "output is tensor " + std::to_string(out_index) + " of " +
             std::to_string(tensors_.size());
      return false;
    }
    TensorFacts& out = tensors_[out_index];
    // Each tensor has at most one writer. An operator cannot write its own operand either, since
    // an operand has passed Operand and so is one of these three.
    if (out.graph_input || out.data != nullptr || out.produced) {
      *why = "output tensor " + std::to_string(out_index) +
             " is a subgraph input, a constant or an earlier operator's output";
      return false;
    }
    // The type of the second operand is left to the shape methods, because the permutation of a
    // TRANSPOSE is an integer tensor.
    if (out.type != tflite::TensorType_FLOAT32 || in[0]->type != tflite::TensorType_FLOAT32) {
      *why = kind_name + " of tensors that are not 32-bit float";
      return false;
    }
    std::optional<Shape> result;
    switch (kind) {
      case tflite::BuiltinOperator_ADD:
        result = AddShape(op, in, work, why);
        break;
      case tflite::BuiltinOperator_FULLY_CONNECTED:
        result = FullyConnectedShape(op, in, work, why);
        break;
      case tflite::BuiltinOperator_RESHAPE:
        result = ReshapeShape(op, *in[0], why);
        break;
      // Only TRANSPOSE is left, as kinds_ holds no kind that KindName does not know.
      default:
        result = TransposeShape(op, in, why);
        break;
    }
    if (!result) return false;
    // Later operators compute with the declared shape, so a wrong one must not get through.
    if (*result != out.shape) {
      *why = kind_name + " gives " + ShapeText(*result) + ", its output tensor " +
             std::to_string(out_index) + " is declared " + ShapeText(out.shape);
      return false;
    }
    // RESHAPE and TRANSPOSE report no work of their own and are charged one unit per output
    // element. The other two report at least 1, as all dimensions are at least 1.
    if (*work == 0) *work = out.elements;
    out.produced = true;
    return true;
  }

  std::optional<Shape> AddShape(const tflite::Operator& op,
                                const std::vector<const TensorFacts*>& in, int64_t* work,
                                std::string* why) {
    // The accessor gives null when the operator carries the options of another kind, so the test
    // below covers both missing and mismatched options.
    const tflite::AddOptions* options = op.builtin_options_as_AddOptions();
    if (options == nullptr || !KnownActivation(options->fused_activation_function())) {
      *why = "ADD without its options or with an unknown activation";
      return std::nullopt;
    }
    const Shape& a = in[0]->shape;
    const Shape& b = in[1]->shape;
    bool fits = in[1]->type == tflite::TensorType_FLOAT32 && a.size() == b.size();
    Shape out;
    int64_t elements = 1;
    for (size_t d = 0; fits && d < a.size(); ++d) {
      // Dimensions broadcast when one side is 1: [4, 1] and [1, 8] give [4, 8], which is 32
      // elements of work. Since the two are equal or one is 1, the larger is the result.
      fits = a[d] == b[d] || a[d] == 1 || b[d] == 1;
      out.push_back(std::max(a[d], b[d]));
      elements *= out.back();
    }
    if (!fits) {
      *why = "ADD of " + ShapeText(a) + " and " + ShapeText(b) +
             " (equal ranks, each dimension equal or 1 on one side)";
      return std::nullopt;
    }
    *work = elements;
    return out;
  }

  std::optional<Shape> FullyConnectedShape(const tflite::Operator& op,
                                           const std::vector<const TensorFacts*>& in, int64_t* work,
                                           std::string* why) {
    const tflite::FullyConnectedOptions* options = op.builtin_options_as_FullyConnectedOptions();
    if (options == nullptr || !KnownActivation(options->fused_activation_function()) ||
        options->weights_format() != 0) {
      *why = "FULLY_CONNECTED without its options, with an unknown activation or weight format";
      return std::nullopt;
    }
    const TensorFacts& input = *in[0];
    const TensorFacts& weights = *in[1];
    const TensorFacts* bias = in.size() > 2 ? in[2] : nullptr;
    // The weights must be constant and share the input's second dimension. Only rank 2 passes, so
    // a model has to flatten its input to [batch, n] first.
    const bool weights_fit =
        weights.data != nullptr && weights.type == tflite::TensorType_FLOAT32 &&
        weights.shape.size() == 2 && input.shape.size() == 2 && weights.shape[1] == input.shape[1];
    // The braces build a shape with the single dimension units; parentheses would build a list of
    // that many zeros.
    const bool bias_fits =
        bias == nullptr || (bias->data != nullptr && bias->type == tflite::TensorType_FLOAT32 &&
                            bias->shape == Shape{weights.shape[0]});
    if (!weights_fit || !bias_fits) {
      *why = "FULLY_CONNECTED of " + ShapeText(input.shape) + " with weights " +
             ShapeText(weights.shape) + (bias ? " and bias " + ShapeText(bias->shape) : "") +
             " (input [batch, n], constant weights [units, n], constant bias [units])";
      return std::nullopt;
    }
    *work = input.shape[0] * weights.elements;
    // An input of [2, 8] with weights of [16, 8] gives [2, 16], and its work is 2 * 128 = 256, as
    // each of the 2 rows meets all 128 weights.
    return Shape{input.shape[0], weights.shape[0]};
  }

  std::optional<Shape> ReshapeShape(const tflite::Operator& op, const TensorFacts& input,
                                    std::string* why) {
    const tflite::ReshapeOptions* options = op.builtin_options_as_ReshapeOptions();
    if (options == nullptr) {
      *why = "RESHAPE without its options";
      return std::nullopt;
    }
    int64_t elements = 0;
    std::string shape_why;
    std::optional<Shape> shape = ReadShape(options->new_shape(), &elements, &shape_why);
    // The element count may not change: [2, 12] can become [4, 6], both 24, but not [4, 5]. A -1
    // in the new shape is not resolved but refused by ReadShape.
    if (!shape || elements != input.elements) {
      *why = "RESHAPE of " + ShapeText(input.shape) + " to " +
             (shape ? ShapeText(*shape) : "a new shape of " + shape_why);
      return std::nullopt;
    }
    return shape;
  }

  std::optional<Shape> TransposeShape(const tflite::Operator& op,
                                      const std::vector<const TensorFacts*>& in, std::string* why) {
    // The order of dimensions comes from the second operand, so the options may be absent.
    const auto type = op.builtin_options_type();
    if (type != tflite::BuiltinOptions_NONE && type != tflite::BuiltinOptions_TransposeOptions) {
      *why = "TRANSPOSE with the options of another kind";
      return std::nullopt;
    }
    const Shape& input = in[0]->shape;
    const TensorFacts& perm = *in[1];
    const size_t rank = input.size();
    // The permutation must be constant, as the output shape depends on its values. When this
    // fails, the loop below does not run and the null data is not touched.
    bool fits = perm.data != nullptr && perm.type == tflite::TensorType_INT32 &&
                perm.shape == Shape{static_cast<int64_t>(rank)};
    Shape out;
    std::vector<bool> seen(rank, false);
    for (size_t d = 0; fits && d < rank; ++d) {
      int32_t p = 0;
      // The bytes are copied because a byte vector need not be aligned for a 32-bit read.
      std::memcpy(&p, perm.data->data() + 4 * d, sizeof(p));
      // The range test comes before seen[p] is read. With rank distinct values all below rank,
      // each dimension is used exactly once.
      fits = p >= 0 && static_cast<size_t>(p) < rank && !seen[p];
      if (fits) {
        seen[p] = true;
        // Output dimension d is input dimension p: [2, 3, 4] permuted by 2, 0, 1 gives [4, 2, 3].
        out.push_back(input[p]);
      }
    }
    if (!fits) {
      *why = "TRANSPOSE of " + ShapeText(input) + " by a permutation tensor " +
             ShapeText(perm.shape) + " (a constant 32-bit integer permutation of " +
             std::to_string(rank) + " dimensions)";
      return std::nullopt;
    }
    return out;
  }

  // Held by reference, so the model and the bytes behind it must outlive the checker.
  const tflite::Model& model_;
  const tflite::SubGraph* graph_ = nullptr;
  std::vector<tflite::BuiltinOperator> kinds_;
  std::vector<TensorFacts> tensors_;
};

}  // namespace

// The model must already have passed the flatbuffer verifier, as Load ensures, because the
// accessors used here follow the file's offsets without checking them. Returns 0 for a model that
// passes and leaves problem untouched then; otherwise -EINVAL, with the reason in problem unless
// that is null.
int CheckModel(const tflite::Model& model, std::string* problem) {
  std::string why = Checker(model).Run();
  if (why.empty()) return 0;
  if (problem != nullptr) *problem = std::move(why);
  return -EINVAL;
}

}  // namespace corvo::display
