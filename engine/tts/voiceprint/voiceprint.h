#pragma once
// Voiceprint enrolment: a recording becomes the SpeakerConditioning that
// synthesis speaks in. Two ONNX Runtime models (the CAM++ speaker encoder and
// the speech tokenizer) and three feature extractors are run over the
// recording, so the result is cached on disk in a voiceprint file
// ("KCOSYVP1") and reused while the recording does not change.
//
// Voiceprint file (little-endian, 4 bytes a value, no padding):
//   "KCOSYVP1" | u32 E | u32 K | u32 F | E x f32 embedding | K x i32 tokens | F x f32 features
// exactly 20 + 4 x (E + K + F) bytes. Enrolment writes E = 192 and F = 160 x K.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/inference/ort/session.h"
#include "engine/tts/cosy/cosy_errors.h"
#include "engine/tts/voiceprint/features.h"
#include "engine/tts/cosy/speaker_conditioning.h"

namespace kavrel::platform {
struct PathEnv;
}

namespace kavrel::tts::cosy {

struct EnrollerModelPaths {
  std::filesystem::path campplus;        // campplus.onnx
  std::filesystem::path tokenizer;       // speech_tokenizer_v2.onnx
  std::filesystem::path whisper_filters; // mel_filters_whisper128.f32.bin, 128 x 201
  std::filesystem::path matcha_filters;  // mel_filters_matcha80.f32.bin, 80 x 961
};

struct EnrollerSessions {
  std::unique_ptr<inference::Session> campplus;
  std::unique_ptr<inference::Session> tokenizer;
  features::FilterBank whisper;
  features::FilterBank matcha;
};

// Where voiceprint files go and which recordings have names of their own.
struct VoiceLocations {
  std::filesystem::path cache_dir;      // <content>/voice/cache
  std::filesystem::path learned_voice;  // the learned voice's "my_voice.wav"
  // The folders of the installed voice presets, in the order they are searched.
  std::vector<std::filesystem::path> preset_dirs;

  // The engine's folders under the data folder of `env`.
  static VoiceLocations of(const platform::PathEnv& env);
  // The installed preset recording "<name>.wav" (the name kept to ASCII letters,
  // digits, "-" and "_"), in the first preset folder that holds it; else in the first folder.
  [[nodiscard]] std::filesystem::path preset_recording(std::string_view name) const;
};

namespace voiceprint {

inline constexpr std::size_t kMaxPromptTokens = 150;
inline constexpr std::size_t kMinSamples16k = 16'000;
inline constexpr std::size_t kMinSamples24k = 24'000;
inline constexpr std::size_t kMaxSamples16k = 480'000;  // the first 30 s
inline constexpr std::size_t kMaxSamples24k = 720'000;

// The voiceprint file of a recording (its folder created): "my_voice.cond" for
// the learned voice, "<stem>.cond" for an installed preset, else
// "file/<A>-<B>.cond" with A from the recording's real path and B from its size
// and modification time (the first 8 bytes of their SHA-256, in hex).
std::filesystem::path cache_path(const std::filesystem::path& recording, const VoiceLocations& where);
// The two paths name the same file (equal components, or equal real paths).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// A voiceprint file's conditioning; "voiceprint cache" for a file too short,
// of another magic or of another size than its counts give.
std::expected<SpeakerConditioning, IoError> read_file(const std::filesystem::path& path);
std::expected<void, IoError> write_file(const std::filesystem::path& path, const SpeakerConditioning& conditioning);

// The two models on CPU sessions and the two filter banks; the first failure.
std::expected<EnrollerSessions, VoiceprintError> open_enroller(const EnrollerModelPaths& paths);
std::expected<std::unique_ptr<inference::Session>, VoiceprintError> open_session(const std::filesystem::path& model);

// The conditioning of one recording at 16 kHz and at 24 kHz. Every model
// output is checked against the shape read before it is read.
std::expected<SpeakerConditioning, VoiceprintError> conditioning(EnrollerSessions& sessions,
                                                                 std::span<const float> at16k,
                                                                 std::span<const float> at24k);

// Enrols one recording: its voiceprint file when it is not older than the recording, else the
// models over the recording. `sessions` are opened here when empty and emptied after a success
// (kept after a failed conditioning, for the next try).
std::expected<SpeakerConditioning, CosyError> enroll(std::optional<EnrollerSessions>& sessions,
                                                     const EnrollerModelPaths& models, const VoiceLocations& where,
                                                     const std::filesystem::path& recording);

}  // namespace voiceprint

// The engine's enrolment: cached voiceprints first, else the models, opened on
// first need and dropped after each successful enrolment.
class VoiceEnroller {
 public:
  VoiceEnroller(EnrollerModelPaths models, VoiceLocations where)
      : models_(std::move(models)), where_(std::move(where)) {}

  std::expected<SpeakerConditioning, CosyError> enroll(const std::filesystem::path& recording) {
    return voiceprint::enroll(sessions_, models_, where_, recording);
  }
  // Whether the enroller's models are open (between a failed conditioning and the next try).
  [[nodiscard]] bool sessions_open() const noexcept { return sessions_.has_value(); }

 private:
  EnrollerModelPaths models_;
  VoiceLocations where_;
  std::optional<EnrollerSessions> sessions_;
};

}  // namespace kavrel::tts::cosy
