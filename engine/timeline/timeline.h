#pragma once
// The utterance timeline: for each utterance, the moments (milliseconds from
// the start of speech) at which it passed recognition, translation, rendering
// and speech output. Bounded: at most 600 utterances of at most 64 events;
// milestone stages are kept in preference to the rest when a record is full.
// One timeline per process; one mutex guards it, held only for short copies.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::timeline {

struct TimelineEvent {
  std::string stage;
  // Two caller values; by convention the first is 1 when the second carries a value.
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t offset_ms = 0;
};

struct TimelineSnapshot {
  std::string key;
  // The stream the first recognition event came from.
  std::uint32_t stream = 0;
  std::vector<TimelineEvent> events;
  bool truncated = false;
  std::uint64_t start_wall_ms = 0;
};

class Timeline {
 public:
  static constexpr std::size_t kMaxRecords = 600;
  static constexpr std::size_t kMaxEvents = 64;

  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    // Milliseconds since 1970-01-01 UTC.
    std::function<std::uint64_t()> wall_ms;
    static Clock system();
  };

  Timeline();
  explicit Timeline(Clock clock);

  // Adds a stage to the newest record with `key`; nothing when there is none.
  void record(std::string_view key, std::string_view stage, std::uint32_t a, std::uint32_t b,
              std::uint32_t backdate_ms = 0);
  // Creates the record when needed (back-dated by lag + speech length) and adds
  // "asr_final_trigger"/"asr_final" for a final, "asr_trigger"/"asr_interim" otherwise.
  void record_asr_event(std::string_view key, std::uint32_t stream, bool final, std::uint32_t trigger_lag_ms,
                        std::uint32_t speech_ms, std::uint32_t value);
  std::optional<TimelineSnapshot> lookup(std::string_view key) const;
  // Every record, oldest first.
  std::vector<TimelineSnapshot> snapshot_all() const;
  void clear();

 private:
  struct Record {
    TimelineSnapshot data;
    std::chrono::steady_clock::time_point start;
  };
  Record* find_locked(std::string_view key);
  void add_locked(Record& rec, std::string_view stage, std::uint32_t a, std::uint32_t b, std::uint32_t backdate_ms);

  Clock clock_;
  mutable std::mutex lock_;
  std::deque<Record> records_;
};

// The process-wide timeline.
Timeline& global();
// Milestone stages survive a full record.
bool is_milestone(std::string_view stage) noexcept;

}  // namespace kavrel::timeline
