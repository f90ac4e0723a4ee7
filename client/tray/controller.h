#pragma once
// The tray's menu after it is built: the item handles, the merged copy of what
// the page pushed (TrayViewState), and the rendering of that state into the
// header texts, the enabled and checked marks and the tooltip.
//
// Threads: `apply`, `apply_labels`, `set_overlay_lock_accelerator`, `render`
// and `sync_initial` change the menu and belong to the main thread. The view
// state lock is held only to merge or copy, never while the menu changes.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/tray/tray_sink.h"
#include "platform/shell/tray/tray.h"

namespace kavrel::client::tray {

namespace ptray = platform::shell::tray;

struct TrayViewState {
  std::string partner_language = "en";
  std::string my_language = "zh";
  std::optional<std::string> last_error;
  std::optional<std::string> status_primary;
  std::optional<std::string> status_secondary;
  std::optional<std::string> tooltip;
  bool is_running = false;
  bool pipeline_ready = false;
  bool mic_muted = false;
  bool desktop_muted = false;
  bool overlay_visible = false;
  bool overlay_position_locked = false;
  bool network_online = true;
  bool force_offline = false;

  bool operator==(const TrayViewState&) const = default;
};

// Merges the members the payload gives; strings once stored are only replaced.
void merge(TrayViewState& view, const TraySyncPayload& payload);

// The short label of a language code ("en" -> "EN", "zh-Hant" -> "ZH-HANT";
// codes it does not know stay as they are).
std::string short_label(std::string_view code);

struct RenderedTexts {
  std::string primary;
  std::string secondary;
  std::string tooltip;
  bool operator==(const RenderedTexts&) const = default;
};
RenderedTexts rendered_texts(const TrayViewState& view);

// The codes of the partner-language submenu, in menu order.
inline constexpr std::string_view kPartnerLanguages[] = {"en", "zh", "ja", "ko", "ru", "vi", "es", "fr", "de", "pt"};

struct TrayItems {
  ptray::Item header_primary, header_secondary, start, stop;
  ptray::Item audio_submenu, mic, desktop;
  ptray::Item language_submenu;
  std::vector<std::pair<std::string, ptray::Item>> partner_languages;
  ptray::Item overlay_submenu, overlay_show, overlay_reset, overlay_lock;
  ptray::Item open, settings, check_updates, about, quit;
};

class TrayController {
 public:
  // `steam`: whether the application is the Steam distribution (read at each use).
  TrayController(std::shared_ptr<ptray::StatusItem> status, TrayItems items, std::function<bool()> steam);

  void sync_initial();
  void apply(const TraySyncPayload& payload);
  void apply_labels(const TrayLabels& labels);
  void set_overlay_lock_accelerator(const std::optional<std::string>& text);
  void render(const TrayViewState& view);

  TrayViewState view_state() const;
  const TrayItems& items() const { return items_; }

 private:
  bool steam() const { return steam_ && steam_(); }

  std::shared_ptr<ptray::StatusItem> status_;
  TrayItems items_;
  std::function<bool()> steam_;
  mutable std::mutex state_lock_;
  TrayViewState view_;
  // The header last drawn, to log each change of it once.
  std::string drawn_header_;
};

}  // namespace kavrel::client::tray
