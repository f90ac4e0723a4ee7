/*
 * Runs a recurrent speech model over successive windows of audio and turns each probability into a
 * speech decision. Both load overloads open a session and hand it to over, which checks the output
 * names, builds the detector and binds its member arrays to the session. From then on predict
 * fills those arrays, runs the session and reads the result from them, so windows must come in
 * stream order. Context, recurrent state and run lengths carry over between calls until reset
 * clears them for a new stream.
 */
#include "engine/asr/vad/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "engine/inference/ort/session.h"

namespace kavrel::asr {

namespace {

// bind_buffers picks these names by index, so their order must match the buffers listed there.
constexpr const char* kSileroInputNames[] = {"input", "state", "sr"};
constexpr const char* kSileroOutputNames[] = {"output", "stateN"};
// The v5 model is about 2 MB; a file far larger is no Silero model.
constexpr std::size_t kMaxModelBytes = 64U << 20;

// Two names a and b give ["a", "b"]; an empty list gives [].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
  }
  return text + "]";
}

}  // namespace

// The return after the switch serves only a kind outside the enumerators and gives the bare
// detail.
std::string VadError::message() const {
  switch (kind) {
    case VadErrorKind::model_not_found:
      return "Model file not found: " + detail;
    case VadErrorKind::onnx_runtime:
      return "ONNX runtime error: " + detail;
    case VadErrorKind::inference:
      return "Inference error: " + detail;
  }
  return detail;
}

// Passes on the bare detail without message()'s prefix. The inference case breaks out to the final
// return, which also catches a value outside the enumerators.
AsrError VadError::to_asr_error() const {
  switch (kind) {
    case VadErrorKind::model_not_found:
      return {AsrErrorKind::model_not_found, detail};
    case VadErrorKind::onnx_runtime:
      return {AsrErrorKind::model_load_failed, detail};
    case VadErrorKind::inference:
      break;
  }
  return {AsrErrorKind::inference, detail};
}

const inference::SessionOptions& SileroVad::session_options() {
  // One window is a few dozen small kernels on one thread, so the runtime's
  // own bookkeeping per kernel counts. Without the CPU arena the small
  // intermediate tensors come straight from malloc's thread cache, about two
  // per cent faster per window than the arena's chunk search (bench_vad,
  // BM_SileroSideBySide). Measured and left as they are: the basic graph
  // optimisation level is slower than all, turning the memory pattern or
  // weight pre-packing off is slower, Run with fixed tensors is no faster
  // than the bound buffers below, and flushing denormals to zero changes nothing.
  static const inference::SessionOptions options = [] {
    inference::SessionOptions o;
    o.optimization = inference::GraphOptimization::all;
    o.sequential = true;
    o.intra_op_threads = 1;
    o.inter_op_threads = 1;
    o.cpu_memory_arena = false;
    return o;
  }();
  return options;
}

std::expected<std::unique_ptr<SileroVad>, VadError> SileroVad::load(const std::filesystem::path& model,
                                                                    const VadSettings& settings) {
  const std::string text = model.string();
  std::error_code ec;
  // System calls end a path at its first NUL, so a path with one inside could pass the check on
  // the strength of a different, shorter name. The error_code overload reports a failed lookup as
  // false instead of throwing.
  if (text.find('\0') != std::string::npos || !std::filesystem::is_regular_file(model, ec)) {
    return std::unexpected(VadError{VadErrorKind::model_not_found, text});
  }
  auto session = inference::Session::open(model, session_options());
  if (!session) {
    return std::unexpected(VadError{VadErrorKind::onnx_runtime, session.error().message});
  }
  return over(std::move(*session), settings);
}

std::expected<SileroVad::ModelBytes, VadError> SileroVad::read_model(const std::filesystem::path& model) {
  const std::string text = model.string();
  std::error_code ec;
  if (text.find('\0') != std::string::npos || !std::filesystem::is_regular_file(model, ec)) {
    return std::unexpected(VadError{VadErrorKind::model_not_found, text});
  }
  auto bytes = fs::read_file(model, kMaxModelBytes);
  if (!bytes) {
    // The file can vanish between the check above and the read; that still counts as
    // model_not_found, while other read failures become onnx_runtime.
    if (bytes.error().code == fs::FsErrc::not_found)
      return std::unexpected(VadError{VadErrorKind::model_not_found, text});
    return std::unexpected(VadError{VadErrorKind::onnx_runtime, bytes.error().message()});
  }
  return std::make_shared<const std::string>(std::move(*bytes));
}

std::expected<std::unique_ptr<SileroVad>, VadError> SileroVad::load(const ModelBytes& model,
                                                                    const VadSettings& settings) {
  // The null test must come first, since ModelBytes is a shared pointer and is dereferenced right
  // after.
  if (!model || model->empty()) return std::unexpected(VadError{VadErrorKind::onnx_runtime, "the model is empty"});
  auto session = inference::Session::open_bytes(std::as_bytes(std::span{*model}), session_options());
  if (!session) {
    return std::unexpected(VadError{VadErrorKind::onnx_runtime, session.error().message});
  }
  return over(std::move(*session), settings);
}

// Takes ownership of the session; on any error return the session is destroyed with it. A missing
// output is reported as an inference error, although it is found at load time.
std::expected<std::unique_ptr<SileroVad>, VadError> SileroVad::over(std::unique_ptr<inference::Session> session,
                                                                    const VadSettings& settings) {
  auto names = session->output_names();
  if (!names) {
    return std::unexpected(VadError{VadErrorKind::onnx_runtime, names.error()});
  }
  const std::vector<std::string>& outputs = *names;
  for (const char* expected : kSileroOutputNames) {
    if (std::ranges::find(outputs, expected) == outputs.end()) {
      return std::unexpected(VadError{VadErrorKind::inference, std::string{"Model missing expected output '"} +
                                                                   expected + "'. Found: " + quoted_list(outputs)});
    }
  }
  // The constructor is private, so make_unique cannot reach it. Binding comes after the detector
  // is on the heap, because the session keeps using the addresses of its member arrays.
  std::unique_ptr<SileroVad> vad{new SileroVad(std::move(session), settings)};
  if (auto bound = vad->bind_buffers(); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  KLOG_INFO("[VAD] Silero VAD model loaded");
  return vad;
}

SileroVad::SileroVad(std::unique_ptr<inference::Session> session, const VadSettings& settings)
    : session_(std::move(session)), settings_(settings) {}

// Defined here because the header only forward-declares Session, and unique_ptr needs the complete
// type to delete it.
SileroVad::~SileroVad() = default;

std::expected<void, VadError> SileroVad::bind_buffers() {
  // The shapes must agree with the array sizes: 64 + 512 = 576 input samples, and 2 x 1 x 128 =
  // 256 state values.
  static constexpr std::array<std::int64_t, 2> kInputShape{1, static_cast<std::int64_t>(kContext + kWindow)};
  static constexpr std::array<std::int64_t, 3> kStateShape{2, 1, 128};
  static constexpr std::array<std::int64_t, 2> kProbabilityShape{1, 1};
  // Every input and output is bound once to the detector's own buffers, so a
  // window allocates nothing: the runtime reads input_/state_/sample_rate_ and
  // writes probability_/next_state_ in place.
  const std::array<inference::NamedTensor, 3> inputs{{
      {kSileroInputNames[0], inference::TensorRef::of(input_, kInputShape)},
      {kSileroInputNames[1], inference::TensorRef::of(state_, kStateShape)},
      {kSileroInputNames[2], inference::TensorRef::of(std::span<std::int64_t>{&sample_rate_, 1}, {})},
  }};
  const std::array<inference::NamedTensor, 2> outputs{{
      {kSileroOutputNames[0], inference::TensorRef::of(probability_, kProbabilityShape)},
      {kSileroOutputNames[1], inference::TensorRef::of(next_state_, kStateShape)},
  }};
  if (auto bound = session_->bind(inputs, outputs); !bound) {
    return std::unexpected(
        VadError{VadErrorKind::onnx_runtime, std::string{"binding the model's tensors: "} + bound.error()});
  }
  return {};
}

// Counts the warnings logged, not the chunks cut: a chunk within the interval after the last
// warning returns before the counter.
void SileroVad::warn_truncated(std::size_t received) {
  const auto now = std::chrono::steady_clock::now();
  if (last_truncation_warning_ && now - *last_truncation_warning_ < kWarningInterval) {
    return;
  }
  ++truncation_warnings_;
  last_truncation_warning_ = now;
  KLOG_WARN(
      "[VAD] VAD chunk truncated (occurrence #{}): received {} samples, using first {}. Expected {} samples (32ms "
      "at 16kHz). Verify PipelineAudioRouter chunk size configuration.",
      truncation_warnings_, received, kWindow, kWindow);
}

std::expected<VadOutput, VadError> SileroVad::predict(std::span<const float> samples) {
  ++calls_;
  const std::size_t n = samples.size();
  if (n > kWindow) {
    warn_truncated(n);
  }
  const std::size_t used = std::min(n, kWindow);
  // The old context has to be copied out before context_ is updated below, or the window would be
  // preceded by its own samples.
  std::ranges::copy(context_, input_.begin());
  const std::span<float> fresh{input_.begin() + kContext, input_.end()};
  sanitize_samples(samples.first(used), fresh);
  // input_ still holds the previous window, so the unused tail must be overwritten: with 200
  // samples, positions 200 to 511 of fresh become zero.
  std::fill(fresh.begin() + static_cast<std::ptrdiff_t>(used), fresh.end(), 0.0F);

  if (n >= kContext) {
    sanitize_samples(samples.last(kContext), context_);
  } else if (n > 0) {
    // A short chunk keeps part of the old context: with 10 samples, the newest 54 old ones move to
    // the front and the 10 new ones fill the end. An empty chunk leaves the context alone.
    std::shift_left(context_.begin(), context_.end(), static_cast<std::ptrdiff_t>(n));
    sanitize_samples(samples, std::span<float>{context_}.last(n));
  }

  // On failure the recurrent state and both run counters stay as they were, but calls_ and
  // context_ have already advanced.
  if (auto ran = session_->run_bound(); !ran) {
    return std::unexpected(VadError{VadErrorKind::inference, std::string{"ONNX inference failed: "} + ran.error()});
  }
  // The runtime wrote straight into probability_ and next_state_.
  const float probability = probability_[0];
  // Copied by value, not exchanged by pointer, because the session is bound to these two arrays at
  // fixed addresses.
  state_ = next_state_;

  // A NaN probability compares false: not speech.
  const bool is_speech = probability >= settings_.threshold;
  // After a successful call exactly one of the two runs is nonzero.
  if (is_speech) {
    ++speech_run_;
    silence_run_ = 0;
  } else {
    ++silence_run_;
    speech_run_ = 0;
  }
  return VadOutput{calls_, probability, is_speech};
}

std::expected<VadOutput, AsrError> SileroVad::process(std::span<const float> samples) {
  auto out = predict(samples);
  if (!out) {
    return std::unexpected(out.error().to_asr_error());
  }
  return *out;
}

// Clears the arrays in place, so the binding stays valid and the model need not be loaded again.
// truncation_warnings_ keeps counting, but with the last warning time forgotten the next oversized
// chunk is logged at once.
void SileroVad::reset() {
  state_.fill(0.0F);
  next_state_.fill(0.0F);
  probability_.fill(0.0F);
  context_.fill(0.0F);
  input_.fill(0.0F);
  calls_ = 0;
  speech_run_ = 0;
  silence_run_ = 0;
  last_truncation_warning_.reset();
}

}  // namespace kavrel::asr
