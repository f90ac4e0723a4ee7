/*
 * Turns a voice segment into a unit-length speaker embedding with a neural network run on the CPU.
 * create has to succeed before embed: it finds the model file, builds a session outside the
 * session lock and then installs it. embed holds that lock exclusively while it computes the mel
 * spectrogram, runs the model, checks the output and scales it. The config, the spectrogram, the
 * session and the loading flag sit in one shared state, and failed checks come back as error
 * values.
 */
#include "engine/npc/speaker_encoder.h"

#include <array>
#include <climits>
#include <cmath>
#include <string>
#include <system_error>

#include "core/log/log.h"
#include "engine/inference/gpu/providers.h"
#include "engine/models/roles.h"
#include "engine/npc/data_paths.h"
#include "engine/npc/speaker_session.h"
#include "platform/paths/paths.h"

namespace kavrel::npc {

namespace {

using models::AsrModelError;
using Kind = AsrModelError::Kind;

std::unexpected<AsrModelError> model_error(Kind kind, std::string text = {}) {
  AsrModelError e;
  e.kind = kind;
  e.text = std::move(text);
  return std::unexpected(std::move(e));
}

std::unexpected<AsrModelError> not_found(const std::filesystem::path& path) {
  AsrModelError e;
  e.kind = Kind::model_file_not_found;
  e.path = path.string();
  return std::unexpected(std::move(e));
}

std::unexpected<AsrModelError> counted(Kind kind, std::uint64_t expected, std::uint64_t actual) {
  AsrModelError e;
  e.kind = kind;
  e.expected = expected;
  e.actual = actual;
  return std::unexpected(std::move(e));
}

bool file_exists(const std::filesystem::path& path) {
  // The error-code overload does not throw on a file system error such as a denied folder; the
  // file then reads as missing.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A CPU session: all graph optimisations, the given threads inside an
// operator, one between operators, no execution provider added.
std::expected<std::unique_ptr<inference::Session>, AsrModelError> build_cpu_session(
    const SpeakerEncoderConfig& config, const std::filesystem::path& path) {
  const auto failed = [](std::string_view prefix, const std::string& text) {
    return model_error(Kind::load_failed, std::string{prefix} + text);
  };
  const std::uint32_t threads = config.intra_op_threads.value_or(1);
  // The session option is an int, so a larger count would not survive the cast below.
  if (threads > static_cast<std::uint32_t>(INT_MAX)) {
    return failed("Thread config error: ", "intra-op thread count " + std::to_string(threads) + " is too large");
  }
  inference::SessionOptions options;
  options.optimization = inference::GraphOptimization::all;
  options.intra_op_threads = static_cast<int>(threads);
  options.inter_op_threads = 1;
  auto session = inference::Session::open(path, options);
  if (!session) {
    switch (session.error().step) {
      case inference::SessionStep::optimization_level:
        return failed("Optimization level error: ", session.error().message);
      case inference::SessionStep::intra_op_threads:
        return failed("Thread config error: ", session.error().message);
      case inference::SessionStep::inter_op_threads:
        return failed("Inter-thread config error: ", session.error().message);
      case inference::SessionStep::model_load:
        return failed("Model load error: ", session.error().message);
      default:
        return failed("Session builder error: ", session.error().message);
    }
  }
  KLOG_WARN("[ENCODER] CPU-only session created (no GPU acceleration)");
  return std::move(*session);
}

}  // namespace

namespace speaker_encoder {

std::optional<std::filesystem::path> model_path(const std::filesystem::path& dir) {
  // The preferred name is tried first, so it wins when both files are present. is_regular_file
  // keeps a directory of that name from being taken.
  for (const std::string_view name : {kPreferredSpeakerModelFile, kSpeakerModelFile}) {
    const auto file = dir / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_model_dir() {
  std::vector<std::filesystem::path> candidates;
  const auto dirs = storage::storage_dirs(platform::PathEnv::from_process());
  // The resolved resource folder goes ahead of the models/speaker folder under the data directory.
  // A folder that lacks both model files is passed over, so a resolved but empty one does not hide
  // the second.
  if (auto resolved = storage::roles::resolve(dirs, kSpeakerModelResource)) candidates.push_back(*resolved);
  if (auto paths = platform::resolve_paths(platform::PathEnv::from_process())) {
    candidates.push_back(paths->data_dir / "models" / "speaker");
  }
  for (const auto& dir : candidates) {
    if (model_path(dir)) return dir;
  }
  return std::nullopt;
}

std::vector<float> l2_normalize(std::span<const float> values) {
  float sum = 0.0F;
  for (const float v : values) sum += v * v;
  const float norm = std::sqrt(sum);
  std::vector<float> out(values.begin(), values.end());
  // An all-zero vector has no direction and dividing it would give NaN, so it goes back unscaled.
  if (norm < 1e-8F) return out;
  for (float& v : out) v /= norm;
  return out;
}

}  // namespace speaker_encoder

SpeakerEncoder::SpeakerEncoder(SpeakerEncoderConfig config) : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
}

bool SpeakerEncoder::loaded() const {
  std::shared_lock lock(state_->session_lock);
  return state_->session != nullptr;
}

std::expected<void, models::AsrModelError> SpeakerEncoder::create() {
  // Held for the whole load, so a second caller waits and then finds the session ready below
  // instead of building another.
  std::lock_guard load(load_lock_);
  State& s = *state_;
  {
    std::shared_lock lock(s.session_lock);
    if (s.session != nullptr && !s.loading.load()) return {};
  }
  const auto path = speaker_encoder::model_path(s.config.model_dir).value_or(s.config.model_dir / kSpeakerModelFile);
  if (!file_exists(path)) return not_found(path);
  // exchange tests and claims the flag in one step. When it was already set, this call leaves
  // without clearing it, because the guard is created after this line.
  if (s.loading.exchange(true)) return model_error(Kind::loading);
  // Clears the flag on each way out, the error returns included; left set, it would make later
  // calls fail with the loading error.
  struct ClearLoading {
    std::atomic<bool>& flag;
    ~ClearLoading() { flag.store(false); }
  } clear{s.loading};
  if (!file_exists(path)) return not_found(path);

  KLOG_INFO("Loading ECAPA-TDNN model from {}", path.string());
  if (auto ready = inference::shared_environment_ready(); !ready) {
    return model_error(Kind::load_failed, "Session builder error: " + ready.error());
  }
  auto session = build_cpu_session(s.config, path);
  if (!session) return std::unexpected(std::move(session.error()));
  inference::providers::log_policy("speaker_encoder", inference::providers::Policy::dml_or_cpu,
                                  inference::providers::Picked::cpu);
  {
    // The lock is taken just for the swap, so loaded and embed are not held up while the model is
    // read, and an embed in progress finishes before its session is replaced.
    std::unique_lock lock(s.session_lock);
    s.session = std::move(*session);
  }
  KLOG_INFO("ECAPA-TDNN model loaded successfully on CPU");
  return {};
}

std::expected<std::vector<float>, models::AsrModelError> SpeakerEncoder::embed(std::span<const float> samples) {
  State& s = *state_;
  // Exclusive although the pointer is just read: embeds on one state run one at a time, and the
  // session cannot be replaced during a run.
  std::unique_lock lock(s.session_lock);
  if (s.session == nullptr) return model_error(Kind::not_initialised);
  const std::size_t n = samples.size();
  if (n < kMinEmbedSamples) return counted(Kind::audio_too_short, kMinEmbedSamples, n);
  if (n > kMaxEmbedSamples) return counted(Kind::audio_too_long, kMaxEmbedSamples, n);

  std::vector<float> mel = s.mel.compute(samples);
  // The shape must agree with the number of floats in mel: 16000 samples give 16000 / 160 + 1 =
  // 101 frames, so 1 x 80 x 101 = 8080 values.
  const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(s.mel.config().n_mels),
                                          static_cast<std::int64_t>(MelSpectrogram::frames_for(n))};
  const std::array<inference::NamedTensor, 1> inputs{{{"mel_spectrogram", inference::TensorRef::of(mel, shape)}}};
  if (!s.session->has_output("embedding")) {
    return model_error(Kind::inference, "Output tensor 'embedding' not found");
  }
  const std::array<const char*, 1> outputs{"embedding"};
  auto result = s.session->run(inputs, outputs);
  if (!result) return model_error(Kind::inference, "Inference error: " + result.error());
  if (result->empty() || ((*result)[0].type != inference::ElementType::float32 && (*result)[0].type != inference::ElementType::float16)) {
    return model_error(Kind::inference, "Output extraction error: the embedding is not a float tensor");
  }
  const std::vector<float>& values = (*result)[0].values;
  // A model of another width is reported here, before its vector could be compared with rows of a
  // different length.
  if (values.size() != s.config.embedding_dim) {
    return counted(Kind::output_shape, s.config.embedding_dim, values.size());
  }
  return speaker_encoder::l2_normalize(values);
}

}  // namespace kavrel::npc
