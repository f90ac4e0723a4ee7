/*
 * Checks a TEN VAD model file before sherpa-onnx gets it, then runs the native detector as a
 * running speech flag. `load` puts the path through a file test, a UTF-8 test and a metadata and
 * shape check, and creates the detector once they pass; the resulting object owns it until
 * destruction. `process` cuts its input into blocks that fit the scratch buffer, cleans and hands
 * over each, then reads the flag and empties the segment queue. The detector carries state from
 * call to call, so audio must arrive in stream order, with a reset between streams.
 */
#include "engine/asr/vad/ten_vad.h"

#include <charconv>
#include <system_error>
#include <vector>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "engine/inference/ort/model_metadata.h"

namespace kavrel::asr {

namespace {

constexpr std::size_t kTenFeatures = 41;
constexpr std::size_t kTenFrames = 3;
constexpr std::size_t kTenWindow = 768;
// State tensors that come besides the feature tensor: a fitting model has 1 + 4 = 5 inputs and as
// many outputs.
constexpr std::size_t kTenStates = 4;
constexpr std::int64_t kTenStateSize = 64;

// Number of comma-separated numbers in `text`, or nothing when one is not a number.
std::optional<std::size_t> count_numbers(std::string_view text) {
  // Empty text gives 0. "1, 2" gives 2, and so does "1,2," because nothing is left after the last
  // comma, while "1,,2" fails on its empty middle item.
  std::size_t count = 0;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    float value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    // The number must use up the whole item, so "1.5x" is refused, as is a value too large for a
    // float.
    if (ec != std::errc{} || end != item.data() + item.size()) {
      return std::nullopt;
    }
    ++count;
    // The last item needs its own case: npos + 1 wraps to 0, which would hand back the same text
    // and loop forever.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return count;
}

// A dimension that is fixed must equal `want`; a symbolic one (-1) is accepted.
bool dim_fits(std::int64_t dim, std::int64_t want) { return dim < 0 || dim == want; }

std::expected<void, std::string> check_ten_vad_io(const inference::ModelMetadata& meta) {
  // Counts come first, since the loop below indexes the inputs without a bounds check. Outputs are
  // compared by count alone.
  if (meta.inputs.size() != 1 + kTenStates || meta.outputs.size() != 1 + kTenStates) {
    return std::unexpected("expected " + std::to_string(1 + kTenStates) + " inputs and outputs, found " +
                           std::to_string(meta.inputs.size()) + " inputs and " +
                           std::to_string(meta.outputs.size()) + " outputs");
  }
  for (std::size_t i = 0; i <= kTenStates; ++i) {
    const auto& shape = meta.inputs[i].shape;
    // The rank is tested before the dimensions are read, so a short shape fails instead of being
    // indexed past its end. The first dimension is not compared.
    const bool fits = meta.inputs[i].element_type == "float" &&
                      (i == 0 ? shape.size() == 3 && dim_fits(shape[1], kTenFrames) && dim_fits(shape[2], kTenFeatures)
                              : shape.size() == 2 && dim_fits(shape[1], kTenStateSize));
    if (!fits) {
      return std::unexpected(i == 0 ? std::string{"input 0 is not float features [1, 3, 41]"}
                                    : "input " + std::to_string(i) + " is not a float state [1, 64]");
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_ten_vad_model(const std::filesystem::path& model) {
  auto meta = inference::read_model_metadata(model);
  if (!meta) {
    return std::unexpected(std::move(meta.error()));
  }
  // Keeps a missing key (nothing) apart from a key with an empty value, which the callers report
  // differently.
  const auto read = [&](const char* key) -> std::optional<std::string> {
    const auto it = meta->custom.find(key);
    return it == meta->custom.end() ? std::nullopt : std::optional<std::string>{it->second};
  };
  const auto type = read("model_type");
  if (!type || type->empty()) {
    return std::unexpected(std::string{"no model_type in its metadata (not a TEN VAD model with metadata)"});
  }
  if (*type != "ten-vad") {
    return std::unexpected("model_type is '" + *type + "', expected 'ten-vad'");
  }
  const std::pair<const char*, std::size_t> vectors[] = {
      {"mean", kTenFeatures}, {"inv_stddev", kTenFeatures}, {"window", kTenWindow}};
  for (const auto& [key, size] : vectors) {
    const auto value = read(key);
    if (!value) {
      return std::unexpected(std::string{key} + " is missing from its metadata");
    }
    // An empty value counts as 0 numbers and so fails the size comparison, like a list that is too
    // short.
    const auto count = count_numbers(*value);
    if (!count || *count != size) {
      return std::unexpected(std::string{key} + " in its metadata must hold " + std::to_string(size) +
                             " numbers");
    }
  }
  return check_ten_vad_io(*meta);
}

std::expected<std::unique_ptr<TenVad>, AsrError> TenVad::load(const inference::SherpaVadApi& api,
                                                              const std::filesystem::path& model,
                                                              const VadSettings& settings) {
  // The config below keeps a pointer into this string, so it must stay alive and unchanged until
  // `create` has returned.
  const std::string path = model.string();
  std::error_code ec;
  // A NUL inside the path would cut it short as a C string, so the file checked here and the one
  // opened later could differ. The error_code overload does not throw: a failed query counts as
  // not found.
  if (path.find('\0') != std::string::npos || !std::filesystem::is_regular_file(model, ec)) {
    return std::unexpected(AsrError{AsrErrorKind::model_not_found, path});
  }
  if (text::find_invalid_utf8(path) != std::string_view::npos) {
    return std::unexpected(AsrError{AsrErrorKind::model_load_failed, "Model path is not valid UTF-8: " + path});
  }
  if (auto checked = check_ten_vad_model(model); !checked) {
    return std::unexpected(AsrError{AsrErrorKind::model_load_failed, "Failed to create TEN-VAD: " + checked.error()});
  }
  inference::sherpa::SherpaOnnxVadModelConfig config{};
  config.silero_vad.model = "";
  config.sample_rate = static_cast<std::int32_t>(kVadSampleRate);
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  config.ten_vad.model = path.c_str();
  config.ten_vad.threshold = settings.threshold;
  // The settings are in milliseconds and the config in seconds: the default 800 ms becomes 0.8,
  // and 80 ms becomes 0.08.
  config.ten_vad.min_silence_duration = static_cast<float>(settings.min_silence_ms) / 1000.0F;
  config.ten_vad.min_speech_duration = static_cast<float>(settings.min_speech_ms) / 1000.0F;
  config.ten_vad.window_size = static_cast<std::int32_t>(kWindow);
  config.ten_vad.max_speech_duration = settings.max_speech_s;
  auto* detector = api.create(&config, kBufferSeconds);
  if (detector == nullptr) {
    return std::unexpected(AsrError{AsrErrorKind::model_load_failed,
                                    "Failed to create TEN-VAD: sherpa-onnx refused the settings (threshold, "
                                    "durations) or the model"});
  }
  KLOG_INFO("[VAD] TEN-VAD loaded");
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<TenVad>(new TenVad(api, detector));
}

TenVad::~TenVad() { api_.destroy(detector_); }

std::expected<VadOutput, AsrError> TenVad::process(std::span<const float> samples) {
  ++calls_;
  while (!samples.empty()) {
    // 10000 samples go over as blocks of 4096, 4096 and 1808. After a short block the rest of the
    // scratch buffer holds old samples, which is why the length passed on is n.
    const std::size_t n = std::min(samples.size(), scratch_.size());
    sanitize_samples(samples.first(n), scratch_);
    api_.accept_waveform(detector_, scratch_.data(), static_cast<std::int32_t>(n));
    samples = samples.subspan(n);
  }
  // Read once after the last block, so the answer describes the end of the chunk. An empty chunk
  // still counts as a call and reports the current flag.
  is_speech_ = api_.detected(detector_) == 1;
  // Only the running flag is used: finished segments are dropped so the
  // detector's buffer does not grow.
  while (api_.empty(detector_) != 1) {
    api_.pop(detector_);
  }
  return VadOutput{calls_, is_speech_ ? 1.0F : 0.0F, is_speech_};
}

void TenVad::reset() {
  // A full reset, not just dropping queued segments: a stream that starts
  // again must not inherit the "speech in progress" state of the old audio.
  api_.reset(detector_);
  calls_ = 0;
  is_speech_ = false;
}

}  // namespace kavrel::asr
