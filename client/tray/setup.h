#pragma once
// The application's tray: building the status item and its menu, the values
// the page pushes (kept until the tray exists, then applied), and the start-up
// build that keeps retrying in the background while the desktop has no tray.
//
//   auto tray = std::make_shared<tray::Tray>(services);
//   tray->setup_or_retry();              // on the main thread, in the set-up step
//   tray->push_state(payload);           // from any thread
//   tray->push_lock_accelerator("Alt+L");
//
// Lock order: the pending values' lock, then the controller's view-state lock.
// A push from another thread hands its menu change to the main thread and waits
// for it (at most kMainThreadWait) after the pending lock is released, so a
// build on the main thread never waits for a push.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/tray/controller.h"
#include "client/tray/tray_sink.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::client {
class AppHandle;
}
namespace kavrel::client::engine_client {
class EngineOps;
}

namespace kavrel::client::tray {

// How long a push from another thread waits for the main thread to make its change.
inline constexpr std::chrono::seconds kMainThreadWait{5};

// What the tray reaches of the application. Hooks left empty are services the
// caller does not have.
struct TrayServices {
  std::shared_ptr<ptray::TrayFacility> facility;
  // Events, the main window and the runtime (required).
  AppHandle* app = nullptr;
  // Hands `job` to the main thread; a job destroyed without having run means
  // the event loop is gone.
  std::function<void(std::function<void()>)> post_to_main;
  std::function<bool()> on_main_thread;
  // Asks the shell to end the application with the code.
  std::function<void(int)> exit_app;
  // The OBS bridge's broker: every tray event is handed to it.
  std::function<void(std::string_view name, std::string_view payload_json)> broker;
  // Whether start-up recorded the Steam distribution.
  std::function<bool()> steam_distribution;
  std::optional<ptray::Icon> icon;
  // Of the application state; both empty: the application state is not available.
  std::shared_ptr<engine_client::EngineOps> engine;
  std::function<bool()> overlay_visible;
  // The runtime on which the quit request runs.
  runtime::Runtime* runtime = nullptr;
  // The retry thread's sleep (tests replace it).
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The wait before retry `attempt` (1-based): 3 s for the first twenty, then 30 s.
std::chrono::milliseconds retry_delay(unsigned attempt);
// Whether a failure of retry `attempt` is logged: 1 to 3, then every twentieth.
bool retry_logged(unsigned attempt);

class Tray final : public TraySink, public std::enable_shared_from_this<Tray> {
 public:
  explicit Tray(TrayServices services);

  // Builds the status item and the menu and installs the controller, applying
  // the stored labels, state and lock accelerator. Main thread. The error is
  // the platform's text; nothing is installed then.
  std::expected<void, std::string> setup();
  // Builds now, or logs the failure and keeps trying on a background thread.
  // Main thread; returns at once.
  void setup_or_retry();

  void push_state(TraySyncPayload state) override;
  void push_labels(TrayLabels labels) override;
  // True once a build succeeded (at start or on a retry).
  bool shown() const override { return controller() != nullptr; }
  // Shows `text` as the overlay-lock item's accelerator; none removes it.
  void push_lock_accelerator(std::optional<std::string> text);

  // The installed controller (none until a build succeeds).
  std::shared_ptr<TrayController> controller() const;
  const TrayServices& services() const { return services_; }

 private:
  std::expected<std::shared_ptr<TrayController>, std::string> build();
  // Runs `change` on the main thread: at once there, else handed over and
  // waited for once `lock` has been released.
  void on_main(std::unique_lock<std::mutex>& lock, std::function<void()> change);
  void retry_loop();

  TrayServices services_;
  mutable std::mutex pending_lock_;
  std::optional<TraySyncPayload> pending_state_;
  std::optional<TrayLabels> pending_labels_;
  std::optional<std::string> pending_accelerator_;
  std::shared_ptr<TrayController> controller_;
};

// The application's tray, for the code that reaches it without a handle on it
// (the hotkey commands). Installing applies a lock accelerator pushed before.
void set_process_tray(std::shared_ptr<Tray> tray);
std::shared_ptr<Tray> process_tray();
// The key of the overlay-lock action, shown in the lock item (none removes it).
// Kept until a tray is installed when there is none yet.
void push_lock_accelerator(std::optional<std::string> text);

}  // namespace kavrel::client::tray
