#pragma once
// The audio-clip side of data collection as the engine client reaches it: the
// uploader's shared signals and the clip store that parks clips handed over by
// the engine. The uploader and the clip buffer arrive later; until then the
// store has no buffer and keeps nothing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value_fwd.h"

namespace kavrel::client::audio {

// A clip the engine hands over ("clip_store.put").
struct AudioSample {
  std::string client_sample_ref;
  std::string language;
  double confidence = 0.0;
  std::vector<std::uint8_t> audio;

  // Reads "client_sample_ref", "language" and "confidence"; the error text
  // names the missing or mistyped field.
  static std::expected<AudioSample, std::string> from_args(const json::Value& args);
};

// Shared between data collection and the audio-clip uploader.
struct UploaderSignals {
  std::atomic<bool> enabled{false};           // data collection is enabled
  std::atomic<std::int64_t> last_activity{0};  // Unix seconds

  UploaderSignals();
  // Marks a clip as discarded for the uploader (no uploader yet: nothing to mark).
  void mark_discarded(std::string_view sample_ref);
};

class AppClipStore {
 public:
  explicit AppClipStore(std::shared_ptr<UploaderSignals> signals) : signals_(std::move(signals)) {}
  virtual ~AppClipStore() = default;

  const std::shared_ptr<UploaderSignals>& signals() const noexcept { return signals_; }
  // Whether the audio-clip buffer opened (it never does before the uploader lands).
  virtual bool has_buffer() const { return false; }
  // Parks a clip for the uploader; false when it was not kept.
  virtual bool put(std::optional<std::string> owner, AudioSample sample);
  virtual void remove_clip(std::string_view sample_ref);

 private:
  std::shared_ptr<UploaderSignals> signals_;
};

}  // namespace kavrel::client::audio
