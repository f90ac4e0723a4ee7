#pragma once
// Which final microphone utterances become voice clips for improving
// recognition. Nothing is kept without the user's consent for collection:
// every operation that could keep a clip reads the consent flag itself.
// Kept clips go on an unbounded channel to the clip-store thread; a per-minute
// budget bounds them, and a small rolling store holds recent utterances that
// were not kept so that the user can still flag one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/channel.h"
#include "engine/host/host_state.h"

namespace kavrel::pipeline::collect {

struct CollectedClip {
  std::vector<std::uint8_t> wav;  // encode_mono16
  std::string text;
  std::string id;
  float confidence = 0.0f;
};

// Why a clip was kept; the router gives the codes their names.
enum class ClipReason : std::uint8_t {
  LowAsr = 0,      // "low_asr"
  Baseline = 4,    // "baseline"
  ConfGated = 5,   // "conf_gated"
  UserFlagged = 6, // "user_flagged"
  None = 7,        // nothing kept
};

std::string_view clip_reason_name(ClipReason reason);

// Registered with the collection gate, which clears it when the user stops collection.
class SampleCollector : public host::ClipCollector {
 public:
  static constexpr std::size_t kMaxClipSamples = 240'000;  // the last 15 s
  static constexpr std::size_t kBudgetClips = 120;
  static constexpr float kBudgetSeconds = 90.0f;
  static constexpr std::chrono::seconds kBudgetWindow{60};
  static constexpr std::size_t kRollingClips = 12;
  static constexpr std::size_t kRollingBytes = 8'388'608;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `consent` is the host's consent for collection (the engine passes the collection gate's
  // collector-active flag); `now` the monotonic clock of the budget (the steady clock when empty).
  explicit SampleCollector(std::shared_ptr<const std::atomic<bool>> consent, Clock now = {});

  // The router's question for a microphone final.
  ClipReason verdict(std::span<const float> samples, bool has_confidence, std::string_view model_kind,
                     std::string_view text, bool collect, float confidence, std::string_view clip_id);
  // Keeps a clip for `reason` (within the budget and only with consent).
  ClipReason keep(std::span<const float> samples, std::string_view text, std::string_view clip_id, ClipReason reason,
                  float confidence);
  // Holds an utterance that was not kept for a later flag; the budget is not asked.
  bool capture_rolling(std::span<const float> samples, std::string_view text, bool collect, std::string_view clip_id,
                       float confidence);
  // Moves the held utterance `clip_id` to the clip channel: UserFlagged or None.
  ClipReason flag_user_clip(std::string_view clip_id);
  void forget(std::string_view clip_id);
  // Empties the rolling store; the budget and the baseline count stay.
  void clear() override;

  bool budget_allows(float seconds);
  // The host's consent for collection as it stands now.
  bool consented() const { return consent_->load(std::memory_order_acquire); }

  // For the clip-store thread; empty after the first call.
  std::optional<runtime::Receiver<CollectedClip>> take_receiver();

  // The ids in the rolling store, oldest first.
  std::vector<std::string> rolling_ids() const;

 private:
  ClipReason send(CollectedClip clip, ClipReason reason);

  std::shared_ptr<const std::atomic<bool>> consent_;
  Clock now_;
  std::optional<runtime::UnboundedSender<CollectedClip>> sender_;
  std::mutex receiver_lock_;
  std::optional<runtime::Receiver<CollectedClip>> receiver_;

  std::mutex budget_lock_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, float>> budget_;
  std::atomic<std::uint64_t> baseline_{0};
  mutable std::mutex rolling_lock_;
  std::deque<CollectedClip> rolling_;
};

}  // namespace kavrel::pipeline::collect
