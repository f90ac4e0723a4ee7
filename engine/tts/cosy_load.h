#pragma once
// The two loading routines of the voice synthesis engine that stand on their
// own: the background load of the voice language model (the detached thread
// "voice-lm-load", which hands its outcome over a one-outcome channel) and the
// timed load of the acoustic stage, one of the two threads of the engine's
// parallel load.
//
// The loads themselves belong to the synthesis engine, which supplies them
// through LoadSteps. This engine has no synthesis engine yet: the steps of
// `unavailable_steps()` answer every load with kNotReady, so a load started
// today ends with that error, never with a model.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/tts/voice_lm.h"

namespace kavrel::tts::cosy {

inline constexpr std::string_view kNotReady =
    "not ready: speech synthesis is not available in this build (no voice model can be loaded)";

// A loaded acoustic stage, as the synthesis engine makes it (the language model is a VoiceLm).
class AcousticStage {
 public:
  virtual ~AcousticStage() = default;
};
// The llama.cpp library bound at run time, shared by handle; opaque here.
class LlamaLibrary;

// The voice language model's four files.
struct VoiceLmFiles {
  std::filesystem::path files[4];
};
// The acoustic stage's three files and an optional fourth.
struct AcousticFiles {
  std::filesystem::path files[3];
  std::optional<std::filesystem::path> extra;
};

// How the voice language model is loaded in the background: the engine's context length as
// context and batch size, one sequence, 99 layers on the GPU.
struct VoiceLmLoad {
  std::uint32_t context = 0;
  std::uint32_t batch = 0;
  std::uint32_t sequences = 1;
  std::uint32_t gpu_layers = 99;
};

using VoiceLmOutcome = std::expected<std::unique_ptr<VoiceLm>, std::string>;

struct LoadSteps {
  // The voice language model's load (the same one the foreground load runs).
  std::function<VoiceLmOutcome(const VoiceLmFiles&, const std::shared_ptr<LlamaLibrary>&, const VoiceLmLoad&)> load_lm;
  // Warms the model's kernels; an error leaves the model in use (its first sentence pays it).
  std::function<std::expected<void, std::string>(VoiceLm&)> warm_up;
  std::function<std::expected<std::unique_ptr<AcousticStage>, std::string>(const AcousticFiles&)> load_acoustic;
};

// Steps whose every load fails with kNotReady.
LoadSteps unavailable_steps();

// ---- The channel of one background load: one outcome, from the thread to the serving ----

struct VoiceLmSlot;  // the state both ends share
class VoiceLmSender;
class VoiceLmReceiver;
std::pair<VoiceLmSender, VoiceLmReceiver> voice_lm_channel();

class VoiceLmSender {
 public:
  VoiceLmSender(VoiceLmSender&&) noexcept = default;
  VoiceLmSender& operator=(VoiceLmSender&&) noexcept;
  ~VoiceLmSender();
  // Hands the outcome over; false when the receiving end was let go (the outcome, and a loaded
  // model with it, is dropped).
  bool send(VoiceLmOutcome outcome);

 private:
  friend std::pair<VoiceLmSender, VoiceLmReceiver> voice_lm_channel();
  explicit VoiceLmSender(std::shared_ptr<VoiceLmSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<VoiceLmSlot> slot_;
};

class VoiceLmReceiver {
 public:
  VoiceLmReceiver(VoiceLmReceiver&&) noexcept = default;
  VoiceLmReceiver& operator=(VoiceLmReceiver&&) noexcept;
  ~VoiceLmReceiver();
  // The outcome once it was sent (taken once); none while the load runs.
  std::optional<VoiceLmOutcome> try_take();
  // The sending end is gone without an outcome (the thread ended without sending).
  bool abandoned() const;

 private:
  friend std::pair<VoiceLmSender, VoiceLmReceiver> voice_lm_channel();
  explicit VoiceLmReceiver(std::shared_ptr<VoiceLmSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<VoiceLmSlot> slot_;
};

namespace split {

// Body of the thread "voice-lm-load": takes the GPU lane as "voice", loads the model with `load`,
// warms it (a failed warm-up only warns), logs "[TTS] voice LM: local model loaded in the background
// in {ms} ms" (warm-up included), sends the outcome (the model or the load's error) and gives the
// lane back. Never retries.
void voice_lm_load_thread(VoiceLmSender outcome, VoiceLmFiles files, std::shared_ptr<LlamaLibrary> library,
                          std::uint32_t context, LoadSteps steps);

// Starts the detached thread; its receiving end, or the error ("[TTS] voice LM: no thread for the
// background load: {error}" is logged) when no thread could be started.
std::expected<VoiceLmReceiver, std::string> spawn_voice_lm_load(VoiceLmFiles files,
                                                                std::shared_ptr<LlamaLibrary> library,
                                                                std::uint32_t context, LoadSteps steps);

}  // namespace split

namespace engine {

struct TimedAcoustic {
  std::unique_ptr<AcousticStage> stage;
  std::uint64_t ms = 0;  // whole milliseconds of the load (0 if the clock reads earlier)
};

// The acoustic one of the parallel load's two threads: loads the stage and times it; a failed load
// gives its error unchanged.
std::expected<TimedAcoustic, std::string> timed_acoustic_load(AcousticFiles files, const LoadSteps& steps);

}  // namespace engine
}  // namespace kavrel::tts::cosy
