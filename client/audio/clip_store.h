#pragma once
// The application's clip store: clips handed over by the engine
// ("clip_store.put") go to the clip uploader over a bounded channel; clips the
// engine withdraws are deleted from the buffer. UploaderSignals is the small
// shared state of the store, the consent handling, the stop-translation
// command and the uploader.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/contract/utterance_records.h"
#include "core/json/value_fwd.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/channel.h"
#include "core/runtime/notify.h"

namespace kavrel::client::audio {

class AudioBuffer;

// Wall-clock whole seconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_secs();

// A clip as the engine hands it over ("clip_store.put"): the contract's record.
using ops::records::AudioSample;

// One clip on its way to the uploader.
struct CapturedClip {
  std::vector<std::uint8_t> wav;
  std::string language;
  std::string sample_ref;
  float confidence = 0.0F;
  std::optional<std::string> owner;
};

// At most this many clips wait for the uploader; the store drops newer ones
// while the channel is full (a clip is a few hundred KiB of WAV).
inline constexpr std::size_t kClipChannelCapacity = 256;
// The newest discarded references remembered.
inline constexpr std::size_t kDiscardedLimit = 64;

using ClipSender = runtime::BoundedSender<CapturedClip>;
using ClipReceiver = runtime::Receiver<CapturedClip>;

// Shared through a shared_ptr: every holder sees the same state.
struct UploaderSignals {
  std::atomic<bool> consent{false};
  std::atomic<std::uint64_t> last_activity{0};       // now_secs of the latest clip activity
  std::atomic<std::uint64_t> auth_backoff_until{0};  // now_secs deadline
  std::atomic<std::uint64_t> rate_limited_until{0};  // now_secs deadline
  runtime::Notify drain_request;                     // keeps at most one pending request

  explicit UploaderSignals(bool consent_on = false);

  // Sets the consent flag; turning it off also stops every upload that took
  // its token from upload_stop() before.
  void set_consent(bool on);
  // The stop of one upload: requested when consent is withdrawn. Take it
  // before looking at the flag, so that no withdrawal falls between the two.
  std::stop_token upload_stop() const;

  // Remembers a clip the engine discarded (the 64 newest marks are kept).
  void mark_discarded(std::string_view sample_ref);
  // True (and forgets one mark) when the clip was marked.
  bool take_discarded(std::string_view sample_ref);

 private:
  std::mutex discarded_m_;
  std::deque<std::string> discarded_;
  mutable std::mutex withdrawal_m_;
  std::stop_source withdrawal_;
};

// The channel of clips between the store and the uploader task.
struct ClipChannel {
  ClipSender sender;
  std::shared_ptr<runtime::AsyncMutex<std::optional<ClipReceiver>>> receiver;
};
ClipChannel make_clip_channel(std::size_t capacity = kClipChannelCapacity);

class AppClipStore {
 public:
  // A store without a channel or buffer: it keeps nothing.
  explicit AppClipStore(std::shared_ptr<UploaderSignals> signals);
  AppClipStore(std::shared_ptr<UploaderSignals> signals, ClipSender clips, std::shared_ptr<AudioBuffer> buffer);
  virtual ~AppClipStore() = default;

  const std::shared_ptr<UploaderSignals>& signals() const noexcept { return signals_; }
  const std::shared_ptr<AudioBuffer>& buffer() const noexcept { return buffer_; }
  // Whether the clip buffer opened.
  virtual bool has_buffer() const { return buffer_ != nullptr; }
  // Hands the clip to the uploader without waiting; false when it was dropped
  // (no uploader, uploader gone, or channel full).
  virtual bool put(std::optional<std::string> owner, AudioSample sample);
  // Deletes a buffered clip; nothing without a buffer.
  virtual void remove_clip(std::string_view sample_ref);

 private:
  std::shared_ptr<UploaderSignals> signals_;
  std::optional<ClipSender> clips_;
  std::shared_ptr<AudioBuffer> buffer_;
};

}  // namespace kavrel::client::audio
