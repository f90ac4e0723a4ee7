#pragma once
// The two Qwen3-ASR model sizes and their resource slots.
//
// Each size is one constant `QwenModelSpec`: the 0.6B model ("standard" in
// role paths) and the 1.7B model ("large"). Its files live in two slots of the
// resource store, an encoder slot and a decoder slot, each a folder carrying a
// manifest ("slot.json", or the older "qwen-encoder.json" / "qwen-decoder.json").
// The checks here read file metadata and the manifest only; none of them ever
// fails: anything missing, unreadable or malformed answers false (or none).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::asr::qwen {

struct QwenModelSpec {
  std::string_view id;
  std::string_view encoder_slot;  // resource id "category/name"
  std::string_view decoder_slot;
  std::string_view family;  // compared with the manifest's "family" byte for byte
  std::array<std::string_view, 4> encoder_file_table;
  std::size_t encoder_file_count;
  std::array<std::string_view, 3> encoder_role;
  std::array<std::string_view, 3> decoder_role;
  std::string_view stream_path;  // the speech gateway's streaming route
  std::string_view audio_path;   // the speech gateway's cloud-audio route
  std::uint64_t n_embd;          // embedding width
  // Sizing constants carried with the record (no reader in the recognition code).
  std::array<std::uint64_t, 8> sizing;

  constexpr std::span<const std::string_view> encoder_files() const noexcept {
    return std::span<const std::string_view>(encoder_file_table.data(), encoder_file_count);
  }
  friend constexpr bool operator==(const QwenModelSpec&, const QwenModelSpec&) = default;
};

inline constexpr QwenModelSpec QWEN3_ASR_0_6B{
    "qwen3-asr-0.6b",
    "asr/qwen3-asr-0_6b-encoder-v1",
    "asr/qwen3-asr-0_6b-decoder-v1",
    "qwen3-asr-0_6b-onnx-v1",
    {"conv_frontend.onnx", "encoder.onnx", "encoder.onnx.data", "tokenizer/tokenizer.json"},
    4,
    {"speech", "standard", "encoder"},
    {"speech", "standard", "decoder"},
    "/v1/stream",
    "/v1/audio",
    1024,
    {700, 1500, 3072, 3221225472ull, 4831838208ull, 0, 1024, 2048}};

inline constexpr QwenModelSpec QWEN3_ASR_1_7B{
    "qwen3-asr-1.7b",
    "asr/qwen3-asr-1_7b-encoder-v1",
    "asr/qwen3-asr-1_7b-decoder-v1",
    "qwen3-asr-1_7b-gguf-v1",
    {"mmproj.gguf", "vocab.gguf", "tokenizer/tokenizer.json", ""},
    3,
    {"speech", "large", "encoder"},
    {"speech", "large", "decoder"},
    "/v1/stream-17b",
    "/v1/audio-17b",
    2048,
    {1500, 2500, 4096, 4294967296ull, 8589934592ull, 2147483648ull, 1024, 2048}};

// Which of the two constants (by identity).
inline bool is_large(const QwenModelSpec& spec) noexcept { return &spec == &QWEN3_ASR_1_7B; }

// The one required file of either size's decoder slot.
inline constexpr std::string_view kDecoderFile = "decoder.gguf";
inline constexpr std::string_view kSlotManifest = "slot.json";
inline constexpr std::string_view kLegacyEncoderManifest = "qwen-encoder.json";
inline constexpr std::string_view kLegacyDecoderManifest = "qwen-decoder.json";

// One file of a slot manifest.
struct AssetFile {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// A slot's manifest ("slot.json"): unknown keys are ignored, a key given twice
// or anything but white space after the object makes it invalid; in "files"
// a path given twice keeps its later entry.
struct AssetManifest {
  std::uint32_t schema_version = 0;
  std::string family;
  std::string tokenizer_sha256;
  std::optional<std::uint32_t> n_embd;  // absent or null: 1024
  std::map<std::string, AssetFile> files;
};

namespace model_select {

// The manifest of the first of "slot.json" and `legacy_name` in `dir` that
// reads and passes every check for `spec` and the `required` files (relative
// "/" paths, each listed with a non-zero size and a 64-character digest, and
// present as a regular file of that size, links followed); none otherwise.
std::optional<AssetManifest> check_asset_manifest(const QwenModelSpec& spec, const std::filesystem::path& dir,
                                                  std::string_view legacy_name,
                                                  std::span<const std::string_view> required);
// dir/"slot.json" when that is a regular file, else dir/legacy_name when that is one, else none.
std::optional<std::filesystem::path> manifest_path(const std::filesystem::path& dir, std::string_view legacy_name);

// Slot folder predicates.
bool large_decoder_slot_valid(const std::filesystem::path& dir);
bool small_decoder_slot_valid(const std::filesystem::path& dir);
bool large_encoder_slot_valid(const std::filesystem::path& dir);
bool small_encoder_slot_valid(const std::filesystem::path& dir);
// The 0.6B encoder files are non-empty regular files, and a manifest there (when
// one exists) passes; a folder without any manifest passes.
bool small_encoder_installed(const std::filesystem::path& dir);
// The decoder slot's manifest passes, the encoder slot's manifest (when one
// exists; for the 1.7B model one must) passes its header checks, and the
// SHA-256 of the encoder's "tokenizer/tokenizer.json" is the decoder manifest's
// "tokenizer_sha256".
bool slot_files_verified(const QwenModelSpec& spec, const std::filesystem::path& encoder_dir,
                         const std::filesystem::path& decoder_dir);

// The folder holds a "tokenizer" folder, "decoder.gguf" or "decoder.onnx", and
// either "conv_frontend.onnx" with "encoder.onnx" or "mmproj.gguf" (regular
// files; sizes are not tested).
bool small_model_files_present(const std::filesystem::path& dir);

}  // namespace model_select

namespace loader {
// A regular file (links followed) of more than zero bytes.
bool is_nonempty_file(const std::filesystem::path& path);
}  // namespace loader

}  // namespace kavrel::asr::qwen

KAVREL_JSON_DECLARE(kavrel::asr::qwen::AssetFile);
KAVREL_JSON_DECLARE(kavrel::asr::qwen::AssetManifest);
