/*
 * Keeps the status of the current session, the token that cancels it and the recently read
 * entries, the status and the entries each under a mutex of their own. Starting a run replaces the
 * token and resets the status but emits nothing; the caller publishes the new status. Updates go
 * to the event sink as JSON built from the status.
 */
#include "engine/ocr/auto_ocr_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/text/uuid.h"

namespace kavrel::auto_ocr {
namespace {

using json::Value;

// Edges are summed in 64 bits, so x + width cannot overflow a narrower coordinate. Touching edges
// do not count: x 0 with width 100 against x 100 gives left 100 and right 100, so false.
bool overlaps(const records::ScreenRect& a, const records::ScreenRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  return right > left && bottom > top;
}

}  // namespace

std::string new_uuid() {
  auto id = text::random_uuid_v4();
  // No id can be made without random bytes, so the process ends here and callers need no failure
  // path.
  if (!id) {
    std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", std::strerror(errno));
    std::abort();
  }
  return std::move(*id);
}

AutoOcrState::AutoOcrState() : id_(new_uuid()) {}

std::pair<std::string, runtime::CancellationToken> AutoOcrState::start_run(ops::AutoOcrConfig config) {
  std::lock_guard lock(status_m_);
  // The earlier run's tasks hold copies of this token; cancelling it before it is replaced is what
  // tells them to end.
  if (run_token_) {
    run_token_->cancel();
    run_token_.reset();
  }
  std::string id = new_uuid();
  runtime::CancellationToken token;
  run_token_ = token;
  status_.phase = "preparing";
  status_.batches.clear();
  status_.session_id = id;
  status_.config = std::move(config);
  status_.result.reset();
  status_.error.reset();
  // The version goes on counting across runs, while the result version and the attempts restart at
  // 0.
  status_.version += 1;
  status_.result_version = 0;
  status_.translation_attempts = 0;
  status_.running = true;
  return {std::move(id), std::move(token)};
}

void AutoOcrState::remember(RecentEntry entry) {
  std::lock_guard lock(recent_m_);
  recent_.push_back(std::move(entry));
}

std::optional<RecentEntry> AutoOcrState::recent_entry_over(const records::ScreenRect& area,
                                                           std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(recent_m_);
  const RecentEntry* best = nullptr;
  for (const auto& e : recent_) {
    // An entry exactly kRecentEntryAge old still counts; among equal read times the one stored
    // first wins.
    if (now - e.read_at > kRecentEntryAge || !overlaps(e.area, area)) continue;
    if (!best || e.read_at > best->read_at) best = &e;
  }
  if (!best) return std::nullopt;
  // `best` points into recent_, so the entry is copied out while the lock is still held.
  return *best;
}

// Absent values are written as null, so every key is present in each payload.
Value AutoOcrState::update_payload(const Status& s) {
  Value batches = Value::array();
  for (const auto& b : s.batches) batches.push_back(Value{{"id", b.id}, {"timestamp", b.timestamp}, {"result", b.result}});
  return Value{
      {"version", s.version},
      {"sessionId", s.session_id ? Value(*s.session_id) : Value(nullptr)},
      {"running", s.running},
      {"phase", s.phase},
      {"config", s.config ? json::to_value(*s.config) : Value(nullptr)},
      {"result", s.result ? *s.result : Value(nullptr)},
      {"resultVersion", s.result_version},
      {"batches", std::move(batches)},
      {"translationAttempts", s.translation_attempts},
      {"error", s.error ? Value(*s.error) : Value(nullptr)},
  };
}

void AutoOcrState::emit_update() {
  // The slot's read lock is held while building and emitting, so a sink replacement waits.
  sink_.with_sink([&](host::EventSink& sink) {
    Value payload = with_status([](const Status& s) { return update_payload(s); });
    host::emit(sink, events::kAutoOcrUpdate, payload);
  });
}

std::optional<std::string> mapped_id(std::string_view name,
                                     const std::function<std::optional<std::string>(std::string_view)>& registry) {
  std::optional<std::string> id = registry(name);
  // An id of 64 bytes passes, one of 65 is refused.
  if (!id || id->size() > 64) return std::nullopt;
  // One foreign character refuses the whole id, nothing is converted: "game_1" passes, "Game_1"
  // gives none.
  for (char c : *id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  return id;
}

}  // namespace kavrel::auto_ocr
