#pragma once
// The account, audio and clip services of the application state put to work:
// their commands installed, their background tasks started in the set-up
// step, the browser sign-in's tokens taken up, and the last clip upload of the
// exit work.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/commands/windows/overlay_config_commands.h"
#include "client/overlay/restore_state.h"
#include "client/shell/deep_link.h"

namespace kavrel::platform::shell {
class Opener;
class Spawner;
}  // namespace kavrel::platform::shell

namespace kavrel::client {

class AppHandle;
struct AppState;

struct AppServiceHooks {
  // Emits an event with a JSON payload to every webview window.
  std::function<void(std::string_view name, std::string_view payload_json)> emit;
  // Asks the window with that label to close; false when there is none.
  std::function<bool(std::string_view label)> close_window;
  // Hands an address to the desktop's default browser.
  std::function<std::expected<void, std::string>(std::string_view url)> open_url;
  // The local cloud stand-in's pages on this machine (builds made for it only).
  std::function<std::expected<void, std::string>(std::string_view url)> open_loopback_url;
  // The OBS bridge's copy of an event (empty: none).
  std::function<void(std::string_view name, std::string_view payload_json)> broker;
  // The desktop's opener and program starter (not owned; they outlive every command). Null: the
  // commands that open folders or settings pages answer that they cannot.
  platform::shell::Opener* opener = nullptr;
  platform::shell::Spawner* spawner = nullptr;
  // The studio bundle commands' file dialog (empty: they answer "not available").
  commands::overlay_config::FileChooser choose_bundle_file;
  // The overlay window's click-through for the position lock (empty: not applied, logged).
  std::function<void(bool locked)> apply_click_through;
};

// Installs the account, onboarding, audio and engine commands over the state.
// `app` must outlive every command.
void install_account_and_audio_commands(const std::shared_ptr<AppState>& state, std::shared_ptr<AppHandle> app,
                                        AppServiceHooks hooks);

// Set-up step: the token manager gets the application handle, its background
// refresh starts, and the keychain item of earlier versions is removed.
void start_account(AppState& state, std::shared_ptr<AppHandle> app);

// What counts as screen capture being busy for the overlay: the translation
// session of `state` (which must outlive the probe), a live capture session of
// the screen-capture registry, and an area selector open in the OCR host.
auto_ocr::CaptureProbe capture_probe(const AppState& state);

// Set-up step: the process's screen OCR host gets the application handle (which
// must outlive the process's host calls), the settings' languages, the output
// windows of a run (arranged on the main loop) and the hook of a run's end (the
// screen start's end mark cleared, the result window hidden after a quota stop).
void attach_auto_ocr(const std::shared_ptr<AppState>& state, std::shared_ptr<AppHandle> app);

// Set-up step: the clip uploader task and the launch-time restore of a
// remembered sign-in, neither awaited. A restored sign-in re-publishes the
// overlay configuration and starts a studio sync round.
void start_collection_tasks(const std::shared_ptr<AppState>& state);

// The browser sign-in's services: its tasks on the account's runtime, the
// tokens taken up (the account's e-mail address or the error text), and what
// follows, the same steps as after a password sign-in.
void wire_browser_sign_in(const std::shared_ptr<AppState>& state, deep_link::SignInServices& services);

// Exit work: one bounded upload pass of a second uploader over the same
// buffer, unpaced; `done` runs when it ended.
void flush_clips(const std::shared_ptr<AppState>& state, std::function<void()> done);
// Whether clips may be uploaded at all (consent given, a buffer open).
bool clip_collection_enabled(const AppState& state);

}  // namespace kavrel::client
