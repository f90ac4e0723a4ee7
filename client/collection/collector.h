#pragma once
// The data-collection collector as the engine client reaches it. While the
// engine sends utterance records, collection is consented and someone is
// signed in, it notes the early pieces of each utterance (the facts at its
// final, its translation facts, its microphone audio) under the utterance id
// in small bounded queues, and joins them when the utterance's record
// arrives: the record becomes a training sample handed to the sink. Purge
// (consent withdrawn) empties the queues, ends the collection session and
// refuses records of utterances that began before it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/collection/clip_selector.h"
#include "client/collection/sample_assembly.h"
#include "client/training_sample/outlet.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::collection {

// Which account owns what is collected now (none when signed out).
using OwnerSource = std::function<std::optional<std::string>()>;
// The current game and mode facts attached to collected records.
using FactsSource = std::function<json::Value()>;

// What the host-state sync applied to "session.set_records" and how its last
// failure backs off. Guarded by `m`; the failure record by `failure_m`.
struct RecordsState {
  enum class Setting : std::uint8_t { Unknown, On, Off };
  struct Failure {
    std::string message;
    std::chrono::steady_clock::duration delay{};
    std::chrono::steady_clock::time_point retry_at{};
    bool records = false;
    bool audio = false;
  };

  std::mutex m;
  Setting records_applied = Setting::Unknown;
  Setting audio_applied = Setting::Unknown;
  std::atomic<bool> unsupported{false};
  std::mutex failure_m;
  std::optional<Failure> failure;
};

// A first-in-first-out list of (utterance id, value) with a fixed capacity:
// inserting a key replaces its entry, and a full queue drops its oldest.
template <class T>
class KeyedQueue {
 public:
  explicit KeyedQueue(std::size_t capacity) : capacity_(capacity) {}
  void insert(std::string key, T value) {
    std::lock_guard lock(m_);
    std::erase_if(items_, [&](const auto& kv) { return kv.first == key; });
    if (items_.size() >= capacity_) items_.erase(items_.begin());
    items_.emplace_back(std::move(key), std::move(value));
  }
  std::optional<T> take(std::string_view key) {
    std::lock_guard lock(m_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first != key) continue;
      T out = std::move(it->second);
      items_.erase(it);
      return out;
    }
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(m_);
    items_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex m_;
  std::vector<std::pair<std::string, T>> items_;
};

// The translation facts of a final translation event, with its utterance id;
// none for partials, bypasses, live-tail and upgrade modes, or without an id.
std::optional<std::pair<std::string, record::TranslationFacts>> mt_facts_from_result(const json::Value& payload);

// The identity that groups one listening session's samples, its UTC offset
// and its running sample sequence.
class CollectionSession {
 public:
  // A new identity; false (the old one kept) when no random bytes could be had.
  bool start();
  void reset();
  record::SessionStamp stamp() const;
  std::atomic<std::uint32_t>& sequence() noexcept { return seq_; }

 private:
  mutable std::mutex m_;
  std::optional<std::string> id_;
  std::int32_t utc_offset_min_ = 0;
  std::atomic<std::uint32_t> seq_{0};
};

class Collector {
 public:
  Collector(OwnerSource owner, bool has_audio_buffer, std::shared_ptr<const training_sample::Outlet> outlet)
      : owner_(std::move(owner)), has_audio_buffer_(has_audio_buffer), outlet_(std::move(outlet)) {}
  virtual ~Collector() = default;

  // Event facts; they return at once while records are not active.
  virtual void note_npc_state(const json::Value& payload);
  virtual void note_asr_result(const json::Value& payload);
  virtual void note_translation(const json::Value& payload);
  virtual void note_session_phase(const json::Value& payload);
  // Utterance audio; an empty payload is ignored.
  virtual void on_audio(const json::Value& args, std::span<const std::uint8_t> bytes);
  // An utterance record: the utterance id and sample id when it queued a sample.
  virtual std::optional<std::pair<std::string, std::string>> on_record(const json::Value& payload);
  void set_facts(FactsSource facts);
  // Consent withdrawn: queues emptied, the session ended, older records refused.
  void purge();
  // The application facts now, with the NPC-profile flag when game facts are known.
  record::AppFacts facts() const;
  // The clip parked under `key` (a queued sample's id) handed over for upload;
  // false without consent, account or such a clip of this account.
  bool promote(std::string_view key);
  // Where captured and promoted clips go, with their owner (the clip channel);
  // without it they are dropped. Set once by the host seams.
  std::function<void(SelectedClip clip, std::string owner)> clip_out;
  ClipSelector clips;

  struct PendingAudio {
    std::string owner;
    std::vector<std::uint8_t> pcm;
  };
  struct AtFinal {
    std::string owner;
    record::AppFacts game;
    std::optional<float> confidence;
  };
  struct OwnedMt {
    std::string owner;
    record::TranslationFacts facts;
  };
  KeyedQueue<PendingAudio> pending_audio{16};
  KeyedQueue<OwnedMt> mt_facts{64};
  KeyedQueue<AtFinal> at_final{64};
  CollectionSession session;
  std::atomic<std::uint64_t> purged_at_ms{0};
  // Wall-clock milliseconds since the epoch (tests set it).
  std::function<std::uint64_t()> now_ms;

  std::optional<std::string> owner() const { return owner_ ? owner_() : std::nullopt; }
  bool has_audio_buffer() const noexcept { return has_audio_buffer_; }
  const training_sample::Outlet* outlet() const noexcept { return outlet_.get(); }

  // Set while the engine delivers utterance records (only the host-state sync writes it).
  std::atomic<bool> records_active{false};
  RecordsState records;

 protected:
  bool has_facts() const;
  // The owner of what is noted now: none unless records flow, collection is
  // consented and someone is signed in.
  std::optional<std::string> intake_owner() const;
  bool consented() const;

 private:
  OwnerSource owner_;
  bool has_audio_buffer_;
  std::shared_ptr<const training_sample::Outlet> outlet_;
  mutable std::mutex facts_m_;
  FactsSource facts_;
  std::atomic<bool> npc_profile_active_{false};
};

namespace feedback_registry {
// Remembers which training sample belongs to a shown message.
void record(std::string_view utterance_id, std::string_view sample_id);
// The sample recorded for an utterance, if any.
std::optional<std::string> sample_for(std::string_view utterance_id);
// Forgets every pair (a new run starts).
void reset();
}  // namespace feedback_registry

}  // namespace kavrel::client::collection
