#include "engine/host/event_sink.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "core/log/log.h"
#include "engine/host/host_hooks.h"

namespace kavrel::host {

void HostEventSink::emit(std::string_view name, const json::Value& payload) {
  hooks_->emit_event(name, payload.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

void SharedSinkSlot::set(std::shared_ptr<EventSink> sink) {
  std::unique_lock w(lock_);
  sink_ = std::move(sink);
}

std::shared_ptr<EventSink> SharedSinkSlot::get() const {
  std::shared_lock r(lock_);
  return sink_;
}

std::expected<void, std::string> emit_with(EventSink& sink, std::string_view name, const json::Value& payload) {
  if (auto text = json::dump(payload); !text)
    return std::unexpected("serialize '" + std::string(name) + "': " + text.error().text());
  sink.emit(name, payload);
  return {};
}

void emit(EventSink& sink, std::string_view name, const json::Value& payload) {
  if (auto r = emit_with(sink, name, payload); !r) log::warn("Failed to emit '{}': {}", name, r.error());
}

void emit_shared(const SharedSinkSlot& slot, std::string_view name, const json::Value& payload) {
  std::shared_lock r(slot.lock_);
  if (!slot.sink_) return;
  emit(*slot.sink_, name, payload);
}

std::shared_ptr<EventSink> shared_service(const SharedSinkSlot& slot) { return slot.get(); }

void notify_file_kept_aside(EventSink& sink, std::string_view id, std::string_view message,
                            const std::filesystem::path& aside) {
  emit(sink, events::kSystemNotification,
       system_notice::payload(system_notice::kept_aside(std::string(id), std::string(message), aside.string(),
                                                        system_notice::now_ms())));
}

}  // namespace kavrel::host
