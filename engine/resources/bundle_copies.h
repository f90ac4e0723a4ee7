#pragma once
// The copies of resources that ship with the application, so that the engine
// works before anything is downloaded, and the checks that tell whether a
// model folder is complete.
//
// On this platform the application's shipped resources lie in
// "<prefix>/share/kavrel" (its "models" folder, or the "seed" role layout
// beside it) and its runtimes in "<prefix>/lib/kavrel/runtime"; platform/paths
// resolves both from the running executable. Without an executable path there
// are no shipped copies.
//
// Every function only reads the file system and never fails: a problem is an
// answer of false (or no copy), except that an encoder that cannot be read
// counts as usable (its warning says so).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavrel::platform {
struct PathEnv;
}

namespace kavrel::resources {

struct BundlePlaces {
  std::optional<std::filesystem::path> executable_dir;
  std::optional<std::filesystem::path> resources_dir;  // "<prefix>/share/kavrel"
  std::optional<std::filesystem::path> runtime_dir;    // "<prefix>/lib/kavrel/runtime"
};
BundlePlaces bundle_places(const platform::PathEnv& env);

// The marker a streaming transducer encoder carries in its metadata.
inline constexpr std::string_view kStreamingMarker = "decode_chunk_len";
// The marker search reads this much of the start of an encoder and, for a
// larger file, this much of its end.
inline constexpr std::size_t kMarkerWindow = std::size_t{1} << 20;

// The key file of the shipped copy of `id`; none for ids that are never
// shipped and when the shipped folders are unknown.
std::optional<std::filesystem::path> bundle_copy_for(const BundlePlaces& places, std::string_view id);
// A usable shipped copy of `id` exists.
bool qwen_asr_files_present(const BundlePlaces& places, std::string_view id);
// A shipped zipformer whose encoder is not a streaming one (it would load and
// then fail on live audio).
bool bundled_streaming_incompatible(const BundlePlaces& places, std::string_view id);

// The folder's encoder ("encoder*.onnx", an int8 one preferred) carries the
// streaming marker. True also when the encoder cannot be read.
bool bundle_encoder_is_streaming(const std::filesystem::path& folder);
// tokens.txt, a decoder and a joiner, and a streaming encoder.
bool transducer_dir_complete(const std::filesystem::path& folder);
// Some entry's name, lower-cased, starts with `prefix` and ends with ".onnx".
bool dir_has_onnx_with_prefix(const std::filesystem::path& folder, std::string_view prefix);
// The 0.6B speech model: non-empty "decoder.gguf", "mmproj.gguf" and "encoder.onnx".
bool small_model_payload_present(const std::filesystem::path& folder);
// The sentence segmenter: "model.onnx" and "tokenizer.json".
bool segmenter_payload_present(const std::filesystem::path& folder);

}  // namespace kavrel::resources
