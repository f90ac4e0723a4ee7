/*
 * Covers both ends of the creation document: create_document builds it from the host's options,
 * and the CreateConfig description reads it strictly on the engine's side.
 */
#include "core/contract/engine_options.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::ops::OutputSide> {
  using E = kavrel::ops::OutputSide;
  static constexpr std::string_view name = "OutputSide";
  static constexpr std::array words = {word("engine", E::Engine), word("host", E::Host)};
};
KAVREL_JSON_DEFINE(kavrel::ops::OutputSide);

template <>
struct kavrel::json::Describe<kavrel::ops::CreateConfig> {
  using T = kavrel::ops::CreateConfig;
  static constexpr std::string_view name = "CreateConfig";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("distribution", &T::distribution),
      field("settings", &T::settings),
      field("persist_audio_mute", &T::persist_audio_mute).defaulted(false),
      field("owned_slots", &T::owned_slots),
      field("desktop_exclude_host", &T::desktop_exclude_host),
      field("dev_recording", &T::dev_recording),
      field("voice_output", &T::voice_output),
      field("frame_source", &T::frame_source),
  };
};
KAVREL_JSON_DEFINE(kavrel::ops::CreateConfig);

namespace kavrel::ops {

std::optional<json::Value> EngineOptions::create_document() const {
  // Anything but an object in extra is ignored. The object is copied, since extra is shared and
  // const, and the assignments below replace equal keys in the copy.
  json::Value doc = extra && extra->is_object() ? *extra : json::Value::object();
  if (distribution) doc["distribution"] = *distribution;
  if (settings) doc["settings"] = *settings;
  // False writes nothing, so a value already in extra stays; if the key is absent, the reader's
  // default gives false.
  if (persist_audio_mute) doc["persist_audio_mute"] = true;
  if (doc.empty()) return std::nullopt;
  return doc;
}

}  // namespace kavrel::ops
