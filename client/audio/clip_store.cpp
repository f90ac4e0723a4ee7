#include "client/audio/clip_store.h"

#include <chrono>

#include <nlohmann/json.hpp>

namespace kavrel::client::audio {

std::expected<AudioSample, std::string> AudioSample::from_args(const json::Value& args) {
  if (!args.is_object()) return std::unexpected(std::string("expected an object"));
  AudioSample s;
  auto ref = args.find("client_sample_ref");
  if (ref == args.end()) return std::unexpected(std::string("missing field `client_sample_ref`"));
  if (!ref->is_string()) return std::unexpected(std::string("field `client_sample_ref` is not a string"));
  s.client_sample_ref = ref->get<std::string>();
  auto lang = args.find("language");
  if (lang == args.end()) return std::unexpected(std::string("missing field `language`"));
  if (!lang->is_string()) return std::unexpected(std::string("field `language` is not a string"));
  s.language = lang->get<std::string>();
  auto conf = args.find("confidence");
  if (conf == args.end()) return std::unexpected(std::string("missing field `confidence`"));
  if (!conf->is_number()) return std::unexpected(std::string("field `confidence` is not a number"));
  s.confidence = conf->get<double>();
  return s;
}

UploaderSignals::UploaderSignals() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  last_activity.store(now.count() < 0 ? 0 : now.count());
}

void UploaderSignals::mark_discarded(std::string_view) {}

bool AppClipStore::put(std::optional<std::string>, AudioSample) { return false; }

void AppClipStore::remove_clip(std::string_view) {}

}  // namespace kavrel::client::audio
