/*
 * Opens models as ONNX Runtime sessions and moves tensors between plain buffers and the runtime.
 * Both ways of opening go through one template, which first obtains the shared environment; that
 * also sets the C++ wrapper's API pointer, which the wrapper calls in the other methods rely on.
 * An open session runs in three ways: with outputs copied out to vectors, with held values passed
 * as raw pointers, or over buffers bound beforehand. Runtime exceptions and statuses become error
 * texts in the public methods, while the local helpers let them pass up.
 */
#include "engine/inference/ort/session.h"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include "core/runtime/cores.h"
#include "engine/inference/ort/ort_loader.h"

namespace kavrel::inference {

namespace {

// `all` leaves the switch for the last return, so the function still yields a level for a value
// outside the enumerators.
GraphOptimizationLevel level_of(GraphOptimization optimization) {
  switch (optimization) {
    case GraphOptimization::disabled: return ORT_DISABLE_ALL;
    case GraphOptimization::basic: return ORT_ENABLE_BASIC;
    case GraphOptimization::extended: return ORT_ENABLE_EXTENDED;
    case GraphOptimization::all: break;
  }
  return ORT_ENABLE_ALL;
}

ElementType element_of(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ElementType::float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return ElementType::float16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return ElementType::int64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return ElementType::boolean;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return ElementType::int32;
    default: return ElementType::other;
  }
}

// Wraps the caller's memory without copying it: the result owns only the runtime's handle, so
// `t.data` has to outlive it. The count is in elements, not bytes, and the element type chosen
// here decides how the runtime reads the buffer. Throws Ort::Exception when the runtime refuses
// the tensor, so callers hold it inside their try blocks.
Ort::Value value_of(const Ort::MemoryInfo& memory, const TensorRef& t) {
  switch (t.type) {
    case ElementType::float16:
      return Ort::Value::CreateTensor<Ort::Float16_t>(memory, static_cast<Ort::Float16_t*>(t.data), t.count,
                                                      t.shape.data(), t.shape.size());
    case ElementType::int64:
      return Ort::Value::CreateTensor<std::int64_t>(memory, static_cast<std::int64_t*>(t.data), t.count,
                                                    t.shape.data(), t.shape.size());
    case ElementType::boolean:
      return Ort::Value::CreateTensor<bool>(memory, static_cast<bool*>(t.data), t.count, t.shape.data(),
                                            t.shape.size());
    case ElementType::int32:
      return Ort::Value::CreateTensor<std::int32_t>(memory, static_cast<std::int32_t*>(t.data), t.count,
                                                    t.shape.data(), t.shape.size());
    case ElementType::float32:
    case ElementType::other: break;
  }
  return Ort::Value::CreateTensor<float>(memory, static_cast<float*>(t.data), t.count, t.shape.data(),
                                         t.shape.size());
}

// Copies because the runtime's buffer goes away with `value`. At most one of the three vectors is
// filled, chosen by the element type; a bool output, for example, leaves them all empty and still
// reports its shape.
Tensor copy_out(const Ort::Value& value, HalfOutputs half) {
  Tensor out;
  if (!value.IsTensor()) return out;
  const auto info = value.GetTensorTypeAndShapeInfo();
  out.type = element_of(info.GetElementType());
  out.shape = info.GetShape();
  const std::size_t count = info.GetElementCount();
  if (out.type == ElementType::float32) {
    const float* data = value.GetTensorData<float>();
    out.values.assign(data, data + count);
  } else if (out.type == ElementType::int64) {
    const std::int64_t* data = value.GetTensorData<std::int64_t>();
    out.integers.assign(data, data + count);
  } else if (out.type == ElementType::int32) {
    const std::int32_t* data = value.GetTensorData<std::int32_t>();
    // Widens each element to 64 bits, so callers read int32 and int64 outputs from the same
    // vector.
    out.integers.assign(data, data + count);
  } else if (out.type == ElementType::float16) {
    const Ort::Float16_t* data = value.GetTensorData<Ort::Float16_t>();
    if (half == HalfOutputs::as_bits) {
      // Takes the 16-bit patterns as they are, with no conversion, and returns before the float
      // path so that `values` stays empty.
      const auto* bits = reinterpret_cast<const std::uint16_t*>(data);
      out.half.assign(bits, bits + count);
      return out;
    }
    out.values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.values.push_back(data[i].ToFloat());
  }
  return out;
}

}  // namespace

// A core count of 0 is taken as unknown and leaves `most` as the limit. The cap at 1024 keeps the
// cast to int in range. With `most` 4, two cores give 2 and eight cores give 4; a `most` of 0
// gives 1.
int operator_threads(int most) {
  const unsigned cores = ::kavrel::runtime::available_cores();
  const int allowed = cores > 0 ? static_cast<int>(std::min<unsigned>(cores, 1024)) : most;
  return std::max(1, std::min(most, allowed));
}

// Half floats cross this boundary as uint16_t patterns in both directions by pointer casts, which
// needs the two types to be equally large.
static_assert(sizeof(Ort::Float16_t) == sizeof(std::uint16_t));

TensorRef TensorRef::of(std::span<float> values, std::span<const std::int64_t> shape) {
  return {ElementType::float32, values.data(), values.size(), shape};
}
TensorRef TensorRef::of(std::span<std::int64_t> values, std::span<const std::int64_t> shape) {
  return {ElementType::int64, values.data(), values.size(), shape};
}
TensorRef TensorRef::of(std::span<std::int32_t> values, std::span<const std::int64_t> shape) {
  return {ElementType::int32, values.data(), values.size(), shape};
}
TensorRef TensorRef::of_float16(std::span<std::uint16_t> bits, std::span<const std::int64_t> shape) {
  return {ElementType::float16, bits.data(), bits.size(), shape};
}
// of_bool() takes one byte per element and value_of() reads those bytes as bool, so the element
// count is right only while bool is one byte.
static_assert(sizeof(bool) == sizeof(std::uint8_t));
TensorRef TensorRef::of_bool(std::span<std::uint8_t> bytes, std::span<const std::int64_t> shape) {
  return {ElementType::boolean, bytes.data(), bytes.size(), shape};
}

// The run over held values casts its spans of Value straight to pointer arrays. Another data
// member or a virtual method in Value would break that layout, and this stops the build when it
// happens.
static_assert(sizeof(Value) == sizeof(OrtValue*) && std::is_standard_layout_v<Value>,
              "a span of values is handed to the runtime as its array of value pointers");

Value::~Value() { reset(); }

// The self check matters: without it, reset() would release the value that is about to be kept.
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    reset();
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

// The pointer is cleared as it is handed over, so a second reset() does nothing. An empty value
// never reaches the API, and so can be destroyed even when no runtime was loaded.
void Value::reset() noexcept {
  if (value_) Ort::GetApi().ReleaseValue(std::exchange(value_, nullptr));
}

std::expected<Value::View, std::string> Value::view() const {
  View out;
  if (!value_) return out;
  try {
    // ConstValue does not own the handle, so leaving this scope releases nothing. The data pointer
    // returned stays good only as long as this Value holds the tensor.
    const Ort::ConstValue value{value_};
    if (!value.IsTensor()) return out;
    const auto info = value.GetTensorTypeAndShapeInfo();
    out.type = element_of(info.GetElementType());
    out.shape = info.GetShape();
    out.count = info.GetElementCount();
    out.data = value.GetTensorRawData();
  } catch (const Ort::Exception& e) {
    return std::unexpected(e.what());
  }
  return out;
}

// Built only once the environment exists, since creating `memory` already calls the API. Members
// are destroyed in reverse order, so the binding goes before the session it was made from. The
// null run options stand for the runtime's defaults.
struct Session::Impl {
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::RunOptions run_options{nullptr};
  Ort::IoBinding binding{nullptr};
  // The model's outputs by name, each with its declared element type (`other` for one that is
  // not a tensor), read once at open.
  std::vector<std::pair<std::string, ElementType>> outputs;
  // Binary search, which depends on open_with() having sorted `outputs` by name. The pointer
  // returned stays good for the session's life, as the list is not changed after opening.
  const std::pair<std::string, ElementType>* output(std::string_view name) const {
    const auto it = std::ranges::lower_bound(outputs, name, std::less<>{},
                                             [](const auto& o) -> std::string_view { return o.first; });
    return it != outputs.end() && it->first == name ? &*it : nullptr;
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() {
  // Released here rather than by the member's own destructor, which would run after this body and
  // so after the trim below.
  impl_.reset();
#if defined(__GLIBC__)
  // A model's weights and its arena are freed here in large blocks all at once, and the C library
  // keeps freed pages in its heaps until it is asked to give them back: without this, a model that
  // is replaced or unloaded goes on holding its memory, and the next one adds to it.
  ::malloc_trim(0);
#endif
}

std::expected<std::unique_ptr<Session>, SessionError> Session::open(const std::filesystem::path& model,
                                                                    const SessionOptions& options) {
  // The lambda is called before open_with() returns and inside its try block, so capturing by
  // reference is enough and a load failure is reported as `model_load`.
  return open_with(options, [&model](const Ort::Env& env, const Ort::SessionOptions& built) {
    return Ort::Session(env, model.c_str(), built);
  });
}

std::expected<std::unique_ptr<Session>, SessionError> Session::open_bytes(std::span<const std::byte> model,
                                                                          const SessionOptions& options) {
  return open_with(options, [model](const Ort::Env& env, const Ort::SessionOptions& built) {
    return Ort::Session(env, model.data(), model.size(), built);
  });
}

// `step` is moved on before each call that may throw, and the single catch block reports whatever
// it holds. If the runtime rejects the intra-op thread count, for example, the error says
// `intra_op_threads`. A new option needs its own step set first, or its failure is blamed on the
// one before.
template <class Make>
std::expected<std::unique_ptr<Session>, SessionError> Session::open_with(const SessionOptions& options,
                                                                         const Make& make) {
  auto env = inference::shared_onnxruntime_env();
  if (!env) return std::unexpected(SessionError{SessionStep::environment, env.error().message});
  SessionStep step = SessionStep::options;
  try {
    Ort::SessionOptions built;
    if (options.optimization) {
      step = SessionStep::optimization_level;
      built.SetGraphOptimizationLevel(level_of(*options.optimization));
    }
    if (options.intra_op_threads) {
      step = SessionStep::intra_op_threads;
      built.SetIntraOpNumThreads(*options.intra_op_threads);
    }
    // Goes back to the general step, so a failure of the config entry is not reported as a thread
    // count problem.
    step = SessionStep::options;
    built.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
    if (options.inter_op_threads) {
      step = SessionStep::inter_op_threads;
      built.SetInterOpNumThreads(*options.inter_op_threads);
    }
    if (options.sequential) {
      step = SessionStep::execution_mode;
      built.SetExecutionMode(ORT_SEQUENTIAL);
    }
    if (!options.cpu_memory_arena) {
      step = SessionStep::memory_arena;
      built.DisableCpuMemArena();
    }
    if (options.directml) {
      step = SessionStep::execution_provider;
      built.AppendExecutionProvider("DML", {});
    }
    if (!options.provider.empty()) {
      step = SessionStep::execution_provider;
      built.AppendExecutionProvider(options.provider, {});
    }
    // Set before Impl is built, because its memory info and the reading of the outputs below can
    // throw too, and those failures count as loading the model.
    step = SessionStep::model_load;
    auto impl = std::make_unique<Impl>();
    impl->session = make(**env, built);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < impl->session.GetOutputCount(); ++i) {
      const Ort::TypeInfo info = impl->session.GetOutputTypeInfo(i);
      // The kind is checked first because only a tensor has an element type to ask for; sequences
      // and maps are recorded as `other`.
      const ElementType type = info.GetONNXType() == ONNX_TYPE_TENSOR
                                   ? element_of(info.GetTensorTypeAndShapeInfo().GetElementType())
                                   : ElementType::other;
      impl->outputs.emplace_back(impl->session.GetOutputNameAllocated(i, allocator).get(), type);
    }
    // Pairs sort by name first, which is the order Impl::output() searches in.
    std::ranges::sort(impl->outputs);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Session>(new Session(std::move(impl)));
  } catch (const Ort::Exception& e) {
    return std::unexpected(SessionError{step, e.what()});
  }
}

std::expected<std::vector<std::string>, std::string> Session::input_names() const {
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < impl_->session.GetInputCount(); ++i) {
      names.emplace_back(impl_->session.GetInputNameAllocated(i, allocator).get());
    }
    return names;
  } catch (const Ort::Exception& e) {
    return std::unexpected(e.what());
  }
}

// Asks the session again instead of using the sorted list in Impl: the names come in the model's
// order, so a position here is the index output_shape() takes.
std::expected<std::vector<std::string>, std::string> Session::output_names() const {
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < impl_->session.GetOutputCount(); ++i) {
      names.emplace_back(impl_->session.GetOutputNameAllocated(i, allocator).get());
    }
    return names;
  } catch (const Ort::Exception& e) {
    return std::unexpected(e.what());
  }
}

std::expected<std::optional<std::string>, std::string> Session::custom_metadata(std::string_view key) const {
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    Ort::ModelMetadata meta = impl_->session.GetModelMetadata();
    // The key is copied to a string because the runtime expects a terminated text, which a
    // string_view does not promise. A null result means the key is absent.
    auto value = meta.LookupCustomMetadataMapAllocated(std::string{key}.c_str(), allocator);
    if (!value) return std::optional<std::string>{};
    return std::optional<std::string>{value.get()};
  } catch (const Ort::Exception& e) {
    return std::unexpected(e.what());
  }
}

std::expected<std::vector<std::int64_t>, std::string> Session::output_shape(std::size_t index) const {
  try {
    if (index >= impl_->session.GetOutputCount()) return std::unexpected(std::string{"no such output"});
    // The shape info only refers into `info`, which has to stay alive until GetShape() has copied
    // the dimensions.
    const Ort::TypeInfo info = impl_->session.GetOutputTypeInfo(index);
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) return std::unexpected(std::string{"output is not a tensor"});
    return info.GetTensorTypeAndShapeInfo().GetShape();
  } catch (const Ort::Exception& e) {
    return std::unexpected(e.what());
  }
}

bool Session::has_output(std::string_view name) const {
  return impl_->output(name) != nullptr;
}

std::optional<ElementType> Session::output_type(std::string_view name) const {
  const auto* o = impl_->output(name);
  if (!o) return std::nullopt;
  return o->second;
}

// Names and values are built side by side, so position i in both belongs to `inputs[i]`. The input
// values are thin handles over the caller's buffers, and the runtime's outputs are freed on
// return, after copy_out() has taken their contents.
std::expected<std::vector<Tensor>, std::string> Session::run(std::span<const NamedTensor> inputs,
                                                             std::span<const char* const> outputs,
                                                             HalfOutputs half) {
  try {
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    values.reserve(inputs.size());
    names.reserve(inputs.size());
    for (const auto& input : inputs) {
      values.push_back(value_of(impl_->memory, input.tensor));
      names.push_back(input.name);
    }
    auto results = impl_->session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(),
                                      outputs.data(), outputs.size());
    std::vector<Tensor> out;
    out.reserve(results.size());
    for (const auto& result : results) out.push_back(copy_out(result, half));
    return out;
  } catch (const Ort::Exception& e) {
    return std::unexpected(e.what());
  }
}

std::expected<Value, std::string> Session::value_over(const TensorRef& tensor) const {
  try {
    Value out;
    // release() passes the handle from the wrapper to `out`, which now frees it; the caller's
    // buffer is not freed with it.
    out.value_ = value_of(impl_->memory, tensor).release();
    return out;
  } catch (const Ort::Exception& e) {
    return std::unexpected(e.what());
  }
}

std::expected<void, std::string> Session::run(std::span<const char* const> input_names, std::span<const Value> inputs,
                                              std::span<const char* const> output_names, std::span<Value> outputs) {
  // The runtime is given one count for each pair of arrays, so a shorter span would be read past
  // its end.
  if (input_names.size() != inputs.size() || output_names.size() != outputs.size()) {
    return std::unexpected(std::string{"the names and the values differ in number"});
  }
  // The runtime writes into a slot that already holds a value, while an empty one makes it
  // allocate. Because this happens before the run, an output slot must not also be one of the
  // inputs: it would be emptied before it is read. A decoder feeding its cache back needs two sets
  // of values and swaps them between steps.
  for (auto& slot : outputs) slot.reset();
  // A standard-layout value is its one pointer, so the spans are the runtime's pointer arrays.
  const auto* in = reinterpret_cast<const OrtValue* const*>(inputs.data());
  auto** out = reinterpret_cast<OrtValue**>(outputs.data());
  OrtStatus* status = Ort::GetApi().Run(impl_->session, impl_->run_options, input_names.data(), in, inputs.size(),
                                        output_names.data(), output_names.size(), out);
  if (!status) return {};
  // The message belongs to the status, so it is copied before the status is released.
  std::string text = Ort::GetApi().GetErrorMessage(status);
  Ort::GetApi().ReleaseStatus(status);
  return std::unexpected(std::move(text));
}

// Starts from a new binding, so nothing from an earlier bind() remains. The buffers must stay in
// place until the last run_bound(), and their shapes are fixed here. After an error the binding
// may be only partly filled, and bind() has to succeed before the next run.
std::expected<void, std::string> Session::bind(std::span<const NamedTensor> inputs,
                                               std::span<const NamedTensor> outputs) {
  try {
    impl_->binding = Ort::IoBinding{impl_->session};
    for (const auto& input : inputs) impl_->binding.BindInput(input.name, value_of(impl_->memory, input.tensor));
    for (const auto& output : outputs) {
      impl_->binding.BindOutput(output.name, value_of(impl_->memory, output.tensor));
    }
  } catch (const Ort::Exception& e) {
    return std::unexpected(e.what());
  }
  return {};
}

// Needs a successful bind() first, as the binding is null until then. To run on new data, change
// the contents of the bound input buffers between calls.
std::expected<void, std::string> Session::run_bound() {
  try {
    impl_->session.Run(impl_->run_options, impl_->binding);
  } catch (const Ort::Exception& e) {
    return std::unexpected(e.what());
  }
  return {};
}

std::expected<void, std::string> shared_environment_ready() {
  auto env = inference::shared_onnxruntime_env();
  if (!env) return std::unexpected(env.error().message);
  return {};
}

// Does not load the runtime itself: shared_environment_ready() or an opened session has to come
// first, since the wrapper has no API pointer before that.
std::expected<std::vector<std::string>, std::string> available_execution_providers() {
  try {
    return Ort::GetAvailableProviders();
  } catch (const Ort::Exception& e) {
    return std::unexpected(e.what());
  }
}

}  // namespace kavrel::inference
