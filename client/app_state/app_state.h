#pragma once
// The application's shared state: what the commands read and change. The
// composition root (client/composition/create_state.h) fills it once before
// the webview host starts; main hands it to the host as its managed state,
// and from there it reaches the commands, the set-up step and the event funnel.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/audio/clip_store.h"
#include "client/config/files.h"
#include "client/config/settings.h"
#include "client/config/settings_manager.h"
#include "client/overlay/enforcement.h"
#include "client/sample_submit/feedback.h"
#include "client/sample_submit/submitter.h"
#include "client/session_state/session_state.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/notify.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::client::auth {
class TokenManager;
}
namespace kavrel::client::audio {
class AudioBuffer;
class AudioSettingsService;
}  // namespace kavrel::client::audio
namespace kavrel::client::overlay {
class OverlayConfigState;
class StudioSync;
}  // namespace kavrel::client::overlay
namespace kavrel::client::screen_capture {
class OcrSampleBuffer;
}

namespace kavrel::client::engine_client {
class EngineClient;
class HostSeams;
}  // namespace kavrel::client::engine_client

namespace kavrel::client {

struct AppState {
  // The settings in memory, behind their lock, and their file.
  mutable std::shared_mutex config_lock;
  config::Config config;
  std::shared_ptr<config::SettingsManager> settings;

  // The signed-in account (its token pair is kept in the desktop keychain).
  std::shared_ptr<auth::TokenManager> token_manager;
  // Consented speech clips: the uploader's shared signals, the encrypted buffer
  // (none when it could not be opened) and the clip channel's receiving end,
  // which the uploader task takes.
  std::shared_ptr<audio::UploaderSignals> clip_signals;
  std::shared_ptr<audio::AudioBuffer> clip_buffer;
  std::shared_ptr<runtime::AsyncMutex<std::optional<audio::ClipReceiver>>> clip_receiver;
  // Training samples: the data-collection consent flag (the clip signals'
  // consent: one flag for every kind of collection), the queue (none when its
  // folder could not be made), the producers' sink, the receiver the submitter
  // task takes and the submitter's pause flag.
  std::shared_ptr<std::atomic<bool>> collection_consent;
  std::shared_ptr<training_sample::TrainingSampleQueue> training_queue;
  std::shared_ptr<training_sample::TrainingSampleSink> training_sink;
  std::shared_ptr<training_sample::ReceiverSlot> training_receiver;
  std::shared_ptr<std::atomic<bool>> training_paused = std::make_shared<std::atomic<bool>>(false);
  // The user's verdicts on messages: the command's sending end and the slot of
  // the receiving end the feedback submitter task takes.
  training_sample::FeedbackChannel feedback = training_sample::make_feedback_channel();
  // Screen-OCR samples: on only while the consent record allows data collection and screen samples.
  std::shared_ptr<std::atomic<bool>> screen_samples_consent = std::make_shared<std::atomic<bool>>(false);
  // The sealed OCR image samples (their switch is screen_samples_consent); none when it could not be opened.
  std::shared_ptr<screen_capture::OcrSampleBuffer> ocr_sample_buffer;
  // Automatic-OCR runs in progress: the OCR-sample uploads wait while any runs.
  std::shared_ptr<std::atomic<std::uint32_t>> ocr_active_runs = std::make_shared<std::atomic<std::uint32_t>>(0);
  // The OCR-sample uploads' pause after a sign-in or consent refusal (Unix seconds, 0: none),
  // and their wake-up: raised when screen samples are switched on or the last run ends.
  std::shared_ptr<std::atomic<std::uint64_t>> ocr_auth_paused_until = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<runtime::Notify> ocr_upload_wake = std::make_shared<runtime::Notify>();
  // Raised by an uploader whose upload the service refused for sign-in or consent reasons:
  // the consent record is read again.
  runtime::Notify consent_recheck;
  // The settings page's audio service: empty until first used.
  std::shared_ptr<runtime::AsyncMutex<std::unique_ptr<audio::AudioSettingsService>>> audio_service;
  std::shared_ptr<engine_client::HostSeams> seams;
  std::shared_ptr<engine_client::EngineClient> engine;
  std::shared_ptr<runtime::Runtime> runtime;

  // The overlay configuration ("overlay_config.json", unlocked at every launch)
  // and the studio presets store with its sync sidecar.
  std::shared_ptr<overlay::OverlayConfigState> overlay_config;
  std::shared_ptr<overlay::StudioSync> studio;

  std::atomic<bool> overlay_visible{false};
  // The overlay's z-order enforcement task while gaming overlay mode is on.
  overlay::EnforcementSlot overlay_enforcement;
  std::atomic<bool> transcription_only{false};
  SessionStateManager session_state;

  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  config::Config config_copy() const;

  // A file of the player's that was found unreadable and kept aside, until
  // the main page has been told (once).
  struct KeptAsideNotice {
    std::string id;       // the notice's id, e.g. "settings-kept-aside"
    std::string message;  // what the player is told
    std::string path;     // where the old file is now
  };
  // Queues the notice until the main page listens; once it has taken the
  // notices queued before, a new one goes to it at once.
  void add_kept_aside(KeptAsideNotice notice);
  // What the player is told of a settings file kept aside (config::keep_aside):
  // the words its reader gave, else those of its name; none for a file that
  // holds none of the player's settings.
  static std::optional<KeptAsideNotice> notice_of(const config::KeptAside& kept);
  // The notices not told yet; each later one goes to `tell` at once (an empty
  // `tell` queues them again).
  std::vector<KeptAsideNotice> take_kept_aside(std::function<void(const KeptAsideNotice&)> tell = {});

 private:
  std::mutex notice_lock_;
  std::vector<KeptAsideNotice> kept_aside_;
  std::function<void(const KeptAsideNotice&)> tell_kept_aside_;
};

}  // namespace kavrel::client
