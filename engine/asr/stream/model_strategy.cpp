/*
 * Maps each stream to a recognition model id through the language recorded for it. Confident
 * detections write a per-stream entry, and lookups try that entry first and the default language
 * second, against a catalogue built once in the constructor. Clearing a stream drops its entry, so
 * its next lookup goes back to the default.
 */
#include "engine/asr/stream/model_strategy.h"

#include "core/log/log.h"

namespace kavrel::asr::stream {

LidDrivenStrategy::LidDrivenStrategy(std::string default_language)
    : default_language_(std::move(default_language)), catalogue_(ModelCatalogue::build()) {}

std::optional<std::string> LidDrivenStrategy::model_for_stream(std::uint32_t stream,
                                                               const std::vector<std::string>& allowed) const {
  auto model_of = [&](std::string_view language) {
    return allowed.empty() ? catalogue_.find(language) : catalogue_.model_for(language, allowed);
  };
  if (auto it = streams_.find(stream); it != streams_.end()) {
    // A stream language without an eligible model falls through: a stream in "ja" with no "ja"
    // model in `allowed` gets the default language's model, or none if that has no match either.
    if (auto model = model_of(it->second.language)) return model;
  }
  return model_of(default_language_);
}

void LidDrivenStrategy::on_language_detected(std::uint32_t stream, std::string_view language, bool confident,
                                             float confidence) {
  if (!confident) return;
  // The first confident detection creates the entry here with an empty language, so the comparison
  // below then counts as a change unless the detected code is empty too.
  auto& entry = streams_[stream];
  if (entry.language != language) {
    KLOG_INFO("[LidDrivenStrategy] Stream {}: Language changed {} -> {}", stream, entry.language, language);
    entry.language = std::string(language);
  }
  entry.confidence = confidence;
}

std::optional<std::string> LidDrivenStrategy::stream_language(std::uint32_t stream) const {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return std::nullopt;
  return it->second.language;
}

bool LidDrivenStrategy::needs_model_switch(std::uint32_t stream, std::string_view model_id) const {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return false;
  const std::string& language = it->second.language;
  if (model_id.find(language) != std::string_view::npos) return false;
  // Cantonese also accepts ids containing "sensevoice", which need not contain "yue"; without
  // this, such a model would be reported as needing a switch.
  if (language == "yue" && model_id.find("sensevoice") != std::string_view::npos) return false;
  return true;
}

void LidDrivenStrategy::clear_stream(std::uint32_t stream) { streams_.erase(stream); }

void LidDrivenStrategy::clear_stream_logged(std::uint32_t stream) {
  if (streams_.erase(stream) > 0) KLOG_INFO("[LidDrivenStrategy] Cleared confident language for stream {}", stream);
}

void LidDrivenStrategy::set_default_language(std::string_view language) {
  default_language_ = std::string(language);
  KLOG_INFO("[LidDrivenStrategy] Default language set to: {}", language);
}

}  // namespace kavrel::asr::stream
