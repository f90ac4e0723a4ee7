#pragma once
// The host state: what the host says about its user's sign-in and data-collection
// choices. One per process, shared by every engine: the last host to set it
// decides for all. Before the first set it reads as an empty document (not signed
// in, no consent), so nothing is collected until the host allows it.
//
// The collection gate follows it: the collection-allowed flag is "clip_consent",
// the collector-active flag is "clip_consent" and "clip_collector" (absent counts
// as true). When the collector stops being active, every registered clip
// collector is told to drop what it has gathered.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::host {

struct HostState {
  bool signed_in = false;
  bool clip_consent = false;
  // null reads as absent; absent counts as true.
  std::optional<bool> clip_collector;
  bool training_samples = false;

  friend bool operator==(const HostState&, const HostState&) = default;
};

// Reads the host's document: one JSON object; members other than the four above
// are ignored, a listed member of the wrong kind or given twice is refused. The
// error is the reader's text (no prefix).
std::expected<HostState, std::string> read_host_state(std::string_view text);

// Something that gathers audio clips for the user's data collection.
class ClipCollector {
 public:
  virtual ~ClipCollector() = default;
  // Drops every clip gathered so far. Called without any lock of the gate held.
  virtual void clear() = 0;
};

namespace host_state {

// Replaces the process's host state and recomputes the collection gate.
void set(HostState state);
HostState current();

// The host-link queries.
bool signed_in();
bool training_samples();

}  // namespace host_state

namespace collection_gate {

// Whether the user allows collection ("clip_consent").
bool collection_allowed() noexcept;
// Whether the clip collector may run ("clip_consent" and "clip_collector").
bool collector_active() noexcept;
// The flag collector_active reads, for the services that watch it.
std::shared_ptr<const std::atomic<bool>> collector_active_flag();

// Adds a weak reference; entries of released collectors are pruned on the next change or walk.
void register_collector(std::weak_ptr<ClipCollector> collector);

// Sets both flags from the stored host state; when the collector was active and is not any
// more, clears every live registered collector.
void recompute();

}  // namespace collection_gate

}  // namespace kavrel::host

KAVREL_JSON_DECLARE(kavrel::host::HostState);
