/*
 * Events are filtered by name, the latest payload of a few of them is kept, and all that pass are
 * fanned out over a channel which exists only once a sender has been requested. A broadcast
 * therefore updates the stored value first and reaches subscribers second, so a snapshot can be
 * served even if nobody was listening. Seeding fills the same stored values from disk, but only
 * where no broadcast has done so yet. Each stored value has its own mutex and the channel has
 * another; no two are held together.
 */
#include "client/obs_bridge/broker.h"

#include <array>
#include <utility>

#include "client/updater/install_id.h"
#include "core/contract/events.h"
#include "core/log/log.h"

namespace kavrel::client::obs_bridge {

namespace {

constexpr std::string_view kOverlay = events::kOverlayConfigChanged;
constexpr std::string_view kSession = events::kSessionStateChanged;
constexpr std::string_view kLanguage = events::kUiLanguageResolved;

// The remembered names must stay in this list too: broadcast() drops unlisted names before it
// looks for a slot, so removing one here would also stop its snapshot from updating.
constexpr std::array<std::string_view, 15> kRelayed = {
    events::kPipelineReady,
    events::kPipelineInitStatus,
    events::kTranslationStarted,
    events::kTranslationStopped,
    events::kTranslationResult,
    events::kRetractMessages,
    events::kClearNonFinalMessages,
    events::kFinalizeCurrentMessages,
    events::kAutoOcrUpdate,
    events::kStreamingUpdate,
    events::kSystemNotification,
    events::kSubtitleSurfaceChanged,
    kOverlay,
    kSession,
    kLanguage,
};

std::mutex& overlay_source_lock() {
  static std::mutex m;
  return m;
}
std::function<std::optional<std::string>()>& overlay_source() {
  static std::function<std::optional<std::string>()> f;
  return f;
}

// A JSON string of plain text (the language code comes from a file).
std::string json_quote(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: UTF-8 bytes from 0x80 up would be negative as signed char and fall
  // into the control-character branch. Here they are copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string wire_text(std::string_view event, std::string_view payload) {
  std::string out;
  out.reserve(event.size() + payload.size() + 24);
  out += "{\"event\":";
  out += json_quote(event);
  out += ",\"payload\":";
  // The payload goes in unquoted, so it must already be valid JSON; an empty one becomes null to
  // keep the envelope parseable.
  out += payload.empty() ? std::string_view("null") : payload;
  out += '}';
  return out;
}

bool is_relayed(std::string_view name) {
  for (std::string_view known : kRelayed)
    if (known.size() == name.size() && known == name) return true;
  return false;
}

bool is_remembered(std::string_view name) { return name == kOverlay || name == kSession || name == kLanguage; }

Broker& Broker::instance() {
  static Broker broker;
  return broker;
}

Broker::Slot* Broker::slot_of(std::string_view name) {
  if (name == kOverlay) return &overlay_;
  if (name == kSession) return &session_;
  if (name == kLanguage) return &language_;
  return nullptr;
}

const Broker::Slot* Broker::slot_of(std::string_view name) const {
  return const_cast<Broker*>(this)->slot_of(name);
}

void Broker::broadcast(std::string_view name, std::string_view payload_json) {
  if (!is_relayed(name)) return;
  if (Slot* slot = slot_of(name)) {
    std::lock_guard lock(slot->m);
    slot->value = std::string(payload_json);
  }
  // The sender is copied under the lock and used after its release, so a send never blocks
  // sender() or channel_created().
  std::optional<runtime::BroadcastSender<BrokerEvent>> channel;
  {
    std::lock_guard lock(channel_m_);
    if (channel_) channel.emplace(*channel_);
  }
  if (!channel) {
    if (name == kOverlay) KLOG_DEBUG("[OBS-BRIDGE] {} cached but broker not init'd (streaming server off)", name);
    return;
  }
  const std::size_t clients = channel->receiver_count();
  if (name == kOverlay) KLOG_INFO("[OBS-BRIDGE] fan-out {} to {} client(s)", name, clients);
  if (clients == 0) return;
  // Every subscriber may have left since the count: the send then keeps nothing.
  (void)channel->send(BrokerEvent{std::string(name), std::string(payload_json)});
}

// Fills an empty slot only, so a late seed can't overwrite a newer live value.
void Broker::offer(Slot& slot, std::optional<std::string> value) {
  if (!value) return;
  std::lock_guard lock(slot.m);
  if (!slot.value) slot.value = std::move(value);
}

void Broker::seed_snapshots(std::optional<std::string> overlay_document_json, std::optional<std::string> ui_language) {
  offer(overlay_, std::move(overlay_document_json));
  // The code en is stored as {"uiLanguage":"en"}.
  if (ui_language) offer(language_, "{\"uiLanguage\":" + json_quote(*ui_language) + "}");
}

// An empty result means either a name that isn't remembered or a slot with no value yet.
std::optional<std::string> Broker::snapshot(std::string_view name) const {
  const Slot* slot = slot_of(name);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->m);
  return slot->value;
}

// The first call creates the channel; later calls return copies of the same sender.
runtime::BroadcastSender<BrokerEvent> Broker::sender() {
  std::lock_guard lock(channel_m_);
  if (!channel_) {
    // The creating call keeps only the sending side: the channel starts with no subscriber.
    auto [tx, rx] = runtime::broadcast<BrokerEvent>(kChannelCapacity);
    channel_.emplace(std::move(tx));
  }
  return *channel_;
}

bool Broker::channel_created() const {
  std::lock_guard lock(channel_m_);
  return channel_.has_value();
}

namespace broker {

void broadcast(std::string_view name, std::string_view payload_json) {
  Broker::instance().broadcast(name, payload_json);
}

void seed_snapshots(std::optional<std::string> overlay_document_json, std::optional<std::string> ui_language) {
  Broker::instance().seed_snapshots(std::move(overlay_document_json), std::move(ui_language));
}

std::optional<std::string> snapshot(std::string_view name) { return Broker::instance().snapshot(name); }

void set_overlay_document_source(std::function<std::optional<std::string>()> source) {
  std::lock_guard lock(overlay_source_lock());
  overlay_source() = std::move(source);
}

void seed_from_disk() {
  std::optional<std::string> language;
  if (auto dir = install_id::default_data_dir()) {
    if (auto record = install_id::read(*dir)) language = record->ui_language;
  }
  // Copying the callback out lets it run without the lock, so it may itself call
  // set_overlay_document_source() without deadlocking.
  std::function<std::optional<std::string>()> source;
  {
    std::lock_guard lock(overlay_source_lock());
    source = overlay_source();
  }
  // Calling an empty std::function would throw, hence the test when no source was set.
  std::optional<std::string> overlay = source ? source() : std::nullopt;
  seed_snapshots(std::move(overlay), std::move(language));
}

}  // namespace broker

}  // namespace kavrel::client::obs_bridge
