#pragma once
// The text being spoken, per synthesis request id: what the "voice-out-speaking"
// and "voice-out-synthesizing" events show. Filled from the player's own
// translated microphone lines and from the engine's synthesis reports; at most
// 64 ids are kept, the oldest first insertion leaving first.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/value_fwd.h"

namespace kavrel::client::voice_out {

// The text shown for one synthesis request and its language code.
struct Spoken {
  std::string text;
  std::string lang;
  friend bool operator==(const Spoken&, const Spoken&) = default;
};

class TextCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  // A copy of the entry of `id`, if any.
  std::optional<Spoken> get(std::string_view id) const;
  // Stores `spoken` under `id`; a replaced entry keeps its place in the eviction order.
  void put(std::string_view id, Spoken spoken);
  // A "translation-result" payload: a translated line of the player's own
  // microphone is remembered under the line's id. Anything unreadable is ignored.
  void note_translation(const json::Value& payload);

  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, Spoken> entries_;
  std::deque<std::string> order_;
};

}  // namespace kavrel::client::voice_out
