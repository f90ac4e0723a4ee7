#include "engine/capi/create_config.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::capi::OutputSide> {
  using E = kavrel::capi::OutputSide;
  static constexpr std::string_view name = "OutputSide";
  static constexpr std::array words = {word("engine", E::Engine), word("host", E::Host)};
};
KAVREL_JSON_DEFINE(kavrel::capi::OutputSide);

template <>
struct kavrel::json::Describe<kavrel::capi::CreateConfig> {
  using T = kavrel::capi::CreateConfig;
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
KAVREL_JSON_DEFINE(kavrel::capi::CreateConfig);
