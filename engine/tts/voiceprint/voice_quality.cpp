/*
 * Scores speech with an ONNX model and uses that score, with simpler measures, to list what is
 * wrong with an offered recording. score() brings the samples to 16 kHz, model_input fits them to
 * the model's fixed length, run_model opens a session and runs it, and map_raw_scores turns the
 * raw outputs into opinion scores. Failures end as an empty optional, which assess_recording does
 * not count as an issue. Nothing is shared between calls.
 */
#include "engine/tts/voiceprint/voice_quality.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/log/log.h"
#include "engine/inference/ort/session.h"
#include "engine/models/roles.h"
#include "engine/tts/voiceprint/recording_analysis.h"
#include "engine/tts/output/voice_out_audio.h"
#include "platform/paths/paths.h"

namespace kavrel::tts::voice_quality {

namespace {

constexpr const char* kInputName = "input_1";

// `input` must hold exactly kModelSamples values, as model_input returns, because the tensor shape
// is fixed to that count. An empty error text marks a failure that the caller should not log.
std::expected<VoiceQuality, std::string> run_model(const std::filesystem::path& model, std::vector<float> input) {
  inference::SessionOptions options;
  options.intra_op_threads = 1;
  options.inter_op_threads = 1;
  auto session = inference::Session::open(model, options);
  if (!session) {
    return std::unexpected(session.error().message);
  }
  auto outputs = (*session)->output_names();
  if (!outputs) {
    return std::unexpected(outputs.error());
  }
  if (outputs->empty()) {
    return std::unexpected(std::string{"the model has no output"});
  }
  const std::array<std::int64_t, 2> shape = {1, static_cast<std::int64_t>(kModelSamples)};
  const std::array<inference::NamedTensor, 1> inputs = {
      inference::NamedTensor{kInputName, inference::TensorRef::of(std::span<float>(input), shape)}};
  // Points into the strings held by `outputs`, which must therefore stay alive until run()
  // returns.
  const std::array<const char*, 1> wanted = {outputs->front().c_str()};
  auto ran = (*session)->run(inputs, wanted);
  if (!ran) {
    return std::unexpected(ran.error());
  }
  const inference::Tensor& first = ran->front();
  if (first.type != inference::ElementType::float32 && first.type != inference::ElementType::float16) {
    return std::unexpected(std::string{"the first output is not a float tensor"});
  }
  if (first.values.size() < 3) {
    return std::unexpected(std::string{});  // too few values: none, not worth a warning
  }
  // The order matters: the first three values are taken as SIG, BAK and OVR.
  return map_raw_scores(first.values[0], first.values[1], first.values[2]);
}

}  // namespace

std::vector<float> model_input(std::span<const float> samples16k) {
  std::vector<float> input(kModelSamples, 0.0F);
  // Without this return the loop below would advance by 0 and never end.
  if (samples16k.empty()) {
    return input;
  }
  // 64000 samples (4 s) are copied at 0 and 64000, then the first 16160 again at 128000, which
  // fills 144160. A longer signal is copied once, cut at the end.
  for (std::size_t at = 0; at < kModelSamples; at += samples16k.size()) {
    const std::size_t take = std::min(samples16k.size(), kModelSamples - at);
    std::copy_n(samples16k.begin(), take, input.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return input;
}

// The fits decide what the limits mean: a raw SIG of 3 maps to about 2.91 and a raw BAK of 3 to
// about 3.25, so both fall below the 3.0 and 3.5 that recordings must reach.
VoiceQuality map_raw_scores(double sig, double bak, double ovr) {
  return {
      .sig = static_cast<float>(-0.08397278 * sig * sig + 1.22083953 * sig + 0.0052439),
      .bak = static_cast<float>(-0.13166888 * bak * bak + 1.60915514 * bak - 0.39604546),
      .ovr = static_cast<float>(-0.06766283 * ovr * ovr + 1.11546468 * ovr + 0.04602535),
  };
}

std::optional<std::filesystem::path> model_file(const std::filesystem::path& resources_dir) {
  return storage::roles::resolve_model_file(resources_dir, "vad", "dnsmos_sig_bak_ovr.onnx");
}

std::optional<std::filesystem::path> bundled_resources_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  // An empty path counts as unknown, so no model is looked up relative to the working directory.
  if (!paths || paths->resources_dir.empty()) {
    return std::nullopt;
  }
  return paths->resources_dir;
}

std::optional<VoiceQuality> score(std::span<const float> samples, std::uint32_t sample_rate,
                                  const std::optional<std::filesystem::path>& resources_dir) {
  if (samples.empty() || sample_rate == 0 || !resources_dir) {
    return std::nullopt;
  }
  const auto model = model_file(*resources_dir);
  if (!model) {
    return std::nullopt;
  }
  std::vector<float> at16k;
  // Audio already at 16 kHz is copied as it is, without passing through the resampler.
  if (sample_rate != kModelRate) {
    auto resampled = voice_out::resample_buffer(samples, sample_rate, kModelRate);
    if (!resampled) {
      return std::nullopt;
    }
    at16k = std::move(*resampled);
  } else {
    at16k.assign(samples.begin(), samples.end());
  }
  auto scored = run_model(*model, model_input(at16k));
  if (!scored) {
    if (!scored.error().empty()) {
      KLOG_WARN("[TTS] voice quality score unavailable: {}", scored.error());
    }
    return std::nullopt;
  }
  return *scored;
}

std::optional<VoiceQuality> score(std::span<const float> samples, std::uint32_t sample_rate) {
  return score(samples, sample_rate, bundled_resources_dir());
}

}  // namespace kavrel::tts::voice_quality

namespace kavrel::tts::service {

// Collects every issue instead of stopping at the first. A silent recording trims to nothing and
// yields "duration", "level" and "snr", with no score.
RecordingAssessment assess_recording(std::span<const float> samples, std::uint32_t sample_rate,
                                     const std::optional<std::filesystem::path>& resources_dir) {
  RecordingAssessment result;
  const std::vector<float> trimmed = trim_silence(samples, sample_rate);

  const double duration =
      static_cast<double>(trimmed.size()) / static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
  // Both ends are allowed, so exactly 3 s or 30 s passes. The length is that of the trimmed audio,
  // so silence at the ends does not count.
  if (duration < 3.0 || duration > 30.0) {
    result.issues.emplace_back("duration");
  }

  float peak = 0.0F;
  double sum = 0.0;
  for (const float v : trimmed) {
    peak = std::max(peak, std::fabs(v));
    sum += static_cast<double>(v) * v;
  }
  const float rms = trimmed.empty() ? 0.0F : static_cast<float>(std::sqrt(sum / static_cast<double>(trimmed.size())));
  if (trimmed.empty() || peak < 0.05F || rms < 0.01F || peak / std::max(rms, 1e-6F) < 3.0F) {
    result.issues.emplace_back("level");
  }

  result.spread = level_spread_db(trimmed, sample_rate);
  if (result.spread < 20.0F) {
    result.issues.emplace_back("snr");
  }

  result.quality = voice_quality::score(trimmed, sample_rate, resources_dir);
  if (result.quality) {
    // Both limits are tested separately, so one recording can get "background" and "signal";
    // enrolment logs a single reason.
    if (result.quality->bak < 3.5F) {
      result.issues.emplace_back("background");
    }
    if (result.quality->sig < 3.0F) {
      result.issues.emplace_back("signal");
    }
  }
  return result;
}

RecordingAssessment assess_recording(std::span<const float> samples, std::uint32_t sample_rate) {
  return assess_recording(samples, sample_rate, voice_quality::bundled_resources_dir());
}

}  // namespace kavrel::tts::service
