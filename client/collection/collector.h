#pragma once
// The data-collection collector as the engine client reaches it: event facts,
// utterance audio and records, the owner of what is collected, and the
// records state that the host-state sync keeps. Sample building arrives
// later; until then the collector takes what it is given and keeps nothing.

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

  std::optional<std::string> owner() const { return owner_ ? owner_() : std::nullopt; }
  bool has_audio_buffer() const noexcept { return has_audio_buffer_; }
  const training_sample::Outlet* outlet() const noexcept { return outlet_.get(); }

  // Set while the engine delivers utterance records (only the host-state sync writes it).
  std::atomic<bool> records_active{false};
  RecordsState records;

 protected:
  bool has_facts() const;

 private:
  OwnerSource owner_;
  bool has_audio_buffer_;
  std::shared_ptr<const training_sample::Outlet> outlet_;
  mutable std::mutex facts_m_;
  FactsSource facts_;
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
