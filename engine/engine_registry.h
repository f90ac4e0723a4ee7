#pragma once
// The process-wide list of live engines. Each entry carries what process-wide
// code needs of an engine without holding the engine itself: its number, its
// busy flag, its helper-process state and its access-token source.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

struct RegistryEntry {
  // Identifies the engine's own objects (the engine's ownership token).
  std::shared_ptr<const void> token;
  // Raised while the engine runs work that must not share the GPU.
  std::shared_ptr<std::atomic<bool>> busy;
  std::uint64_t number = 0;
  std::shared_ptr<HelperStateCell> helper_state;
  // The holder of the access token that the host pushes (may be null).
  std::shared_ptr<const void> token_source;
};

namespace registry {

// The next engine number: 1 for the first engine of the process, then one more per engine.
std::uint64_t next_engine_number() noexcept;
// Appends an entry under the registry's write lock.
void add(RegistryEntry entry);
// Removes every entry of an engine number (engine destroyed, or its start-up unwound).
void release_owned(std::uint64_t number);
// True when any registered engine's busy flag is raised.
bool any_busy();
// The number of entries, for diagnostics and tests.
std::size_t size();

}  // namespace registry

}  // namespace kavrel::engine
