#pragma once
// The tray of a build without one, for the commands that push to the tray.

#include <mutex>
#include <optional>

#include "client/tray/tray_sink.h"

namespace kavrel::commands {

// The tray of a build without one: keeps the last pushed records, so that a tray
// created later could apply them, and says once in the log that nothing is drawn.
class AbsentTray final : public client::tray::TraySink {
 public:
  void push_state(client::tray::TraySyncPayload state) override;
  void push_labels(client::tray::TrayLabels labels) override;
  bool shown() const override { return false; }

  std::optional<client::tray::TraySyncPayload> last_state() const;
  std::optional<client::tray::TrayLabels> last_labels() const;

 private:
  void note_absent();

  mutable std::mutex m_;
  bool noted_ = false;
  std::optional<client::tray::TraySyncPayload> state_;
  std::optional<client::tray::TrayLabels> labels_;
};

}  // namespace kavrel::commands
