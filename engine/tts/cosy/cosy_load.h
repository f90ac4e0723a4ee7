#pragma once
// The two loading routines of the voice synthesis engine that stand on their
// own: the background load of the voice language model (the detached thread
// "voice-lm-load", which hands its outcome over a one-outcome channel) and the
// timed load of the acoustic stage, one of the two threads of the engine's
// parallel load.
//
// The loads are those of the language model (CosyLm) and of the acoustic stage
// (acoustic::open); `standard_steps()` runs them. Tests hand in their own steps.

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

#include "engine/inference/llama/llama_runtime.h"
#include "engine/tts/cosy/acoustic.h"
#include "engine/tts/cosy/cosy_errors.h"
#include "engine/tts/cosy/cosy_lm.h"
#include "engine/tts/cosy/voice_lm.h"

namespace kavrel::tts::cosy {

// How the voice language model is loaded: the engine's context length as context and batch
// size, one sequence, 99 layers on the GPU.
struct VoiceLmLoad {
  std::uint32_t context = 0;
  std::uint32_t batch = 0;
  std::uint32_t sequences = 1;
  std::uint32_t gpu_layers = 99;
};

using VoiceLmOutcome = std::expected<std::unique_ptr<VoiceLm>, LmError>;

struct LoadSteps {
  // The voice language model's load (the same one the foreground load runs).
  std::function<VoiceLmOutcome(const inference::llama::LlamaRuntime&, const LmModelPaths&, const VoiceLmLoad&)>
      load_lm;
  std::function<std::expected<AcousticSessions, AcousticError>(const AcousticModelPaths&)> load_acoustic;
};

// The engine's own loads: CosyLm::load with the context length and the GPU layers of the
// VoiceLmLoad (CosyLm sets the batch to the context and one sequence itself), and acoustic::open.
LoadSteps standard_steps();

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

// Body of the thread "voice-lm-load": takes the GPU lane as "voice", loads the model with
// `steps.load_lm`, warms it (VoiceLm::warm_up: a failed warm-up only warns), logs "[TTS] voice LM: local model loaded in the background
// in {ms} ms" (warm-up included), sends the outcome (the model or the load's error) and gives the
// lane back. Never retries.
void voice_lm_load_thread(VoiceLmSender outcome, LmModelPaths files, inference::llama::LlamaRuntime runtime,
                          std::uint32_t context, LoadSteps steps = standard_steps());

// Starts the detached thread; its receiving end, or the error ("[TTS] voice LM: no thread for the
// background load: {error}" is logged) when no thread could be started.
std::expected<VoiceLmReceiver, std::string> spawn_voice_lm_load(LmModelPaths files,
                                                                inference::llama::LlamaRuntime runtime,
                                                                std::uint32_t context,
                                                                LoadSteps steps = standard_steps());

}  // namespace split

namespace engine {

// Whole milliseconds from `start` to now; 0 if the clock reads earlier.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start);

struct TimedAcoustic {
  AcousticSessions stage;
  std::uint64_t ms = 0;  // whole milliseconds of the load (0 if the clock reads earlier)
};

// The acoustic one of the parallel load's two threads: loads the stage and times it; a failed load
// gives its error unchanged.
std::expected<TimedAcoustic, AcousticError> timed_acoustic_load(AcousticModelPaths files,
                                                              const LoadSteps& steps = standard_steps());

}  // namespace engine
}  // namespace kavrel::tts::cosy
