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

#include "engine/asr/qwen/slots.h"
#include "engine/models/roles.h"

namespace kavrel::asr::qwen {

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
  const QwenModelSpec* spec = &QWEN3_ASR_0_6B;
  LargeNotChosen reason = LargeNotChosen::None;
  ModelRoute route = ModelRoute::Local;
  bool large_missing = false;
  bool unverified = false;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// The published choice (initially the 0.6B set, reason none, route local).
ModelChoice current_choice();
const QwenModelSpec& current_model();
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
// The selected model's decoder is installed: the 1.7B decoder while the 1.7B model is selected,
// else the 0.6B decoder.
bool current_decoder_installed();
// The installed 0.6B decoder serves by itself: installed, no refusal note, the cloud is not an option.
bool small_decoder_ready();
// The published set's decoder is installed, no refusal note, the cloud is not an option.
bool preferred_local_model();
// Accepted when the llama.cpp run-time is present; else the reason code "no_runtime".
std::optional<std::string> standard_verdict();

}  // namespace model_select
}  // namespace kavrel::asr::qwen
