/*
 * Binds shortcut texts to actions through the desktop facility and emits the action's event when
 * one is pressed. A table gives each action its names; the manager keeps its own list of text and
 * action pairs beside what the facility holds, and adds to it only after the facility has accepted
 * a shortcut. Applying a whole set releases the old shortcuts first and then registers one pair at
 * a time, collecting failures instead of stopping. A press does not pass through the manager: the
 * handler given to the facility carries what it needs to emit.
 */
#include "client/hotkeys/hotkey_manager.h"

#include <algorithm>

#include "client/app_handle/app_handle.h"
#include "client/support/platform_capabilities.h"
#include "core/contract/events.h"
#include "core/json/record.h"
#include "core/log/log.h"

namespace kavrel::client::hotkeys {

namespace {

// The row index is the action's numeric value, so a row out of place gives an action another one's
// names and still compiles. ToggleLock, for example, is 5, and row 5 holds "toggle-lock".
struct ActionNames {
  std::string_view command;
  std::string_view event;
  std::string_view log;
};

// In the order of HotkeyAction::Value.
constexpr std::array<ActionNames, HotkeyAction::kCount> kActions = {{
    {"toggle", events::kHotkeyToggle, "Toggle"},
    {"cycle-mode", events::kHotkeyCycleMode, "CycleMode"},
    {"increase-size", events::kHotkeyIncreaseSize, "IncreaseSize"},
    {"decrease-size", events::kHotkeyDecreaseSize, "DecreaseSize"},
    {"toggle-original", events::kHotkeyToggleOriginal, "ToggleOriginal"},
    {"toggle-lock", events::kHotkeyToggleLock, "ToggleLock"},
    {"screenshot", events::kHotkeyScreenshot, "Screenshot"},
    {"toggle-chat-ocr", events::kHotkeyToggleChatOcr, "ToggleChatOcr"},
    {"select-ocr-region", events::kHotkeySelectOcrRegion, "SelectOcrRegion"},
    {"toggle-voice-out", events::kHotkeyToggleVoiceOut, "ToggleVoiceOut"},
}};

bool needs_screen_ocr(HotkeyAction action) {
  return action == HotkeyAction::ToggleChatOcr || action == HotkeyAction::SelectOcrRegion;
}

}  // namespace

// The index of the matching row is cast back to the action, which again relies on the table's
// order. An unknown or empty name gives nullopt.
std::optional<HotkeyAction> HotkeyAction::from_command_name(std::string_view name) {
  for (std::size_t i = 0; i < kActions.size(); ++i)
    if (kActions[i].command == name) return HotkeyAction(static_cast<Value>(i));
  return std::nullopt;
}

// These three index the table without a bounds check, so the value must stay below kCount.
std::string_view HotkeyAction::command_name() const { return kActions[value_].command; }
std::string_view HotkeyAction::event_name() const { return kActions[value_].event; }
std::string_view HotkeyAction::log_name() const { return kActions[value_].log; }

std::string HotkeyError::text() const {
  switch (kind) {
    case Kind::RegisterFailed: return "Failed to register hotkey: " + detail;
    case Kind::UnregisterFailed: return "Failed to unregister hotkey: " + detail;
    case Kind::InvalidFormat: return "Invalid hotkey format: " + detail;
    case Kind::AlreadyBound: return detail + " is already bound to another action";
  }
  return detail;
}

void on_triggered(AppHandle& app, std::string_view shortcut_text, std::string_view event_name,
                  platform::hotkeys::KeyState state) {
  // Other key states are dropped here, so one press and its release emit a single event.
  if (state != platform::hotkeys::KeyState::Pressed) return;
  KLOG_DEBUG("Hotkey triggered: {} -> {}", shortcut_text, event_name);
  if (auto emitted = app.emit_all(event_name, "null"); !emitted)
    KLOG_ERROR("Failed to emit hotkey event: {}", emitted.error());
}

HotkeyManager::HotkeyManager(std::shared_ptr<AppHandle> app,
                             std::shared_ptr<platform::hotkeys::GlobalShortcuts> facility, bool screenshot_ocr)
    : app_(std::move(app)), facility_(std::move(facility)), screenshot_ocr_(screenshot_ocr) {}

std::expected<void, HotkeyError> HotkeyManager::register_hotkey(std::string_view text, HotkeyAction action) {
  using Kind = HotkeyError::Kind;
  // This returns success with nothing bound: apply_all lists no failure for it, and get_registered
  // does not show the text.
  if (needs_screen_ocr(action) && !screenshot_ocr_) {
    KLOG_DEBUG("Skipping hotkey {} -> {}: not available here", text, action.log_name());
    return {};
  }
  // The comparison is by exact text, so "Ctrl+A" and "ctrl+a" count as different here and both go
  // on to the facility. The same text is refused even when it is already bound to the same action.
  for (const auto& [held, _] : bindings_)
    if (held == text) return std::unexpected(HotkeyError{Kind::AlreadyBound, std::string(text)});
  auto shortcut = facility_->parse(text);
  if (!shortcut)
    return std::unexpected(HotkeyError{Kind::InvalidFormat, std::string(text) + ": " + shortcut.error()});
  // The handler outlives this call, so it owns copies of both texts, which arrive as views, and
  // shares the application handle. It does not capture the manager, so moving or replacing that
  // leaves the handler valid.
  platform::hotkeys::ShortcutHandler handler = [app = app_, text = std::string(text),
                                                event = std::string(action.event_name())](
                                                   const platform::hotkeys::Shortcut&,
                                                   platform::hotkeys::KeyState state) {
    if (app) on_triggered(*app, text, event, state);
  };
  if (auto registered = facility_->register_shortcut(*shortcut, std::move(handler)); !registered)
    return std::unexpected(HotkeyError{Kind::RegisterFailed, std::move(registered.error())});
  // Reached only once the facility has accepted the shortcut; each earlier failure leaves
  // bindings_ as it was.
  bindings_.emplace_back(std::string(text), action);
  KLOG_INFO("Registered hotkey: {} -> {}", text, action.log_name());
  return {};
}

void HotkeyManager::unregister(std::string_view text, std::optional<HotkeyAction> action) {
  auto drop = [&] {
    std::erase_if(bindings_, [&](const auto& b) { return b.first == text; });
  };
  // The facility is asked by parsed shortcut, not by text. Without a parse there is nothing to ask
  // it for, and only the list entry goes.
  auto shortcut = facility_->parse(text);
  if (!shortcut) {
    KLOG_INFO("Removing {}, which does not parse ({}): nothing to release", text, shortcut.error());
    drop();
    return;
  }
  auto held = std::find_if(bindings_.begin(), bindings_.end(), [&](const auto& b) { return b.first == text; });
  // Guards a text that now belongs to another action: if it is held for Toggle, a call naming
  // Screenshot changes nothing. A text missing from bindings_ passes this test and is still
  // released at the facility.
  if (action && held != bindings_.end() && !(held->second == *action)) {
    KLOG_INFO("Not unregistering {}: it is held for {}, not {}", text, held->second.log_name(), action->log_name());
    return;
  }
  if (auto released = facility_->unregister(*shortcut); !released)
    KLOG_WARN("Unregister of {} reported {}; it is not held", text, released.error());
  drop();
  KLOG_INFO("Unregistered hotkey: {}", text);
}

std::vector<HotkeyFailure> HotkeyManager::apply_all(const std::vector<std::pair<HotkeyAction, std::string>>& pairs) {
  // The list comes from the facility rather than from bindings_, so shortcuts that bindings_ does
  // not know are released too.
  if (auto held = facility_->registered(); !held.empty()) {
    if (auto released = facility_->unregister_all(held); !released)
      KLOG_WARN("Failed to unregister hotkeys before applying: {}", released.error());
  }
  bindings_.clear();
  std::vector<HotkeyFailure> failures;
  for (const auto& [action, text] : pairs) {
    // Earlier pairs win. With Toggle on "F1" followed by Screenshot on "F1", Toggle is bound and
    // Screenshot is reported with conflict set to true; later pairs are still tried.
    auto registered = register_hotkey(text, action);
    if (registered) continue;
    const std::string error = registered.error().text();
    KLOG_WARN("Failed to register hotkey {} -> {}: {}", text, action.log_name(), error);
    failures.push_back({std::string(action.command_name()), text, error,
                        registered.error().kind == HotkeyError::Kind::AlreadyBound});
  }
  return failures;
}

std::vector<std::string> HotkeyManager::get_registered() const {
  std::vector<std::string> out;
  out.reserve(bindings_.size());
  for (const auto& b : bindings_) out.push_back(b.first);
  return out;
}

void install_manager(HotkeySlot& slot, std::shared_ptr<AppHandle> app,
                     std::shared_ptr<platform::hotkeys::GlobalShortcuts> facility) {
  // The capabilities are read before the lock is taken, so commands wait only while the manager is
  // built in place.
  const bool screenshot_ocr = support::capabilities().screenshot_ocr;
  std::lock_guard held(slot.lock);
  slot.manager.emplace(std::move(app), std::move(facility), screenshot_ocr);
}

}  // namespace kavrel::client::hotkeys

template <>
struct kavrel::json::Describe<kavrel::client::hotkeys::HotkeyBinding> {
  using T = kavrel::client::hotkeys::HotkeyBinding;
  static constexpr std::string_view name = "HotkeyBinding";
  static constexpr auto fields = std::tuple{field("action", &T::action), field("hotkey", &T::hotkey)};
};
KAVREL_JSON_DEFINE(kavrel::client::hotkeys::HotkeyBinding);

// The conflict flag lets a reader tell a doubly assigned shortcut from other failures without
// parsing the error text.
template <>
struct kavrel::json::Describe<kavrel::client::hotkeys::HotkeyFailure> {
  using T = kavrel::client::hotkeys::HotkeyFailure;
  static constexpr std::string_view name = "HotkeyFailure";
  static constexpr auto fields = std::tuple{field("action", &T::action), field("hotkey", &T::hotkey),
                                            field("error", &T::error), field("conflict", &T::conflict)};
};
KAVREL_JSON_DEFINE(kavrel::client::hotkeys::HotkeyFailure);
