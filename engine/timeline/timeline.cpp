/*
 * Keeps a bounded history of per-utterance events in a deque with the oldest record at the front.
 * record_asr_event is what creates a record; record only adds to one that exists, so stages
 * reported before the first recognition event of a key are dropped. Both go through add_locked,
 * which works out the offset from the record's start and makes room in a full record. The public
 * methods take the mutex and the "_locked" helpers rely on it being held; readers get copies.
 */
#include "engine/timeline/timeline.h"

#include <algorithm>
#include <array>
#include <limits>

namespace kavrel::timeline {

namespace {

constexpr std::array<std::string_view, 8> kMilestones = {
    "render", "mt_final", "asr_final", "emit_final", "speech_start", "mt_final_result", "mt_commit_result",
    "asr_final_trigger"};
// The stages that may evict an older event from a full record ("speech_start" is not one).
constexpr std::array<std::string_view, 7> kEvicting = {
    "render", "mt_final", "asr_final", "emit_final", "mt_final_result", "mt_commit_result", "asr_final_trigger"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view stage) {
  return std::find(list.begin(), list.end(), stage) != list.end();
}

}  // namespace

bool is_milestone(std::string_view stage) noexcept { return listed(kMilestones, stage); }

Timeline& global() {
  static Timeline instance;
  return instance;
}

Timeline::Clock Timeline::Clock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [] {
            auto since = std::chrono::system_clock::now().time_since_epoch();
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
            return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
          }};
}

Timeline::Timeline() : Timeline(Clock::system()) {}
Timeline::Timeline(Clock clock) : clock_(std::move(clock)) {}

// Searches from the newest end, so a key that occurs twice resolves to its latest record. The
// pointer refers into records_ and must not be used after the lock is released, since another call
// may then remove the record.
Timeline::Record* Timeline::find_locked(std::string_view key) {
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->data.key == key) return &*it;
  }
  return nullptr;
}

void Timeline::add_locked(Record& rec, std::string_view stage, std::uint32_t a, std::uint32_t b,
                          std::uint32_t backdate_ms) {
  using std::chrono::milliseconds;
  const auto now = clock_.monotonic();
  std::int64_t elapsed = 0;
  if (now >= rec.start) elapsed = std::chrono::duration_cast<milliseconds>(now - rec.start).count();
  // Backdating past the start is held at 0: 200 ms after the start, a backdate of 500 gives offset
  // 0, and one of 50 gives 150.
  std::int64_t offset = std::max<std::int64_t>(0, elapsed - static_cast<std::int64_t>(backdate_ms));
  offset = std::min<std::int64_t>(offset, std::numeric_limits<std::uint32_t>::max());

  auto& events = rec.data.events;
  // A full record is marked truncated even when the new event then replaces an old one. A stage
  // outside kEvicting is dropped; the others push out the earliest event that is no milestone, and
  // are dropped themselves if only milestones are left.
  if (events.size() >= kMaxEvents) {
    rec.data.truncated = true;
    if (!listed(kEvicting, stage)) return;
    auto victim = std::find_if(events.begin(), events.end(),
                               [](const TimelineEvent& e) { return !is_milestone(e.stage); });
    if (victim == events.end()) return;
    events.erase(victim);
  }
  TimelineEvent ev{std::string(stage), a, b, static_cast<std::uint32_t>(offset)};
  // An event that happens now belongs at the end, because the stored offsets do not exceed the
  // present one while the clock runs forward. Only backdated events need the search below.
  if (backdate_ms == 0) {
    events.push_back(std::move(ev));
    return;
  }
  // After the last event not later than this one (so never before "speech_start" at the same offset).
  auto pos = events.end();
  while (pos != events.begin() && std::prev(pos)->offset_ms > ev.offset_ms) --pos;
  events.insert(pos, std::move(ev));
}

void Timeline::record(std::string_view key, std::string_view stage, std::uint32_t a, std::uint32_t b,
                      std::uint32_t backdate_ms) {
  std::lock_guard lock(lock_);
  if (Record* rec = find_locked(key)) add_locked(*rec, stage, a, b, backdate_ms);
}

void Timeline::record_asr_event(std::string_view key, std::uint32_t stream, bool final, std::uint32_t trigger_lag_ms,
                                std::uint32_t speech_ms, std::uint32_t value) {
  std::lock_guard lock(lock_);
  Record* rec = find_locked(key);
  if (rec == nullptr) {
    if (records_.size() >= kMaxRecords) records_.pop_front();
    // The start of speech is reckoned back from now. With a lag of 300 ms and 1200 ms of speech,
    // it lies 1500 ms ago; on a clock that stands still during the call, the trigger lands at
    // offset 1200 and the result at 1500. The sum is made in 64 bits so that two large values do
    // not wrap.
    const std::uint64_t back = std::uint64_t{trigger_lag_ms} + speech_ms;
    Record fresh;
    fresh.data.key = std::string(key);
    fresh.data.stream = stream;
    fresh.start = clock_.monotonic() - std::chrono::milliseconds(back);
    const std::uint64_t wall = clock_.wall_ms();
    fresh.data.start_wall_ms = wall > back ? wall - back : 0;
    fresh.data.events.push_back({"speech_start", 0, 0, 0});
    records_.push_back(std::move(fresh));
    rec = &records_.back();
  }
  add_locked(*rec, final ? "asr_final_trigger" : "asr_trigger", 1, trigger_lag_ms, trigger_lag_ms);
  add_locked(*rec, final ? "asr_final" : "asr_interim", 1, value, 0);
}

std::optional<TimelineSnapshot> Timeline::lookup(std::string_view key) const {
  std::lock_guard lock(lock_);
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->data.key == key) return it->data;
  }
  return std::nullopt;
}

std::vector<TimelineSnapshot> Timeline::snapshot_all() const {
  std::lock_guard lock(lock_);
  std::vector<TimelineSnapshot> out;
  out.reserve(records_.size());
  for (const auto& rec : records_) out.push_back(rec.data);
  return out;
}

void Timeline::clear() {
  std::lock_guard lock(lock_);
  records_.clear();
}

}  // namespace kavrel::timeline
