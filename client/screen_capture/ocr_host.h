#pragma once
// The application's OCR host as the engine reaches it: frame capture for the
// engine, the other "ocr_host." host calls, and the engine's OCR events.
//
// One host per process (auto_ocr::app_ocr_host). It answers from what only the
// application knows: the displays, its own windows (left out of captures),
// the user's languages, where chat OCR settings are saved. Before
// auto_ocr::attach_app it answers with empty lists, null and no error.
//
// Host calls run on the engine's threads inside the engine's call: nothing
// here waits for long (the window measurement is bounded, see exclusions()).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/app_handle/app_handle.h"
#include "client/config/settings.h"
#include "client/engine_binding/hooks.h"
#include "client/screen_capture/ocr_sessions.h"
#include "client/telemetry/ocr_quality_digest.h"
#include "client/training_sample/outlet.h"
#include "core/contract/auto_ocr.h"
#include "core/json/io.h"
#include "core/json/value_fwd.h"
#include "platform/screen/screen.h"

namespace kavrel::runtime {
class Notify;
}

namespace kavrel::client::screen_capture {

class ScreenCapture;
namespace ocr_samples {
struct Context;
struct SlotView;
}  // namespace ocr_samples

// The saved chat OCR settings, "chat-ocr.json": {"config", "monitor"} (or the
// two values as an array, in this order).
struct SavedChatOcr {
  ops::AutoOcrConfig config;
  ops::OcrMonitor monitor;
  friend bool operator==(const SavedChatOcr&, const SavedChatOcr&) = default;
};

// What the automatic OCR reported when it was paused for an area selection.
struct Paused {
  std::shared_ptr<const json::Value> config;  // an object: the paused run's configuration
  std::uint64_t version = 0;                  // the engine's snapshot version

  // Some only for an object whose "config" is an object and whose "version"
  // is an unsigned integer.
  static std::optional<Paused> from_snapshot(const json::Value& snapshot);
};

// The area selector that is open.
struct SelectorState {
  std::string selection_id;
  std::optional<Paused> paused;
  std::uint64_t session_epoch = 0;
  bool keep_running = false;
};

// The "languages" section of the settings, read under the settings' read
// lock; none while the application state is gone.
using LanguagesSource = std::function<std::optional<config::LanguageConfig>()>;

// Arranges the application's windows for a run's output plan; `suppressed`
// remembers whether the overlay is kept hidden for the run. An error text when
// that failed.
using OutputWindows = std::function<std::optional<std::string>(const ops::OutputPlan&, std::atomic<bool>& suppressed)>;

// What the application's windows do when a run ended (its end reason): the
// screen-start end mark is cleared, a run stopped by the daily allowance hides
// the result window.
using RunEnded = std::function<void(const std::string& end_reason)>;

// What a starting OCR session takes from the application state.
struct SessionServices {
  // The OCR sample buffer (a session samples only while it is enabled), or none.
  std::shared_ptr<OcrSampleBuffer> sample_buffer;
  // Where training samples go (its `wanted` flag says whether they are), or none.
  std::shared_ptr<const training_sample::Outlet> training;
  // The application's version, for the session's telemetry.
  std::string client_version;
  // Running automatic-OCR sessions, counted while their slot lives; or none.
  std::shared_ptr<std::atomic<std::uint32_t>> active_runs;
  // Raised when the last running session ends (the sample uploads wait while any runs); or none.
  std::shared_ptr<const runtime::Notify> runs_over;
};
// None while the application state is gone.
using SessionServicesSource = std::function<std::optional<SessionServices>()>;

class AppOcrHost {
 public:
  // Where the host looks: the capture registry, the screen layer and the
  // application's data folder. Empty members take the process's own (the
  // screen layer's default host is looked up at each use).
  struct Services {
    ScreenCapture* registry = nullptr;
    std::shared_ptr<platform::screen::ScreenHost> screen;
    std::function<std::optional<std::filesystem::path>()> data_dir;
  };

  AppOcrHost();
  explicit AppOcrHost(Services services);
  virtual ~AppOcrHost() = default;
  AppOcrHost(const AppOcrHost&) = delete;
  AppOcrHost& operator=(const AppOcrHost&) = delete;

  // "ocr_host.capture": answers through `reply` itself (pixels in the bytes), exactly once.
  virtual void capture_for_engine(const json::Value& args, engine_binding::HostReply reply);
  // Every other "ocr_host." call: the answer document, or none for a name it does not know.
  virtual std::optional<json::Value> host_call(std::string_view name, const json::Value& args,
                                               std::span<const std::uint8_t> bytes);
  // "sdk-ocr-session": the session observations ("started", "ended",
  // "display", "translated"): the session table, the capture registry, the
  // session's telemetry and quality digest, training samples, the windows.
  virtual void on_engine_event(const json::Value& payload);
  // "sdk-ocr-frame": the frame observation that feeds the OCR-session telemetry.
  virtual void observe_frame(const json::Value& payload);

  // Stores the application handle, the settings' languages, the output
  // arrangement and the state's session services; the first attachment stays,
  // a later one is dropped.
  void attach(std::shared_ptr<AppHandle> app, LanguagesSource languages, OutputWindows outputs = {},
              RunEnded run_ended = {}, SessionServicesSource session_services = {});
  bool attached() const noexcept { return attached_.load(std::memory_order_acquire) != nullptr; }

  // The running OCR sessions.
  SessionTable& sessions() noexcept { return sessions_; }
  // Where each finished session's quality digest is parked for the diagnostics.
  telemetry::OcrQfSlot& quality_slot() noexcept { return quality_; }

  // The selector hand-over. open_selector replaces any selector state.
  void open_selector(SelectorState state);
  // Replaces the paused state of the open selector with exactly this id; otherwise drops it.
  void set_paused(std::string_view selection_id, std::optional<Paused> paused);
  // The selector state when its id matches (the slot is left empty); otherwise none.
  std::optional<SelectorState> take_selector(std::string_view selection_id);
  // Whether a selector state is held (the selector is opening or open).
  bool selector_open();

  // Where chat-ocr.json lives, or why that is not known.
  std::expected<std::filesystem::path, std::string> chat_config_path() const;
  // Saves the chat OCR settings; an error text when that failed (the old file stays).
  std::optional<std::string> save_app_output_config(const ops::AutoOcrConfig& config,
                                                    const ops::OcrMonitor& monitor) const;

 private:
  struct Attached {
    std::shared_ptr<AppHandle> app;
    LanguagesSource languages;
    OutputWindows outputs;
    RunEnded run_ended;
    SessionServicesSource session_services;
  };
  const Attached* attachment() const noexcept { return attached_.load(std::memory_order_acquire); }
  std::optional<config::LanguageConfig> languages() const;
  ScreenCapture& registry() const;
  std::shared_ptr<platform::screen::ScreenHost> screen() const;
  // What the sampling calls use: the run's slot, the registry, the blocking pool, the exclusions.
  ocr_samples::Context samples_context();
  // Calls `fn` with the sampling view of the run's session slot under the
  // session-table lock (nullptr: no slot).
  void with_slot(const std::string& session_id, const std::function<void(ocr_samples::SlotView*)>& fn);

  Services services_;
  std::once_flag attach_once_;
  std::unique_ptr<Attached> attached_storage_;
  std::atomic<const Attached*> attached_{nullptr};

  void session_started(const std::string& session_id, const json::Value& payload);
  void session_ended(const std::string& session_id, const json::Value& payload);
  void display_changed(const std::string& session_id, const json::Value& payload);
  void translated(const std::string& session_id, const json::Value& payload);
  std::optional<SessionServices> session_services() const;

  SessionTable sessions_;
  telemetry::OcrQfSlot quality_;

  std::mutex selector_m_;
  std::optional<SelectorState> selector_;
  std::atomic<bool> overlay_suppressed_{false};
};

namespace auto_ocr {

// The number of automatic-OCR runs that started in this process (a selector
// remembers it to learn whether another run began while it was open).
std::uint64_t session_epoch() noexcept;
void advance_session_epoch() noexcept;

// The process's host, created at the first call.
std::shared_ptr<AppOcrHost> app_ocr_host();
// Set-up: attaches the application handle and the settings' languages to the process's host.
void attach_app(std::shared_ptr<AppHandle> app, LanguagesSource languages, OutputWindows outputs, RunEnded run_ended,
                SessionServicesSource session_services = {});

// "sdk-ocr-frame" on the host's session table: the session's latest frame and
// recognition, and its recorder. An unreadable observation is logged and dropped.
void on_ocr_frame(AppOcrHost& host, const json::Value& payload);

// The start document of a session ("started"), from an object or an array in this order.
struct StartedDoc {
  std::string session_id;
  std::string run_id;
  bool resumed_from_selection = false;
  ops::AutoOcrConfig config;
  ops::OcrMonitor monitor;
  std::uint32_t monitor_count = 0;
  bool all_displays = false;
  records::ScreenRect region;
};
std::expected<StartedDoc, std::string> read_started(const json::Value& payload);
// The telemetry start record of a session.
telemetry::OcrSessionStart session_start(const StartedDoc& doc, std::string client_version);

// The user's languages for screen OCR, in this order: native, microphone,
// desktop, the game language when set, then every recognition language when
// several are on. Nothing removed or reordered.
std::vector<std::string> user_languages(const config::LanguageConfig& languages);
// The other players' language: the desktop language as stored, none when blank.
std::optional<std::string> their_language(const config::LanguageConfig& languages);

// Writes `saved` to `path` (compact, keys in their record order) through a
// private temporary file renamed over it; missing folders are made private.
std::optional<std::string> write_chat_ocr(const std::filesystem::path& path, const SavedChatOcr& saved);
// Reads a chat-ocr.json text; the error names the key and the position.
std::expected<SavedChatOcr, std::string> read_chat_ocr(std::string_view text);

}  // namespace auto_ocr

}  // namespace kavrel::client::screen_capture

KAVREL_JSON_DECLARE(kavrel::client::screen_capture::SavedChatOcr);
KAVREL_JSON_DECLARE(kavrel::client::screen_capture::auto_ocr::StartedDoc);
