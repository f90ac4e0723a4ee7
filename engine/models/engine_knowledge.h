#pragma once
// What the engine knows for "engine.status" and the "models." operations: the
// summary document built from the recognition handler's two reports, the
// checked list of capabilities, the resource ids one capability needs for a
// set of languages, the word that tells the front end where the local speech
// model stands, and whether a resource's stored folder holds anything.
// Everything here is synchronous and has no side effects.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/op_error.h"
#include "core/json/value_fwd.h"

namespace kavrel::storage {
struct StorageDirs;
}

namespace kavrel::models {

// The four capabilities, in the order the refusal lists them.
inline constexpr std::string_view kCapabilities[] = {"speech", "text", "screen", "voice"};

// The resources every "speech" request needs besides the recognizers.
inline constexpr std::string_view kSentenceSegmenterResource = "segmenters/sat-3l-sm";
inline constexpr std::string_view kSpeechEncoderResource = "asr/qwen3-asr-0_6b-encoder-v1";
// The screen reader's packs; the Cyrillic one only for Cyrillic-script languages.
inline constexpr std::string_view kScreenTextResource = "runtime/paddleocr-v6-small";
inline constexpr std::string_view kScreenCyrillicResource = "runtime/paddleocr-cyrillic-v5";
// The speech-synthesis engine's resources.
inline constexpr std::string_view kSynthesisEngineResources[] = {"tts/cosyvoice2-0_5b", "runtime/llama-vulkan-tts"};

// The "engine.status" document from the replies of "asr.cloud_assist" and "asr.model"; never
// fails (missing or mistyped members give null or the fall-back words).
json::Value engine_status(const json::Value& cloud_assist, const json::Value& model);

// An empty list gives ["speech"]; otherwise each entry in order, first occurrences only. The
// first entry that is not one of the four fails with invalid_args "unknown capability '{entry}'
// (speech|text|screen|voice)".
std::expected<std::vector<std::string>, ops::OpError> parse_capabilities(std::span<const std::string> entries);

// A language tag's primary code: the tag up to its first "-" or "_".
std::string_view primary_code(std::string_view tag) noexcept;
// ru, uk, be, bg, sr, mk, kk, ky, tg, mn, ba, tt, compared exactly.
bool is_cyrillic_language(std::string_view code) noexcept;

// The resource ids `capability` needs for `languages`, sorted in byte order without repeats
// ("text", and any name that is not a capability, need none).
std::vector<std::string> resources_for(std::string_view capability, std::span<const std::string> languages);

// What the local speech model's word is made of: the recognition runtime's flags and checks.
struct LocalModelFacts {
  bool usable_model_installed = false;  // a usable local model is installed
  bool download_running = false;        // a local-model download is under way
  bool hardware_tier_known = false;
  bool gpu_left_unchecked = false;      // the machine's GPU is of the class the runtime does not check
  bool cannot_run_here = false;         // the runtime's answer: the local model cannot run on this machine
  bool selected_decoder_installed = false;  // the selected model's decoder is installed and verified
};
// "ready", "downloading", "not_for_this_device" or "absent", first match in that order.
std::string_view local_model_word(const LocalModelFacts& facts) noexcept;

// True when the resource's stored folder (storage roles) exists, can be listed and holds an
// entry; false for an id without a folder and on any file-system error.
bool resource_present(const storage::StorageDirs& dirs, std::string_view id) noexcept;

}  // namespace kavrel::models
