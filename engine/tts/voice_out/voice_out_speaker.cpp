#include "engine/tts/voice_out/voice_out_speaker.h"

#include <array>
#include <utility>

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::tts {
namespace {

constexpr std::array<std::string_view, 10> kSpokenBases{"zh", "en", "de", "it", "pt", "es", "ja", "ko", "fr", "ru"};

constexpr double kMinSpeed = 0.5;
constexpr double kMaxSpeed = 2.0;

// Characters of a UTF-8 text; a byte that starts no well-formed sequence counts as one.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    auto c = text::decode_utf8_at(text, i);
    i += c ? c->length : 1;
  }
  return count;
}

}  // namespace

std::string_view reason_code(VoiceOutReason reason) noexcept {
  switch (reason) {
    case VoiceOutReason::Stale:
      return "stale";
    case VoiceOutReason::UnsupportedLanguage:
      return "unsupported_language";
    case VoiceOutReason::Unloaded:
      return "unloaded";
    case VoiceOutReason::Busy:
      return "busy";
  }
  return "unloaded";
}

bool speaks_language(std::string_view code) noexcept {
  const auto cut = code.find_first_of("-_");
  const std::string_view base = cut == std::string_view::npos ? code : code.substr(0, cut);
  if (base.size() != 2) return false;
  for (auto spoken : kSpokenBases)
    if (base == spoken) return true;
  return false;
}

std::string request_id(std::string_view utterance_id, std::optional<std::uint32_t> segment) {
  std::string id(utterance_id);
  if (segment) {
    id += "-seg-";
    id += std::to_string(*segment);
  } else {
    id += "-final";
  }
  return id;
}

SynthesisSpeaker::SynthesisSpeaker(std::shared_ptr<SynthesisPort> service) : service_(std::move(service)) {}

std::optional<VoiceOutBinding> SynthesisSpeaker::binding() const { return service_->binding(); }

SpeakerCounters SynthesisSpeaker::counters() const { return service_->counters(); }

std::optional<VoiceOutReason> SynthesisSpeaker::speak(std::string_view text, std::string_view language,
                                                      std::string_view utterance_id,
                                                      std::optional<std::uint32_t> segment) {
  auto voice = service_->binding();
  if (!voice) return VoiceOutReason::Stale;
  std::string id = request_id(utterance_id, segment);
  if (!speaks_language(language)) return VoiceOutReason::UnsupportedLanguage;
  auto answer = service_->submit(SynthesisRequest{std::string(text), std::string(language), std::move(id),
                                                  std::move(*voice)});
  if (!answer) return VoiceOutReason::Unloaded;
  if (*answer == QueueAnswer::Refused) return VoiceOutReason::Busy;
  return std::nullopt;
}

void SynthesisSpeaker::prewarm(std::string_view text, std::string_view language) {
  auto voice = service_->binding();
  if (!voice || !speaks_language(language)) return;
  if (text::is_blank(text) || char_count(text) > kPrewarmMaxChars) return;
  // Written so that a NaN speed fails too.
  if (!(voice->speed >= kMinSpeed && voice->speed <= kMaxSpeed)) return;
  service_->prepare(text, language, *voice);
}

std::optional<VoiceOutReason> SynthesisSpeaker::ready_for(std::string_view language) const {
  if (!service_->binding()) return VoiceOutReason::Stale;
  if (!speaks_language(language)) return VoiceOutReason::UnsupportedLanguage;
  if (!service_->engine_loaded()) return VoiceOutReason::Unloaded;
  if (!service_->missing_engine_resources().empty()) return VoiceOutReason::Unloaded;
  return std::nullopt;
}


}  // namespace kavrel::tts
