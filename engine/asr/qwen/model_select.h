#pragma once
// The process-wide choice of the Qwen3-ASR model (0.6B or 1.7B), the user's
// model preference, and the checks of the installed model slots. The slots
// are the role folders of the storage layout under the engine's storage
// folders, installed by start-up with `set_storage_dirs`; without them every
// slot reads as not installed.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/models/roles.h"

namespace kavrel::asr::qwen {

struct QwenModelSet {
  std::string_view model_id;
  std::string_view encoder_resource;
  std::string_view decoder_resource;
  std::string_view variant_id;
  std::array<std::string_view, 4> required_files;  // unused trailing entries are empty
  std::array<std::string_view, 3> encoder_role;
  std::array<std::string_view, 3> decoder_role;
  std::string_view cloud_stream_path;
  std::string_view cloud_audio_path;
  unsigned decoder_embedding_width;
  std::array<unsigned, 3> size_figures;
  std::uint64_t min_memory;
  std::uint64_t recommended_memory;
};

inline constexpr QwenModelSet kSmallSet{
    "qwen3-asr-0.6b",
    "asr/qwen3-asr-0_6b-encoder-v1",
    "asr/qwen3-asr-0_6b-decoder-v1",
    "qwen3-asr-0_6b-onnx-v1",
    {"conv_frontend.onnx", "encoder.onnx", "encoder.onnx.data", "tokenizer/tokenizer.json"},
    {"speech", "standard", "encoder"},
    {"speech", "standard", "decoder"},
    "/v1/stream",
    "/v1/audio",
    1024,
    {700, 1500, 3072},
    3221225472ull,
    4831838208ull};

inline constexpr QwenModelSet kLargeSet{
    "qwen3-asr-1.7b",
    "asr/qwen3-asr-1_7b-encoder-v1",
    "asr/qwen3-asr-1_7b-decoder-v1",
    "qwen3-asr-1_7b-gguf-v1",
    {"mmproj.gguf", "vocab.gguf", "tokenizer/tokenizer.json", ""},
    {"speech", "large", "encoder"},
    {"speech", "large", "decoder"},
    "/v1/stream-17b",
    "/v1/audio-17b",
    2048,
    {1500, 2500, 4096},
    4294967296ull,
    8589934592ull};

inline bool is_large(const QwenModelSet& set) noexcept { return set.model_id == kLargeSet.model_id; }

namespace model_select {

enum class LargeNotChosen : std::uint8_t {
  VramTotal = 0,
  VramFree = 1,
  Assets = 2,
  CloudUnavailable = 3,
  Preference = 4,
  Refused = 5,
  None = 6,
};
std::string_view reason_name(LargeNotChosen r) noexcept;  // "vram_total", ..., "refused"; "none"

enum class ModelRoute : std::uint8_t { Local = 0, Split = 1, CloudAudio = 2 };
std::string_view route_name(ModelRoute r) noexcept;  // "local", "split", "cloud_audio"

struct ModelChoice {
  const QwenModelSet* set = &kSmallSet;
  LargeNotChosen reason = LargeNotChosen::None;
  ModelRoute route = ModelRoute::Local;
  bool large_missing = false;
  bool unverified = false;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// The published choice (initially the 0.6B set, reason none, route local).
ModelChoice current_choice();
const QwenModelSet& selected_model_set();
// Publishes under the slot's mutex; logs "[ASR-MODE] model: {id} ({route})" with
// "; large not chosen: {reason}" when it changed; answers whether it changed.
bool publish_choice(const ModelChoice& choice, bool pinned);
bool choice_pinned();
void clear_pin();

enum class Preference : std::uint8_t { Auto = 0, Base = 1, Large = 2 };
struct PreferenceState {
  Preference preference = Preference::Auto;
  bool large_failed = false;  // for this run: once set, the 0.6B model serves until the process ends
  std::optional<std::string> refusal_note;
};
PreferenceState preference_state();
void set_preference(Preference p);
void set_large_failed();
void set_refusal_note(std::optional<std::string> note);

// Raised by the model choice during a session; cleared by "session.start".
std::atomic<bool>& session_choice_marker();

// The storage folders the slot checks look in.
void set_storage_dirs(std::optional<storage::StorageDirs> dirs);
std::optional<storage::StorageDirs> storage_dirs();

// Slot checks (true or false, never an error).
bool small_encoder_installed();
bool small_decoder_installed();
bool large_decoder_installed();
// Absent when the 1.7B encoder is not installed, else whether the 1.7B decoder is installed too.
std::optional<bool> large_decoder_files();
std::optional<std::filesystem::path> large_model_dir();
// The folder holds the 0.6B decoder, projector and encoder files.
bool small_model_files_present(const std::filesystem::path& folder);
// The installed 0.6B decoder serves by itself: installed, no refusal note, the cloud is not an option.
bool small_decoder_ready();
// The published set's decoder is installed, no refusal note, the cloud is not an option.
bool preferred_local_model();
// Accepted when the llama.cpp run-time is present; else the reason code "no_runtime".
std::optional<std::string> standard_verdict();

}  // namespace model_select
}  // namespace kavrel::asr::qwen
