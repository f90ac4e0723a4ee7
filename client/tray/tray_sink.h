#pragma once
// What the page tells the tray: the state to show and the menu texts in the
// user's language, and the tray side that takes them.
//
// A member left empty was not given (absent or null in the call): the tray
// keeps its own value for it.

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kavrel::client::tray {

struct TraySyncPayload {
  std::optional<bool> is_running;
  std::optional<bool> pipeline_ready;
  std::optional<std::string> last_error;
  std::optional<bool> mic_muted;
  std::optional<bool> desktop_muted;
  std::optional<std::string> partner_language;  // the tray keeps language codes lower-cased
  std::optional<std::string> my_language;
  std::optional<bool> overlay_visible;
  std::optional<bool> overlay_position_locked;
  std::optional<bool> network_online;
  std::optional<bool> force_offline;
  std::optional<std::string> status_primary;
  std::optional<std::string> status_secondary;
  std::optional<std::string> tooltip;

  bool operator==(const TraySyncPayload&) const = default;
};

struct TrayLabels {
  std::optional<std::string> start;
  std::optional<std::string> stop;
  std::optional<std::string> quit;
  std::optional<std::string> settings;
  std::optional<std::string> mic;
  std::optional<std::string> desktop_audio;
  std::optional<std::string> audio_source_submenu;
  std::optional<std::string> partner_language_submenu;
  // Language code to the text of that code's item in the partner-language submenu.
  std::optional<std::map<std::string, std::string>> partner_languages;
  std::optional<std::string> overlay_submenu;
  std::optional<std::string> overlay_show;
  std::optional<std::string> overlay_reset;
  std::optional<std::string> overlay_lock;
  std::optional<std::string> open_window;
  std::optional<std::string> check_updates;
  std::optional<std::string> updates_managed_by_steam;
  std::optional<std::string> about;

  bool operator==(const TrayLabels&) const = default;
};

// The tray as the commands see it (a build without a tray gives the commands
// a sink that only keeps the records). Pushes may come from any thread; the tray
// serialises them itself.
class TraySink {
 public:
  virtual ~TraySink() = default;
  // Merges the given members into the tray's state and redraws; keeps the record
  // as the last pushed state (replacing the previous one) even when no tray is shown.
  virtual void push_state(TraySyncPayload state) = 0;
  // Sets the texts that are given; keeps the record as the last pushed labels.
  virtual void push_labels(TrayLabels labels) = 0;
  // Whether the desktop shows the tray icon now (a tray host took it). Without
  // one, hiding the main window would leave nothing to bring it back with.
  virtual bool shown() const = 0;
};

}  // namespace kavrel::client::tray
