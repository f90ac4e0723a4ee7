#pragma once
// Background downloads and fetches the recognition tier starts without
// waiting for them: the Qwen3-ASR 1.7B model, the local decoder on its own
// thread, and the Legacy models of the session's languages. A job that makes
// a model available asks for a new tier decision through the tier hook.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/models/legacy_models.h"

namespace kavrel::asr::qwen {
class QwenRuntimeState;
}  // namespace kavrel::asr::qwen
namespace kavrel::resources {
class ResourceManager;
}  // namespace kavrel::resources

namespace kavrel::session::tier {

inline constexpr std::string_view kDecoderFetchThreadName = "qwen-decoder-fetch";

// Acquires the 1.7B encoder (when `large_missing`) and then the 1.7B decoder (when `unverified`);
// the first failure ends the list. Clears the large-download started flag, and asks for a new
// decision when the encoder or the decoder became ready and no engine is busy.
boost::asio::awaitable<void> fetch_large_model(std::shared_ptr<resources::ResourceManager> manager,
                                               bool large_missing, bool unverified);

// Starts the detached "qwen-decoder-fetch" thread unless a fetch is in flight; true when this call
// started one.
bool spawn_decoder_fetch(std::shared_ptr<asr::qwen::QwenRuntimeState> runtime);
// The thread's body: fetches the local decoder, clears `in_flight`, and on success asks for a new
// decision.
void decoder_fetch_thread(std::shared_ptr<asr::qwen::QwenRuntimeState> runtime, std::atomic<bool>& in_flight);

// The INT8 model resource of the language's row of the Legacy model table, or none: the code
// must equal the row's language ignoring ASCII case, whole code ("en-US" finds nothing).
std::optional<std::string_view> legacy_model_for(std::string_view code);

// The download that holds the local recognizer of `code`, and the Whisper model it is when it is
// one: the language's own model (none for a language without one) where `manager` lists it; else,
// for a language Whisper hears and for "auto", the Whisper model models::whisper_model_for picks
// on `computer` (its default for the language there: models::whisper_default) with the store's
// ready resources as the installed ones and its listed resources as the offered ones (the
// language's default where it is ready or listed, also while another Whisper model serves; else
// the larger ready one, else the larger listed one); else the language's own model, or none.
// Without a manager, the language's own model.
struct RecognizerDownload {
  std::string resource;
  const models::WhisperModel* whisper = nullptr;
};
std::optional<RecognizerDownload> recognizer_download_for(std::string_view code,
                                                          const resources::ResourceManager* manager,
                                                          const models::Computer& computer = models::this_computer());
// The resource of recognizer_download_for.
std::optional<std::string> recognizer_resource_for(std::string_view code, const resources::ResourceManager* manager,
                                                   const models::Computer& computer = models::this_computer());

// Queues in the background the Legacy model (or the Whisper model in its place) of each language
// that has one.
boost::asio::awaitable<void> queue_legacy_downloads(std::shared_ptr<resources::ResourceManager> manager,
                                                    std::vector<std::string> languages);

}  // namespace kavrel::session::tier
