#pragma once
// The privacy page: crash reports, session statistics and the cloud-processing
// choice, and two telemetry commands of the main window (the session
// timelines, a result marked as rendered). The switches live in the privacy
// section of config.json; the cloud-processing choice lives in the engine.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "client/commands/dispatch/command_call.h"
#include "core/json/value_fwd.h"

namespace kavrel::config {
struct Config;
}

namespace kavrel::commands::privacy_settings {

// The page's cloud-processing state of an engine reply's "cloud_audio"
// snapshot ({"available","choice","active","offerPending"}), or null when the
// snapshot is missing or not an object.
json::Value cloud_audio_state(const json::Value& snapshot);
// "model" of the decoder state when a non-empty string.
std::optional<std::string> decoder_model(const json::Value& decoder_state);
// The arguments of "asr.set_cloud_audio" for the page's choice and copy version.
std::expected<json::Value, std::string> set_cloud_audio_args(const std::optional<std::string>& choice,
                                                             std::optional<std::uint32_t> copy_version);
// The page's reply text for the settings, the "asr.cloud_assist" reply and the decoder state.
std::string preferences_reply_text(const config::Config& settings, const json::Value& cloud_assist,
                                   const json::Value& decoder_state);
// Removes every queued item of the telemetry queue folder `dir` (a missing folder is nothing to do).
void purge_queue(const std::filesystem::path& dir);

boost::asio::awaitable<Outcome> privacy_get_preferences(Call& call);
boost::asio::awaitable<Outcome> privacy_update_preferences(Call& call);
boost::asio::awaitable<Outcome> privacy_set_cloud_audio(Call& call);
boost::asio::awaitable<Outcome> telemetry_get_session_timelines(Call& call);
boost::asio::awaitable<Outcome> telemetry_mark_rendered(Call& call);

}  // namespace kavrel::commands::privacy_settings
