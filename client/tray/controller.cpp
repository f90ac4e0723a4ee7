/*
 * Keeps the merged view state and draws it into the tray menu. A payload is merged under the state
 * lock, a copy is taken, and the copy is turned into texts and marks after the lock is released.
 * Texts the page supplied go before those derived from the flags. Labels and the lock shortcut go
 * straight to the items and are not part of the view state, so a redraw does not restore or undo
 * them.
 */
#include "client/tray/controller.h"

#include <algorithm>
#include <cctype>

#include "core/log/log.h"

namespace kavrel::client::tray {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Taking the byte as unsigned char matters: std::tolower is undefined for negative values, which
  // a plain char above 127 can be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string secondary_line(const TrayViewState& v) {
  if (!v.is_running) return {};
  // The other side's language comes first: partner "ja" and own "en" give "JA -> EN", with " - Mic
  // muted" added when just the microphone is off.
  std::string line = short_label(v.partner_language) + " -> " + short_label(v.my_language);
  if (v.mic_muted && v.desktop_muted) {
    line += " - Muted";
  } else if (v.mic_muted) {
    line += " - Mic muted";
  } else if (v.desktop_muted) {
    line += " - Desktop muted";
  }
  return line;
}

std::string primary_line(const TrayViewState& v) {
  // The first match wins, so the order is the priority: being offline hides an error, and an error
  // hides "Translating" even while a session runs.
  if (v.status_primary) return *v.status_primary;
  if (v.force_offline) return "Kavrel - Offline (forced)";
  if (!v.network_online) return "Kavrel - Offline";
  if (v.last_error) return "Kavrel - Error: " + *v.last_error;
  if (v.is_running) return "Kavrel - Translating";
  if (v.pipeline_ready) return "Kavrel - Ready";
  // Nothing said yet (onboarding, or a page that has not pushed its state): no claim that
  // anything loads.
  return "Kavrel";
}

std::string tooltip_text(const TrayViewState& v) {
  // The tooltip has its own override and does not look at `status_primary`, so a page that sets
  // only the header still gets a derived tooltip.
  if (v.tooltip) return *v.tooltip;
  if (v.force_offline || !v.network_online) return "Kavrel - Offline";
  if (v.last_error) return "Kavrel - Error: " + *v.last_error;
  if (!v.is_running && v.pipeline_ready) return "Kavrel - Idle";
  if (!v.is_running) return "Kavrel";
  // Upper-casing again covers codes without a label: "ru" comes back from short_label() unchanged
  // and shows here as "RU".
  return "Kavrel - Translating " + upper(short_label(v.partner_language)) + " -> " +
         upper(short_label(v.my_language));
}

// A failed change of one item does not stop the others.
void set_text(const ptray::Item& item, std::string_view text) {
  // A null handle is skipped, so a menu built without some item can still be drawn.
  if (item) (void)item->set_text(text);
}
void set_enabled(const ptray::Item& item, bool on) {
  if (item) (void)item->set_enabled(on);
}
void set_checked(const ptray::Item& item, bool on) {
  if (item) (void)item->set_checked(on);
}

}  // namespace

void merge(TrayViewState& v, const TraySyncPayload& p) {
  // An absent member means "unchanged", not "false": a payload with only `mic_muted` leaves the
  // running state and the languages as they were.
  if (p.is_running) v.is_running = *p.is_running;
  if (p.pipeline_ready) v.pipeline_ready = *p.pipeline_ready;
  if (p.mic_muted) v.mic_muted = *p.mic_muted;
  if (p.desktop_muted) v.desktop_muted = *p.desktop_muted;
  if (p.overlay_visible) v.overlay_visible = *p.overlay_visible;
  if (p.overlay_position_locked) v.overlay_position_locked = *p.overlay_position_locked;
  if (p.network_online) v.network_online = *p.network_online;
  if (p.force_offline) v.force_offline = *p.force_offline;
  // Stored in lower case because render() compares it exactly with the menu's codes: "JA" from the
  // page becomes "ja" and ticks that item.
  if (p.partner_language) v.partner_language = lower(*p.partner_language);
  if (p.my_language) v.my_language = lower(*p.my_language);
  if (p.last_error) v.last_error = p.last_error;
  if (p.status_primary) v.status_primary = p.status_primary;
  if (p.status_secondary) v.status_secondary = p.status_secondary;
  if (p.tooltip) v.tooltip = p.tooltip;
}

std::string short_label(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"en", "EN"}, {"zh", "ZH"}, {"ja", "JA"}, {"ko", "KO"}, {"vi", "VI"},
      {"es", "ES"}, {"fr", "FR"}, {"de", "DE"}, {"pt", "PT"}, {"zh-Hant", "ZH-HANT"}};
  for (const auto& [c, label] : kLabels)
    if (c == code) return std::string(label);
  return std::string(code);
}

RenderedTexts rendered_texts(const TrayViewState& v) {
  RenderedTexts out;
  // The page's pair is taken only when both lines are given. With just the primary, primary_line()
  // still uses it and the second line is derived; a secondary on its own is ignored.
  if (v.status_primary && v.status_secondary) {
    out.primary = *v.status_primary;
    out.secondary = *v.status_secondary;
  } else {
    out.primary = primary_line(v);
    out.secondary = secondary_line(v);
  }
  out.tooltip = tooltip_text(v);
  return out;
}

TrayController::TrayController(std::shared_ptr<ptray::StatusItem> status, TrayItems items,
                               std::function<bool()> steam)
    : status_(std::move(status)), items_(std::move(items)), steam_(std::move(steam)) {}

void TrayController::sync_initial() { render(view_state()); }

TrayViewState TrayController::view_state() const {
  std::lock_guard g(state_lock_);
  return view_;
}

void TrayController::apply(const TraySyncPayload& payload) {
  // The copy lets the lock go before render(), which takes the same non-recursive mutex; calling
  // it with the lock held would deadlock.
  TrayViewState copy;
  {
    std::lock_guard g(state_lock_);
    merge(view_, payload);
    copy = view_;
  }
  render(copy);
}

void TrayController::render(const TrayViewState& v) {
  const RenderedTexts texts = rendered_texts(v);
  // Each change of the header is logged: the page's state reached the menu.
  std::string header = texts.primary + " / " + texts.secondary;
  bool changed = false;
  {
    // Comparing and storing happen under one lock, so a header is logged once per change. The
    // stored text starts empty, so the first drawing, "Kavrel / " for a default state, counts as a
    // change.
    std::lock_guard g(state_lock_);
    changed = header != drawn_header_;
    if (changed) drawn_header_ = header;
  }
  if (changed) KLOG_INFO("[TRAY-STATE] menu header now \"{}\"", header);
  set_text(items_.header_primary, texts.primary);
  set_text(items_.header_secondary, texts.secondary);
  set_enabled(items_.header_secondary, false);
  // Start and stop are never enabled together; both are off while nothing runs and the pipeline is
  // not ready.
  set_enabled(items_.start, v.pipeline_ready && !v.is_running);
  set_enabled(items_.stop, v.is_running);
  // The tick means "audio is on", the reverse of the muted flag.
  set_checked(items_.mic, !v.mic_muted);
  set_checked(items_.desktop, !v.desktop_muted);
  // Setting every language item, not just the new one, removes the old tick. A code outside the
  // menu leaves them all unticked.
  for (const auto& [code, item] : items_.partner_languages) set_checked(item, code == v.partner_language);
  set_checked(items_.overlay_show, v.overlay_visible);
  set_enabled(items_.overlay_reset, v.overlay_visible);
  set_checked(items_.overlay_lock, v.overlay_position_locked);
  if (status_) (void)status_->set_tooltip(texts.tooltip);
}

void TrayController::apply_labels(const TrayLabels& l) {
  // A label that is not given keeps the item's current text, so a partial set of labels is fine.
  auto put = [](const ptray::Item& item, const std::optional<std::string>& text) {
    if (text) set_text(item, *text);
  };
  put(items_.start, l.start);
  put(items_.stop, l.stop);
  put(items_.audio_submenu, l.audio_source_submenu);
  put(items_.mic, l.mic);
  put(items_.desktop, l.desktop_audio);
  put(items_.language_submenu, l.partner_language_submenu);
  if (l.partner_languages) {
    for (const auto& [code, item] : items_.partner_languages) {
      // Languages missing from the map keep their names, and map entries without a menu item are
      // ignored.
      auto it = l.partner_languages->find(code);
      if (it != l.partner_languages->end()) set_text(item, it->second);
    }
  }
  put(items_.overlay_submenu, l.overlay_submenu);
  put(items_.overlay_show, l.overlay_show);
  put(items_.overlay_reset, l.overlay_reset);
  put(items_.overlay_lock, l.overlay_lock);
  put(items_.open, l.open_window);
  put(items_.settings, l.settings);
  // The distribution picks which label counts; if that one is absent the text stays, even when the
  // other was sent.
  put(items_.check_updates, steam() ? l.updates_managed_by_steam : l.check_updates);
  put(items_.about, l.about);
  put(items_.quit, l.quit);
}

void TrayController::set_overlay_lock_accelerator(const std::optional<std::string>& text) {
  // Without a text, none is handed to the item, so the call is made in both cases.
  std::optional<ptray::Accelerator> acc;
  if (text) acc = ptray::parse_accelerator(*text);
  if (items_.overlay_lock) (void)items_.overlay_lock->set_accelerator(acc);
}

}  // namespace kavrel::client::tray
