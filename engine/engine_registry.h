#pragma once
// The process-wide list of live engines. Each entry carries what process-wide
// code needs of an engine without holding the engine itself: its number, its
// busy flag, its helper-process state and its access-token source.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace kavrel::engine {

// The state of an engine's helper process, shared between the engine and the
// code that starts or stops the helper. "none" until a helper exists.
class HelperStateCell {
 public:
  std::string get() const {
    std::lock_guard lock(lock_);
    return state_;
  }
  void set(std::string state) {
    std::lock_guard lock(lock_);
    state_ = std::move(state);
  }

 private:
  mutable std::mutex lock_;
  std::string state_ = "none";
};

// What code without an engine handle of its own (process-wide services,
// callbacks installed once per process) reads of a live engine.
struct EngineContext {
  std::uint64_t number = 0;
  std::shared_ptr<HelperStateCell> helper_state;
  // The holder of the access token that the host pushes (may be null).
  std::shared_ptr<const void> token_source;
};

// An entry's context under its own lock; empty once its engine has begun to go.
class ContextCell {
 public:
  explicit ContextCell(std::shared_ptr<const EngineContext> context) : context_(std::move(context)) {}
  std::shared_ptr<const EngineContext> get() const {
    std::shared_lock lock(lock_);
    return context_;
  }
  void clear() {
    std::shared_ptr<const EngineContext> dropped;
    std::unique_lock lock(lock_);
    dropped.swap(context_);
    lock.unlock();  // the context is dropped outside the lock
  }

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<const EngineContext> context_;
};

struct RegistryEntry {
  // Identifies the engine's own objects (the engine's ownership token).
  std::shared_ptr<const void> token;
  // Raised while the engine's session initialises or runs (its lifecycle mirrors it).
  std::shared_ptr<std::atomic<bool>> busy;
  std::uint64_t number = 0;
  std::shared_ptr<HelperStateCell> helper_state;
  // The holder of the access token that the host pushes (may be null).
  std::shared_ptr<const void> token_source;
  // The context lookups hand out; may be null or empty.
  std::shared_ptr<ContextCell> context = nullptr;
};

namespace registry {

// The next engine number: 1 for the first engine of the process, then one more per engine.
std::uint64_t next_engine_number() noexcept;
// Appends an entry under the registry's write lock.
void add(RegistryEntry entry);
// Removes every entry of an engine number (engine destroyed, or its start-up
// unwound); the removed entries are dropped after the registry's lock is released.
void release_owned(std::uint64_t number);
// The context of the most recently registered entry whose context is present.
std::shared_ptr<const EngineContext> newest_live_entry();
// True when any registered engine's busy flag is raised.
bool any_busy();
// The number of entries, for diagnostics and tests.
std::size_t size();

}  // namespace registry

}  // namespace kavrel::engine
