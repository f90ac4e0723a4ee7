#pragma once
// The OBS bridge's event broker: where application events meet the browser
// sources. It lets through a fixed list of event names, remembers the latest
// payload of the three that describe lasting state (so that a browser source
// that connects later is brought up to date at once) and fans the rest out to
// every connected source through one process-wide broadcast channel of 256
// events. It owns no network code; the bridge's server subscribes one receiver
// per browser source.
//
// Payloads travel as the JSON text the emitter gave; the broker never parses them.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/broadcast.h"

namespace kavrel::client::obs_bridge {

// One event as it travels to browser sources.
struct BrokerEvent {
  std::string event;    // one of the relayed names
  std::string payload;  // JSON text, as the emitter gave it
};

// Room of the broadcast channel: a source that falls further behind loses the oldest events.
inline constexpr std::size_t kChannelCapacity = 256;

// The frame text of an event: {"event":NAME,"payload":PAYLOAD}, compact. An
// empty payload is written as null.
std::string wire_text(std::string_view event, std::string_view payload);

// Whether browser sources may see events of this name (exact bytes), and whether
// the name is one of the three remembered as snapshots.
bool is_relayed(std::string_view name);
bool is_remembered(std::string_view name);

// The broker's state. The application has one (Broker::instance()); tests make their own.
class Broker {
 public:
  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  static Broker& instance();

  // Relays one event: drops names outside the list, updates a snapshot slot,
  // and sends to the channel's subscribers when the channel exists and has any.
  // Never waits beyond short locks; callable from any thread.
  void broadcast(std::string_view name, std::string_view payload_json);

  // Offers values to the overlay and language slots; a slot that already holds
  // a payload keeps it. The language becomes {"uiLanguage": code}.
  void seed_snapshots(std::optional<std::string> overlay_document_json, std::optional<std::string> ui_language);

  // A copy of a remembered slot; nothing when it is empty or `name` is not remembered.
  std::optional<std::string> snapshot(std::string_view name) const;

  // The channel's sender, creating the channel (with no subscriber) on the first call.
  runtime::BroadcastSender<BrokerEvent> sender();
  bool channel_created() const;

 private:
  struct Slot {
    mutable std::mutex m;
    std::optional<std::string> value;
  };
  Slot* slot_of(std::string_view name);
  const Slot* slot_of(std::string_view name) const;
  static void offer(Slot& slot, std::optional<std::string> value);

  Slot overlay_;
  Slot session_;
  Slot language_;

  mutable std::mutex channel_m_;
  std::optional<runtime::BroadcastSender<BrokerEvent>> channel_;
};

namespace broker {

// The application's broker (Broker::instance()).
void broadcast(std::string_view name, std::string_view payload_json);
void seed_snapshots(std::optional<std::string> overlay_document_json, std::optional<std::string> ui_language);
std::optional<std::string> snapshot(std::string_view name);

// Seeds the application's broker from the install record's interface language
// and the stored overlay configuration. Called once at launch; failures leave
// the slot empty.
void seed_from_disk();

// Where seed_from_disk gets the stored overlay configuration document (JSON
// text, or nothing when there is none). Until the overlay configuration's owner
// installs one, the overlay slot is not seeded from disk.
void set_overlay_document_source(std::function<std::optional<std::string>()> source);

}  // namespace broker

}  // namespace kavrel::client::obs_bridge
