#pragma once
// Named events from the engine's services: a sink interface, the inert sink,
// the sink over an engine's host hooks, and the emit helpers every module
// uses. Emission never fails for the emitter: a payload that cannot be
// written is logged and dropped.

#include <expected>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json/io.h"
#include "core/json/value_fwd.h"

namespace kavrel::host {

class HostHooks;
// The speech-synthesis worker's handle (its command sender and shared state).
struct SynthesisHandle;

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const json::Value& payload) = 0;
  // The engine's speech-synthesis worker, when the sink's engine has one.
  virtual std::shared_ptr<SynthesisHandle> synthesis_service() const { return nullptr; }
  // Reserved; every sink answers none.
  virtual std::shared_ptr<void> extension() const { return nullptr; }
};

// Sends nothing.
class InertEventSink final : public EventSink {
 public:
  void emit(std::string_view, const json::Value&) override {}
};

// Sends events to an engine's host through its hooks (writes the payload compactly).
class HostEventSink final : public EventSink {
 public:
  explicit HostEventSink(std::shared_ptr<HostHooks> hooks) : hooks_(std::move(hooks)) {}
  void emit(std::string_view name, const json::Value& payload) override;

 private:
  std::shared_ptr<HostHooks> hooks_;
};

// A slot for services that emit outside an operation; replaced under the write lock.
class SharedSinkSlot {
 public:
  void set(std::shared_ptr<EventSink> sink);
  std::shared_ptr<EventSink> get() const;
  // Runs `f` with the sink under the read lock (a replacement waits for it); nothing when empty.
  template <class F>
  void with_sink(F&& f) const {
    std::shared_lock r(lock_);
    if (sink_) f(*sink_);
  }

 private:
  friend void emit_shared(const SharedSinkSlot&, std::string_view, const json::Value&);
  mutable std::shared_mutex lock_;
  std::shared_ptr<EventSink> sink_;
};

// Success, or "serialize '{name}': {error}" when the payload cannot be written as JSON.
std::expected<void, std::string> emit_with(EventSink& sink, std::string_view name, const json::Value& payload);
// emit_with, logging a failure as "Failed to emit '{name}': {error}".
void emit(EventSink& sink, std::string_view name, const json::Value& payload);
// Emits through the slot's sink (holding the read lock); an empty slot drops the payload.
void emit_shared(const SharedSinkSlot& slot, std::string_view name, const json::Value& payload);
// A counted reference to the slot's sink, or null.
std::shared_ptr<EventSink> shared_service(const SharedSinkSlot& slot);

// Record payloads (declared with KAVREL_JSON_DECLARE); the caller includes <nlohmann/json.hpp>.
template <json::Codable T>
void emit(EventSink& sink, std::string_view name, const T& payload) {
  emit(sink, name, json::to_value(payload));
}
template <json::Codable T>
void emit_shared(const SharedSinkSlot& slot, std::string_view name, const T& payload) {
  emit_shared(slot, name, json::to_value(payload));
}

// Tells the player that one of their files could not be read and was moved to `aside`: a
// "system-notification" warning that stays until dismissed, with `id`, `message` and the detail
// "The old file was kept as <aside>".
void notify_file_kept_aside(EventSink& sink, std::string_view id, std::string_view message,
                            const std::filesystem::path& aside);

}  // namespace kavrel::host
