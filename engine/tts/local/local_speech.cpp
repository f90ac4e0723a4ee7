/*
 * Turns one text into samples with whichever engine the slot holds. Both free functions go through
 * one dispatcher, which picks the engine, runs it and leaves the statistics and speaker path in
 * the slot; the slot adapter at the end calls them for the request run and reduces errors to text.
 * CosyVoice2 pulls its voice, language model and random generator through the parts object. The
 * recording cache stands apart and works only through the enrol function it was given.
 */
#include "engine/tts/local/local_speech.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace kavrel::tts {

using inference::llama::LlamaError;

// The modification time is read before enrolment, so a file rewritten meanwhile is stored under
// its older time and enrolled again on the next call. A recording whose time cannot be read is an
// error even when an entry for it exists.
std::expected<cosy::SpeakerConditioning, cosy::CosyError> VoiceCache::load(const std::filesystem::path& recording) {
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(recording, error);
  if (error) return std::unexpected(cosy::CosyError{cosy::VoiceprintError{cosy::IoError::from(error)}});
  // Equality rather than "newer than": a recording replaced by an older file is also enrolled
  // again.
  if (const auto found = entries_.find(recording); found != entries_.end() && found->second.modified == modified) {
    return found->second.conditioning;
  }
  auto enrolled = enroll_(recording);
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  // Replaces the entry of a changed recording, which a plain insert would keep. A failed enrolment
  // has returned by now, so the old entry stays but no longer matches the file's time.
  entries_.insert_or_assign(recording, Entry{modified, *enrolled});
  return enrolled;
}

std::expected<cosy::SpeakerConditioning, cosy::CosyError> CosyEngineParts::load_voice(
    const std::filesystem::path& recording) {
  // Calling an empty std::function would throw; the missing hook becomes an ordinary error
  // instead.
  if (!voices_.conditioning) {
    return std::unexpected(cosy::CosyError{cosy::VoiceprintError::message("no voice conditioning is installed in this engine")});
  }
  return voices_.conditioning(engine_, recording);
}

std::filesystem::path CosyEngineParts::preset_recording(std::string_view name) {
  return voices_.preset_recording ? voices_.preset_recording(name) : std::filesystem::path{};
}

std::expected<cosy::VoiceLm*, cosy::CosyError> CosyEngineParts::ensure_lm() {
  if (auto ensured = engine_.ensure_lm(); !ensured) return std::unexpected(std::move(ensured.error()));
  // A successful load is still checked for a null model, so a caller that gets a value can use the
  // pointer without testing it.
  if (engine_.lm() == nullptr) return std::unexpected(cosy::CosyError{cosy::LmError::message("no language model")});
  return engine_.lm();
}

namespace {

// The count is kept beside the samples because the CosyVoice2 report carries its own, and the
// streaming form returns that count rather than the vector's size.
struct Spoken {
  std::vector<float> samples;
  std::size_t count = 0;
};

// Tries CosyVoice2, then Piper, then the talker. The slot's statistics and speaker path are
// written only after the engine has succeeded, so a failed run leaves those of the previous one in
// place. An empty `deliver` means the caller wants only the returned samples.
std::expected<Spoken, LlamaError> speak_with(LocalEngine& slot, const VoiceSource& voices, std::string_view text,
                                             std::string_view language, const cosy::VoiceSampling& sampling,
                                             std::uint32_t max_frames,
                                             const std::optional<std::filesystem::path>& voice,
                                             const cosy::AudioDelivery& deliver) {
  if (cosy::CosyEngine* engine = slot.cosy_engine()) {
    CosyEngineParts parts(*engine, voices);
    auto report = cosy::speak_text(parts, text, language, sampling, voice, deliver);
    if (!report) return std::unexpected(LlamaError::call_failed(report.error().text()));
    slot.last_stats = report->stats;
    slot.last_speaker_path = report->speaker.string();
    return Spoken{std::move(report->samples), report->sample_count};
  }
  if (piper::PiperVoice* voice_on_cpu = slot.piper_voice()) {
    // One voice: the requested recording is not used.
    const auto started = std::chrono::steady_clock::now();
    auto samples = voice_on_cpu->speak(text, language);
    if (!samples) return std::unexpected(LlamaError::call_failed(samples.error()));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    cosy::SynthStats stats;
    stats.synthesis_ms = static_cast<std::uint64_t>(took.count());
    // Multiplied before dividing to keep the milliseconds: 36000 samples at 24000 Hz give 1500.
    // The lower bound of 1 prevents a division by zero.
    stats.audio_ms = samples->size() * 1000 / std::max<std::uint32_t>(voice_on_cpu->sample_rate(), 1);
    slot.last_stats = stats;
    slot.last_speaker_path.reset();
    // Piper's clip is complete by now, so it goes out as a single delivery; an empty clip is not
    // delivered at all.
    if (deliver && !samples->empty()) deliver(*samples);
    // Taken before the samples are moved out.
    const std::size_t count = samples->size();
    return Spoken{std::move(*samples), count};
  }
  auto* talker = std::get_if<std::unique_ptr<cosy::QwenTalker>>(&slot.engine);
  // A default-made slot holds a null talker, the variant's first alternative, and ends here. So
  // does a slot whose CosyVoice2 or Piper pointer is null, since both lookups above then gave
  // null.
  if (talker == nullptr || !*talker) return std::unexpected(LlamaError::call_failed("no local speech engine is loaded"));
  // Without a resolver the talker runs with no speaker reference, and the speaker path is cleared
  // below.
  const std::optional<std::filesystem::path> speaker = voices.resolve_preset ? voices.resolve_preset(voice) : std::nullopt;
  auto output = (*talker)->generate(
      cosy::TalkerText{.text = text, .language = language, .sampling = sampling, .max_frames = max_frames,
                       .speaker = speaker},
      deliver);
  if (!output) return std::unexpected(std::move(output.error()));
  slot.last_stats = output->stats;
  slot.last_speaker_path = speaker ? std::optional{speaker->string()} : std::nullopt;
  const std::size_t count = output->samples.size();
  return Spoken{std::move(output->samples), count};
}

}  // namespace

std::expected<std::vector<float>, LlamaError> synthesize(LocalEngine& slot, const VoiceSource& voices,
                                                         std::string_view text, std::string_view language,
                                                         const cosy::VoiceSampling& sampling, std::uint32_t max_frames,
                                                         const std::optional<std::filesystem::path>& voice) {
  auto spoken = speak_with(slot, voices, text, language, sampling, max_frames, voice, {});
  if (!spoken) return std::unexpected(std::move(spoken.error()));
  return std::move(spoken->samples);
}

std::expected<std::size_t, LlamaError> speak_streaming(LocalEngine& slot, const VoiceSource& voices,
                                                       std::string_view text, std::string_view language,
                                                       const cosy::VoiceSampling& sampling, std::uint32_t max_frames,
                                                       const std::optional<std::filesystem::path>& voice,
                                                       const cosy::AudioDelivery& deliver) {
  auto spoken = speak_with(slot, voices, text, language, sampling, max_frames, voice, deliver);
  if (!spoken) return std::unexpected(std::move(spoken.error()));
  return spoken->count;
}

std::uint32_t SlotVoice::sample_rate() const {
  // A slot whose rate was never set holds 0; 1 is reported instead, so the result can be used as a
  // divisor.
  return slot_.sample_rate > 0 ? static_cast<std::uint32_t>(slot_.sample_rate) : 1U;
}

// Only a CosyVoice2 engine can be loaded without its language model; for the talker, Piper or an
// empty slot the answer is true.
bool SlotVoice::resident() const {
  cosy::CosyEngine* engine = slot_.cosy_engine();
  return engine == nullptr || engine->lm() != nullptr;
}

std::expected<std::size_t, std::string> SlotVoice::speak(const cosy::request::EngineSpeech& speech,
                                                         const cosy::AudioDelivery& deliver) {
  auto spoken = speak_streaming(slot_, voices_, speech.text, speech.language, speech.sampling, speech.max_frames,
                                speech.voice, deliver);
  if (!spoken) return std::unexpected(spoken.error().text());
  return *spoken;
}

std::expected<std::vector<float>, std::string> SlotVoice::synthesize(const cosy::request::EngineSpeech& speech) {
  // Qualified because the member of the same name hides the free function here.
  auto samples = tts::synthesize(slot_, voices_, speech.text, speech.language, speech.sampling, speech.max_frames,
                                 speech.voice);
  if (!samples) return std::unexpected(samples.error().text());
  return std::move(*samples);
}

}  // namespace kavrel::tts
