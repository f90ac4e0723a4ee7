/*
 * Maps clicks on the tray to events, window actions or a quit request. A menu id is tried as a
 * partner language first, then against the two event tables, then against the few ids with logic
 * of their own; an unknown id does nothing. Events go to the application's windows and to the
 * broker. Quitting runs as a coroutine, since it has to ask the engine before it knows whether to
 * exit or to leave the choice to the page.
 */
#include "client/tray/handlers.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <utility>

#include "client/app_handle/app_handle.h"
#include "client/engine_client/engine_ops.h"
#include "core/contract/events.h"
#include "core/json/op_error.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"

namespace kavrel::client::tray::handlers {

namespace {

using Json = nlohmann::json;

// Must match the ids the menu is built with, "lang.partner." plus the code; what follows it is
// sent as the event's payload.
constexpr std::string_view kPartnerPrefix = "lang.partner.";

// Item id -> the event its click sends.
constexpr std::pair<std::string_view, std::string_view> kEvents[] = {
    {"transport.start", events::kTrayStartTranslation},
    {"transport.stop", events::kTrayStopTranslation},
    {"audio.mic", events::kTrayToggleMicMute},
    {"audio.desktop", events::kTrayToggleDesktopMute},
    {"overlay.reset", events::kTrayResetOverlay},
    {"overlay.lock", events::kHotkeyToggleLock},
};
// Window items: the main window comes forward, then the event goes.
constexpr std::pair<std::string_view, std::string_view> kWindowEvents[] = {
    {"window.settings", events::kTrayOpenSettings},
    {"window.check_updates", events::kTrayCheckForUpdates},
    {"window.about", events::kTrayShowAbout},
};

// Gives a quoted JSON string, so ja becomes "ja" with its quotes. Invalid UTF-8 is replaced, where
// dump() would throw by default.
std::string json_string(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The services are taken by value: the coroutine runs on after request_quit() has returned, when a
// reference to the caller's object could dangle.
boost::asio::awaitable<void> quit_request(TrayServices s) {
  const Json no_args = Json::object();
  auto active_reply = co_await s.engine->call("session.is_active", no_args);
  // Only a plain false counts as no session: a failure or an odd answer keeps the app asking.
  bool session_active = !(active_reply && active_reply->is_boolean() && !active_reply->get<bool>());
  auto recording_reply = co_await s.engine->call("dev.recording", no_args);
  // Here only a plain true counts, so an engine that does not answer this call does not hold up
  // the exit by itself. The object test comes first because indexing another JSON type by key
  // throws.
  bool recording = recording_reply && recording_reply->is_object() && recording_reply->contains("recording") &&
                   (*recording_reply)["recording"] == true;
  if (!session_active && !recording) {
    if (s.exit_app) s.exit_app(0);
    co_return;
  }
  emit_event(s, events::kTrayQuitRequested, "null");
  if (s.app) show_main_window(*s.app);
}

}  // namespace

void emit_event(const TrayServices& s, std::string_view name, std::string_view payload_json) {
  if (s.app) {
    if (auto sent = s.app->emit_all(name, payload_json); !sent) KLOG_WARN("Failed to emit '{}': {}", name, sent.error());
  } else {
    KLOG_WARN("Failed to emit '{}': {}", name, "no application handle");
  }
  // The broker gets the event even when there is no application handle or the windows could not be
  // reached.
  if (s.broker) s.broker(name, payload_json);
}

void show_main_window(AppHandle& app) { bring_main_to_front(app); }

void request_quit(const TrayServices& s) {
  // Without a runtime or an engine nobody can be asked about a session, so the application exits
  // at once.
  if (!s.runtime || !s.engine) {
    if (s.exit_app) s.exit_app(0);
    return;
  }
  (void)s.runtime->spawn(quit_request(s));
}

void on_menu_event(const TrayServices& s, std::string_view id) {
  if (id.starts_with(kPartnerPrefix)) {
    emit_event(s, events::kTraySetPartnerLanguage, json_string(id.substr(kPartnerPrefix.size())));
    return;
  }
  for (const auto& [item, event] : kEvents) {
    if (item == id) {
      emit_event(s, event, "null");
      return;
    }
  }
  for (const auto& [item, event] : kWindowEvents) {
    if (item == id) {
      // The window comes first, so the page it shows is in front when the event opens something in
      // it.
      if (s.app) show_main_window(*s.app);
      emit_event(s, event, "null");
      return;
    }
  }
  if (id == "overlay.show") {
    // Without a way to ask for the visibility, the click cannot be turned into show or hide and is
    // dropped.
    if (!s.overlay_visible) return;
    if (s.overlay_visible()) {
      // Saving is sent before hiding, so the page hears of the position first.
      emit_event(s, events::kTraySaveOverlayPosition, "null");
      emit_event(s, events::kTrayHideOverlay, "null");
    } else {
      emit_event(s, events::kTrayShowOverlay, "null");
    }
    return;
  }
  if (id == "window.open") {
    if (s.app) show_main_window(*s.app);
    return;
  }
  if (id == "window.quit") {
    request_quit(s);
    return;
  }
  // The header lines and anything else: nothing.
}

void on_tray_icon_event(const TrayServices& s, const ptray::IconEvent& event) {
  // Acting on the release alone keeps the press of the same click from raising the window a second
  // time.
  if (event.kind == ptray::IconEvent::Kind::Click && event.button == ptray::MouseButton::Left && event.released &&
      s.app)
    show_main_window(*s.app);
}

}  // namespace kavrel::client::tray::handlers
