#pragma once
// An ONNX Runtime session on the process's one runtime and environment, for
// the domains that run a model themselves (voice activity, sentence
// segmentation, the speaker encoder, model pre-checks). The runtime's headers
// stay inside the inference floor: callers see plain buffers, shapes and texts.
//
// Every error carries the runtime's own text unchanged, so callers keep their
// own prefixes. Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct OrtValue;  // the runtime's own value type (its header stays in session.cpp)

namespace kavrel::inference {

// The step of opening a session that failed.
enum class SessionStep : std::uint8_t {
  environment,         // the runtime or its shared environment could not be had
  options,             // creating the session options
  optimization_level,  // setting the graph optimisation level
  intra_op_threads,    // setting the thread count inside an operator
  inter_op_threads,    // setting the thread count between operators
  execution_mode,      // choosing sequential execution
  memory_arena,        // turning the CPU memory arena off
  execution_provider,  // registering the requested execution provider
  model_load,          // loading the model file into a session
};

struct SessionError {
  SessionStep step;
  std::string message;  // the runtime's text (the load error's message for `environment`)
};

enum class GraphOptimization : std::uint8_t { disabled, basic, extended, all };

// What is not given is left at the runtime's default. The steps are applied in
// the order of the fields. A session's operator threads always sleep while they
// wait for work instead of spinning (the runtime's default): each session has
// its own pool, and spinning pools take the cores from each other and from the
// game beside us. The on-device translator (three sessions, two threads each)
// runs twice as fast that way on two cores, or on four with two kept busy, and
// a tenth slower on four idle ones (bench/mt/bench_t5).
struct SessionOptions {
  std::optional<GraphOptimization> optimization;
  std::optional<int> intra_op_threads;
  std::optional<int> inter_op_threads;
  bool sequential = false;         // sequential execution mode
  bool cpu_memory_arena = true;    // false: small tensors come straight from malloc
  bool directml = false;           // register the DirectML provider (where the runtime has one)
  // Register the execution provider of this name with no provider options (empty: none).
  std::string provider;
};

// Threads for one operator of a CPU session: `most`, but never more than this
// process has processors (ONNX Runtime's pool threads spin while they wait, and
// on fewer cores they take the time from each other). At least 1.
int operator_threads(int most);

enum class ElementType : std::uint8_t { float32, float16, int64, boolean, int32, other };

// A tensor over memory the caller owns and keeps alive while the runtime uses
// it. float16 data is given as its 16-bit patterns.
struct TensorRef {
  ElementType type = ElementType::float32;
  void* data = nullptr;
  std::size_t count = 0;  // elements
  std::span<const std::int64_t> shape;

  static TensorRef of(std::span<float> values, std::span<const std::int64_t> shape);
  static TensorRef of(std::span<std::int64_t> values, std::span<const std::int64_t> shape);
  static TensorRef of(std::span<std::int32_t> values, std::span<const std::int64_t> shape);
  static TensorRef of_float16(std::span<std::uint16_t> bits, std::span<const std::int64_t> shape);
  // A bool tensor, one byte (0 or 1) per element.
  static TensorRef of_bool(std::span<std::uint8_t> bytes, std::span<const std::int64_t> shape);
};

struct NamedTensor {
  const char* name;
  TensorRef tensor;
};

// An output the runtime allocated, copied out. Float and float16 outputs are
// given as floats (or float16 as its bit patterns in `half`, when asked for),
// int64 and int32 outputs as `integers`; other element types carry only their
// type and shape.
struct Tensor {
  ElementType type = ElementType::other;
  std::vector<std::int64_t> shape;
  std::vector<float> values;
  std::vector<std::uint16_t> half;
  std::vector<std::int64_t> integers;
};

// How float16 outputs are copied out.
enum class HalfOutputs : std::uint8_t { as_float, as_bits };

// A value held in the runtime's own form: an output left where the runtime
// put it, or a tensor over the caller's memory (which the caller keeps alive
// and unchanged in size while the value is used). Read in place, and given to
// a later run as an input, it is never copied. Empty by default and after a
// move. Runs that feed each step's outputs to the next (a decoder's cache)
// keep their values this way instead of copying them out and in again.
class Value {
 public:
  Value() = default;
  ~Value();
  Value(Value&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  explicit operator bool() const noexcept { return value_ != nullptr; }
  void reset() noexcept;

  // A tensor's element type, shape and data, in place; `other` with no shape and no data for
  // an empty value or one that is not a tensor. float16 data is its 16-bit patterns.
  struct View {
    ElementType type = ElementType::other;
    std::vector<std::int64_t> shape;
    const void* data = nullptr;
    std::size_t count = 0;  // elements
  };
  std::expected<View, std::string> view() const;

 private:
  friend class Session;
  OrtValue* value_ = nullptr;
};

class Session {
 public:
  // Opens `model` on the shared environment with `options`. The first failing
  // step is returned.
  static std::expected<std::unique_ptr<Session>, SessionError> open(const std::filesystem::path& model,
                                                                    const SessionOptions& options);
  // The same with the model's whole file held in memory: the session keeps what it needs, and
  // the bytes may go once it is open.
  static std::expected<std::unique_ptr<Session>, SessionError> open_bytes(std::span<const std::byte> model,
                                                                          const SessionOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::expected<std::vector<std::string>, std::string> input_names() const;
  std::expected<std::vector<std::string>, std::string> output_names() const;
  // The model's custom metadata value of `key`; none when the model has no such key.
  std::expected<std::optional<std::string>, std::string> custom_metadata(std::string_view key) const;

  // One run over `inputs`; the outputs named, in that order. An output that is
  // not a tensor comes back with type `other` and no shape.
  std::expected<std::vector<Tensor>, std::string> run(std::span<const NamedTensor> inputs,
                                                      std::span<const char* const> outputs,
                                                      HalfOutputs half = HalfOutputs::as_float);
  // The declared shape of output `index` (dimensions the file leaves open are -1); an error for an
  // index past the outputs or an output that is not a tensor.
  std::expected<std::vector<std::int64_t>, std::string> output_shape(std::size_t index) const;
  // Whether the model has an output of that name (the names are read and sorted once, at open).
  bool has_output(std::string_view name) const;
  // The element type the model declares for that output (`other` for one that is not a tensor);
  // none when there is no such output. A run's value of the output always has this type.
  std::optional<ElementType> output_type(std::string_view name) const;

  // A value over memory the caller owns (see Value); the runtime's error text when the tensor
  // cannot be made.
  std::expected<Value, std::string> value_over(const TensorRef& tensor) const;
  // One run over held values: `inputs[i]` is the input named `input_names[i]`, and each output
  // named is left in `outputs` (one slot per name; what a slot held before is released first).
  // Nothing is copied and, apart from the runtime's own work, nothing is allocated.
  std::expected<void, std::string> run(std::span<const char* const> input_names, std::span<const Value> inputs,
                                       std::span<const char* const> output_names, std::span<Value> outputs);

  // Binds every input and output once to caller buffers; run_bound() then
  // reads and writes them in place and allocates nothing.
  std::expected<void, std::string> bind(std::span<const NamedTensor> inputs, std::span<const NamedTensor> outputs);
  std::expected<void, std::string> run_bound();

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  template <class Make>
  static std::expected<std::unique_ptr<Session>, SessionError> open_with(const SessionOptions& options,
                                                                         const Make& make);
  std::unique_ptr<Impl> impl_;
};

// Loads the process's runtime and its shared environment when they are not
// yet; the load error's message when that fails.
std::expected<void, std::string> shared_environment_ready();

// The execution providers the process's runtime offers ("CPUExecutionProvider", ...).
std::expected<std::vector<std::string>, std::string> available_execution_providers();

}  // namespace kavrel::inference
