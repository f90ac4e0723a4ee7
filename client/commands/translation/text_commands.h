#pragma once
// Bodies of the one-off translation commands beside a running session: a text
// through the engine's translation router, the text of one picture recognised
// and translated, the on-device translation pairs and the language settings
// page, and the speech-processing thresholds of the settings.
//
// They reach the engine and the settings through the engine commands' context
// (engine_context.h); before it is installed they answer that the service is
// not available.

#include <boost/asio/awaitable.hpp>

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands::text {

// "translate_text" {text, sourceLang, targetLang}: the engine's "mt.translate"
// reply as it came (its keys in ascending order).
boost::asio::awaitable<Outcome> translate_text(Call& call);

// "image_ocr_translate" {imageBase64, targetLang, requestId?}: the engine's
// "ocr.recognize_translate" result with exactly its documented keys.
boost::asio::awaitable<Outcome> image_ocr_translate(Call& call);

// "apple_mt_pair_status" {source, target}: "installed", "supported" or
// "unsupported", as the engine answers.
boost::asio::awaitable<Outcome> apple_mt_pair_status(Call& call);
// "apple_mt_prepare_pair" {source, target}: null once the engine made the
// pair's language data ready.
boost::asio::awaitable<Outcome> apple_mt_prepare_pair(Call& call);
// "apple_mt_open_language_settings": opens the desktop's language settings; null.
boost::asio::awaitable<Outcome> apple_mt_open_language_settings(Call& call);

// "set_processing_config" {vadThreshold, silenceThresholdMs}: stores both in
// the settings held in memory (written with the next save); null.
boost::asio::awaitable<Outcome> set_processing_config(Call& call);

}  // namespace kavrel::commands::text
