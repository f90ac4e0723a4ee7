/*
 * Loads the voice language model on a detached thread and passes the result through a
 * mutex-guarded slot that both channel ends share. Each end marks itself gone when it is destroyed
 * or overwritten, which lets the sender drop a model nobody waits for and lets the receiver notice
 * a thread that ended without a result. The load steps are replaceable functions, and an empty one
 * becomes an ordinary error. The acoustic stage is loaded synchronously on the caller's thread and
 * returned with its load time.
 */
#include "engine/tts/cosy/cosy_load.h"

#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/inference/gpu/gpu_lane.h"

namespace kavrel::tts::cosy {

// The mutex guards all the other fields. The slot lives until both ends have released it, so
// either side may finish first.
struct VoiceLmSlot {
  std::mutex m;
  std::optional<VoiceLmOutcome> outcome;
  bool sender_gone = false;
  bool receiver_gone = false;
};

namespace {

using Clock = std::chrono::steady_clock;


// The member pointer selects which end is leaving. A departing sender leaves the outcome for the
// receiver to collect; a departing receiver removes it, since nobody can take it any more. A
// moved-from end has no slot and changes nothing.
void let_go(const std::shared_ptr<VoiceLmSlot>& slot, bool VoiceLmSlot::*end) {
  if (!slot) return;
  // Declared before the lock, so it is destroyed after the unlock and freeing a model never holds
  // up the other end.
  std::optional<VoiceLmOutcome> dropped;  // freed outside the lock
  std::lock_guard lock(slot->m);
  (*slot).*end = true;
  if (end == &VoiceLmSlot::receiver_gone) dropped = std::exchange(slot->outcome, std::nullopt);
}

}  // namespace

LoadSteps standard_steps() {
  LoadSteps steps;
  steps.load_lm = [](const inference::llama::LlamaRuntime& runtime, const LmModelPaths& files,
                     const VoiceLmLoad& load) -> VoiceLmOutcome {
    auto lm = CosyLm::load(runtime, files, load.context, static_cast<std::int32_t>(load.gpu_layers));
    if (!lm) return std::unexpected(std::move(lm.error()));
    // The local model gives up its table descriptor in this move, so its destructor closes
    // nothing.
    return std::make_unique<CosyLm>(std::move(*lm));
  };
  steps.load_acoustic = [](const AcousticModelPaths& files) { return acoustic::open(files); };
  return steps;
}

std::pair<VoiceLmSender, VoiceLmReceiver> voice_lm_channel() {
  auto slot = std::make_shared<VoiceLmSlot>();
  return {VoiceLmSender(slot), VoiceLmReceiver(slot)};
}

VoiceLmSender& VoiceLmSender::operator=(VoiceLmSender&& other) noexcept {
  if (this != &other) {
    // The old channel is let go first, so its receiver learns that this sender will not deliver.
    let_go(slot_, &VoiceLmSlot::sender_gone);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

VoiceLmSender::~VoiceLmSender() { let_go(slot_, &VoiceLmSlot::sender_gone); }

bool VoiceLmSender::send(VoiceLmOutcome outcome) {
  if (!slot_) return false;
  {
    std::lock_guard lock(slot_->m);
    // Checked under the same lock that let_go takes, so an outcome cannot slip into the slot after
    // the receiver has left and emptied it.
    if (!slot_->receiver_gone) {
      slot_->outcome = std::move(outcome);
      return true;
    }
  }
  return false;  // `outcome` (and a model in it) is freed here, outside the lock
}

VoiceLmReceiver& VoiceLmReceiver::operator=(VoiceLmReceiver&& other) noexcept {
  if (this != &other) {
    let_go(slot_, &VoiceLmSlot::receiver_gone);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

VoiceLmReceiver::~VoiceLmReceiver() { let_go(slot_, &VoiceLmSlot::receiver_gone); }

std::optional<VoiceLmOutcome> VoiceLmReceiver::try_take() {
  if (!slot_) return std::nullopt;
  std::lock_guard lock(slot_->m);
  // The exchange empties the slot, so a second call returns none even after a successful load.
  return std::exchange(slot_->outcome, std::nullopt);
}

bool VoiceLmReceiver::abandoned() const {
  if (!slot_) return true;
  std::lock_guard lock(slot_->m);
  // Also true once the outcome was taken and the sender has gone, so it tells of a failed thread
  // only while nothing has been taken. An outcome still waiting keeps it false.
  return slot_->sender_gone && !slot_->outcome;
}

namespace split {

void voice_lm_load_thread(VoiceLmSender outcome, LmModelPaths files, inference::llama::LlamaRuntime runtime,
                          std::uint32_t context, LoadSteps steps) {
  {
    // Held through load, warm-up and send, so the outcome is already in the slot when the lane
    // becomes free.
    auto lane = inference::runtime::gpu_lane::acquire("voice");
    const auto started = Clock::now();
    const VoiceLmLoad load{.context = context, .batch = context};
    VoiceLmOutcome loaded = steps.load_lm ? steps.load_lm(runtime, files, load)
                                          : VoiceLmOutcome(std::unexpected(LmError::message("no language-model load")));
    // Three cases: a model is warmed, an empty pointer is turned into an error so that a received
    // success always holds a model, and a load error passes on unchanged.
    if (loaded && *loaded) {
      (*loaded)->warm_up();  // logs its own time, or its failure as a warning; the model stays in use
      KLOG_INFO("[TTS] voice LM: local model loaded in the background in {} ms", engine::whole_ms_since(started));
    } else if (loaded) {
      loaded = std::unexpected(LmError::message("the voice language model's load gave no model"));
    }
    (void)outcome.send(std::move(loaded));
  }  // the lane is given back here
}

std::expected<VoiceLmReceiver, std::string> spawn_voice_lm_load(LmModelPaths files,
                                                                inference::llama::LlamaRuntime runtime,
                                                                std::uint32_t context, LoadSteps steps) {
  auto [tx, rx] = voice_lm_channel();
  try {
    // The thread owns everything it uses, because it is detached and may outlive the caller. The
    // lambda is mutable so that the captures can be moved on into the thread body.
    std::thread([tx = std::move(tx), files = std::move(files), runtime = std::move(runtime), context,
                 steps = std::move(steps)]() mutable {
      runtime::set_current_thread_name("voice-lm-load");
      voice_lm_load_thread(std::move(tx), std::move(files), std::move(runtime), context, std::move(steps));
    }).detach();
  } catch (const std::system_error& e) {
    KLOG_WARN("[TTS] voice LM: no thread for the background load: {}", e.what());
    return std::unexpected(std::string(e.what()));
  }
  // A structured binding is not moved implicitly on return, and the receiver cannot be copied, so
  // the move is spelled out.
  return std::move(rx);
}

}  // namespace split

namespace engine {

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Without this, a negative duration would wrap to a huge unsigned number. The cast below
  // truncates: 1.9 ms gives 1.
  if (elapsed < std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::expected<TimedAcoustic, AcousticError> timed_acoustic_load(AcousticModelPaths files, const LoadSteps& steps) {
  const auto started = Clock::now();
  auto stage = steps.load_acoustic ? steps.load_acoustic(files)
                                   : std::expected<AcousticSessions, AcousticError>(
                                         std::unexpected(AcousticError::message("no acoustic load")));
  // The time is dropped with a failed load; only a success carries it.
  if (!stage) return std::unexpected(std::move(stage.error()));
  return TimedAcoustic{std::move(*stage), engine::whole_ms_since(started)};
}

}  // namespace engine
}  // namespace kavrel::tts::cosy
