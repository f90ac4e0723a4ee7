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

enum class AsrRoute : std::uint8_t { Local = 0, Split = 1, CloudAudio = 2 };
std::string_view route_name(AsrRoute r) noexcept;  // "local", "split", "cloud_audio"

struct ModelChoice {
  const QwenModelSpec* spec = &QWEN3_ASR_0_6B;
  LargeNotChosen reason = LargeNotChosen::None;
  AsrRoute route = AsrRoute::Local;
  bool large_missing = false;
  bool unverified = false;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// The published choice (initially the 0.6B set, reason none, route local).
ModelChoice current_choice();
const QwenModelSpec& current_model();
// "{id} ({route})", or "{id} ({route}; large not chosen: {reason})" when the large model was not.
std::string describe(const ModelChoice& choice);
// Stores the model, the reason and the route; notes the choice at debug level (a choice is no
// load: a session of other recognizers never runs it) when any of them changed (under the
// selection's mutex), sets `large_mark` when `mark` is given, and answers whether the model changed.
bool select_model(const QwenModelSpec& spec, LargeNotChosen reason, AsrRoute route, bool mark);
// The session layer's form: the whole choice, and whether it stays pinned for the running session.
bool publish_choice(const ModelChoice& choice, bool pinned);
bool choice_pinned();
void clear_pin();
// With the 1.7B model selected: logs "[ASR-MODE] qwen3-asr-1.7b not used this start ({reason}:
// {detail}); the session runs qwen3-asr-0.6b", selects the 0.6B model with that reason (the
// route stays) and answers true. Otherwise nothing changes and the answer is false.
bool demote_large(LargeNotChosen reason, std::string_view detail);
// The first call of the process logs at WARN "[ASR-MODE] qwen3-asr-1.7b failed ({detail}); the
// base model serves for the rest of this run" and marks the large model failed for this run;
// later calls do nothing.
void note_large_failure(std::string_view detail);

enum class Preference : std::uint8_t { Auto = 0, Base = 1, Large = 2 };
struct PreferenceState {
  Preference preference = Preference::Auto;
  bool large_failed = false;  // for this run: once set, the 0.6B model serves until the process ends
  std::optional<std::string> refusal_note;  // the large-model refusal text
};
PreferenceState preference_state();
void set_preference(Preference p);

// The two refusal texts, each under its own mutex: why the 1.7B model was last refused at load
// time (the loader clears it right before it builds a large backend), and why the 0.6B model was
// (the loader clears it whenever the 0.6B llama.cpp files are present).
void set_large_refusal(std::optional<std::string> text);
void set_standard_refusal(std::optional<std::string> text);
// The refusal text of the selected model (a copy).
std::optional<std::string> current_refusal();

// Raised by the model choice during a session; cleared by "session.start" and by the engine
// operations that end the session's choice.
std::atomic<bool>& large_mark();

// The storage folders the slot checks look in.
void set_storage_dirs(std::optional<storage::StorageDirs> dirs);
std::optional<storage::StorageDirs> storage_dirs();

// Slot checks (true or false, never an error).
bool small_encoder_installed();
bool small_decoder_installed();
bool large_decoder_installed();
// The 0.6B decoder file for the base model directory `dir`: its own non-empty "decoder.gguf",
// else the decoder slot's "decoder.gguf" when that slot is verified against `dir`; none otherwise.
std::optional<std::filesystem::path> small_decoder_files(const std::filesystem::path& dir);
// Absent when the 1.7B encoder is not installed, else whether the 1.7B decoder is installed too.
std::optional<bool> large_decoder_files();
// The 1.7B encoder slot resolves and is valid (large_decoder_files gives a value).
bool large_encoder_installed();
// A Qwen3-ASR encoder of either size is installed: the log names Qwen3-ASR only then.
bool any_encoder_installed();
std::optional<std::filesystem::path> large_model_dir();
// The selected model's decoder is installed (the 1.7B pair or the 0.6B decoder slot).
bool current_decoder_installed();
// The installed 0.6B decoder serves by itself: installed, no 0.6B refusal text, and the cloud is
// not an option for this machine (start preference "local", cloud assist off, or a capable GPU).
bool small_local_preferred();
// The same for the selected model: its decoder is installed, no refusal text is recorded for
// it, and the cloud is not an option; otherwise the cloud routes serve.
bool preferred_local_model();
// Accepted when the llama.cpp run-time is present; else the reason code "no_runtime".
std::optional<std::string> standard_verdict();

// A hardware verdict of kind 0, 1, 3 or 4 says nothing while the configured cloud recognizer is
// connected (its cached verdict is "available").
bool hardware_hint_suppressed(std::uint8_t kind);
// The verdict, or none when it is suppressed (see above); `Verdict` has a `kind` number.
template <class Verdict>
std::optional<Verdict> suppress_hardware_hint(std::optional<Verdict> verdict) {
  if (verdict && hardware_hint_suppressed(static_cast<std::uint8_t>(verdict->kind))) return std::nullopt;
  return verdict;
}

}  // namespace model_select


}  // namespace kavrel::asr::qwen
