#pragma once
// A voice recording as enrolment reads it: any PCM integer or 32-bit float WAV
// file, mixed down to mono and resampled to the 16 kHz of the speaker encoder
// and the speech tokenizer and the 24 kHz of the flow front.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/tts/cosy/cosy_errors.h"

namespace kavrel::tts::cosy::engine {

struct VoiceRecording {
  std::vector<float> at16k;
  std::vector<float> at24k;
};

// A WAV file's samples mixed down to mono, with its rate.
struct MonoWav {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};

// Decodes a WAV file's bytes: integer samples become value / 2^(bits - 1),
// float ones are taken as they are, each group of `channels` samples becomes
// their mean. Refused with a text: a file that is not RIFF/WAVE, a header of 0
// channels or rate 0, a sample format other than PCM 8/16/24/32 bit or float
// 32 bit, a missing format or data chunk, and a data chunk cut short.
std::expected<MonoWav, std::string> decode_wav(std::span<const std::uint8_t> bytes);

// The file at `path` at 16 kHz and at 24 kHz; the audio error "<path>: <reason>"
// when it cannot be read or decoded.
std::expected<VoiceRecording, CosyError> load_voice_recording(const std::filesystem::path& path);

// `samples` from `from` Hz to `to` Hz with a band-limited resampler: a copy when
// the rates are equal, else round(n x to / from) samples (half away from zero).
std::expected<std::vector<float>, CosyError> resample(std::span<const float> samples, std::uint32_t from,
                                                      std::uint32_t to);

}  // namespace kavrel::tts::cosy::engine
