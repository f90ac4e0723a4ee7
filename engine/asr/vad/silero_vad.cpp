#include "engine/asr/vad/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <onnxruntime_cxx_api.h>

#include "core/log/log.h"
#include "engine/inference/ort/ort_loader.h"

namespace kavrel::asr {

namespace {

constexpr const char* kSileroInputNames[] = {"input", "state", "sr"};
constexpr const char* kSileroOutputNames[] = {"output", "stateN"};

std::string quoted_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
  }
  return text + "]";
}

}  // namespace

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

struct SileroVad::Session {
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::RunOptions run_options{nullptr};
  // Every input and output is bound once to the detector's own buffers, so a
  // window allocates nothing: the runtime reads input_/state_/sample_rate_ and
  // writes probability_/next_state_ in place.
  Ort::IoBinding binding{nullptr};
};

std::expected<std::unique_ptr<SileroVad>, VadError> SileroVad::load(const std::filesystem::path& model,
                                                                    const VadSettings& settings) {
  const std::string text = model.string();
  std::error_code ec;
  if (text.find('\0') != std::string::npos || !std::filesystem::is_regular_file(model, ec)) {
    return std::unexpected(VadError{VadErrorKind::model_not_found, text});
  }
  auto env = shared_onnxruntime_env();
  if (!env) {
    return std::unexpected(VadError{VadErrorKind::onnx_runtime, env.error().message});
  }
  auto session = std::make_unique<Session>();
  std::vector<std::string> outputs;
  try {
    // One window is a few dozen small kernels on one thread, so the runtime's
    // own bookkeeping per kernel counts. Without the CPU arena the small
    // intermediate tensors come straight from malloc's thread cache, about two
    // per cent faster per window than the arena's chunk search (bench_vad,
    // BM_SileroSideBySide). Measured and left as they are: the basic graph
    // optimisation level is slower than all, turning the memory pattern or
    // weight pre-packing off is slower, Run with fixed OrtValues is no faster
    // than the IoBinding below, and flushing denormals to zero changes nothing.
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.DisableCpuMemArena();
    session->session = Ort::Session(**env, model.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session->session.GetOutputCount(); ++i) {
      outputs.emplace_back(session->session.GetOutputNameAllocated(i, allocator).get());
    }
  } catch (const Ort::Exception& e) {
    return std::unexpected(VadError{VadErrorKind::onnx_runtime, e.what()});
  }
  for (const char* expected : kSileroOutputNames) {
    if (std::ranges::find(outputs, expected) == outputs.end()) {
      return std::unexpected(VadError{VadErrorKind::inference, std::string{"Model missing expected output '"} +
                                                                   expected + "'. Found: " + quoted_list(outputs)});
    }
  }
  std::unique_ptr<SileroVad> vad{new SileroVad(std::move(session), settings)};
  if (auto bound = vad->bind_buffers(); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  KLOG_INFO("[VAD] Silero VAD model loaded");
  return vad;
}

SileroVad::SileroVad(std::unique_ptr<Session> session, const VadSettings& settings)
    : session_(std::move(session)), settings_(settings) {}

SileroVad::~SileroVad() = default;

std::expected<void, VadError> SileroVad::bind_buffers() {
  static constexpr std::array<std::int64_t, 2> kInputShape{1, static_cast<std::int64_t>(kContext + kWindow)};
  static constexpr std::array<std::int64_t, 3> kStateShape{2, 1, 128};
  static constexpr std::array<std::int64_t, 2> kProbabilityShape{1, 1};
  auto& s = *session_;
  const auto tensor = [&s](float* data, std::size_t size, std::span<const std::int64_t> shape) {
    return Ort::Value::CreateTensor<float>(s.memory, data, size, shape.data(), shape.size());
  };
  try {
    s.binding = Ort::IoBinding{s.session};
    s.binding.BindInput(kSileroInputNames[0], tensor(input_.data(), input_.size(), kInputShape));
    s.binding.BindInput(kSileroInputNames[1], tensor(state_.data(), state_.size(), kStateShape));
    s.binding.BindInput(kSileroInputNames[2],
                        Ort::Value::CreateTensor<std::int64_t>(s.memory, &sample_rate_, 1, nullptr, 0));
    s.binding.BindOutput(kSileroOutputNames[0],
                         tensor(probability_.data(), probability_.size(), kProbabilityShape));
    s.binding.BindOutput(kSileroOutputNames[1], tensor(next_state_.data(), next_state_.size(), kStateShape));
  } catch (const Ort::Exception& e) {
    return std::unexpected(VadError{VadErrorKind::onnx_runtime, std::string{"binding the model's tensors: "} + e.what()});
  }
  return {};
}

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
  std::ranges::copy(context_, input_.begin());
  const std::span<float> fresh{input_.begin() + kContext, input_.end()};
  sanitize_samples(samples.first(used), fresh);
  std::fill(fresh.begin() + static_cast<std::ptrdiff_t>(used), fresh.end(), 0.0F);

  if (n >= kContext) {
    sanitize_samples(samples.last(kContext), context_);
  } else if (n > 0) {
    std::shift_left(context_.begin(), context_.end(), static_cast<std::ptrdiff_t>(n));
    sanitize_samples(samples, std::span<float>{context_}.last(n));
  }

  auto& s = *session_;
  try {
    s.session.Run(s.run_options, s.binding);
  } catch (const Ort::Exception& e) {
    return std::unexpected(VadError{VadErrorKind::inference, std::string{"ONNX inference failed: "} + e.what()});
  }
  // The runtime wrote straight into probability_ and next_state_.
  const float probability = probability_[0];
  state_ = next_state_;

  // A NaN probability compares false: not speech.
  const bool is_speech = probability >= settings_.threshold;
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
