#pragma once
// The application services that the engine's host calls and events reach:
// token manager, clip store, data-collection collector, the webview emitter
// (attached once the webview host runs), the optional training-sample outlet,
// and the task runtime that token refreshes run on. One per application,
// shared by the engine client, the host-call handler and the event router.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "client/audio/clip_store.h"
#include "client/auth/account_tokens.h"
#include "client/collection/collector.h"
#include "client/screen_capture/ocr_host.h"
#include "client/telemetry/engine_telemetry.h"
#include "client/training_sample/outlet.h"
#include "client/engine_client/voice_out_seam.h"
#include "core/json/value_fwd.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client::engine_client {

// Hands one event (name, JSON payload text) to the webview.
using Emitter = std::function<void(std::string_view name, std::string_view payload_json)>;

// How long a "tokens.refresh" host call holds its engine thread at most.
inline constexpr std::chrono::seconds kTokenRefreshBound{30};

// The process-wide services the handler and the router reach besides the
// seams proper; each defaults to its "not available" stand-in.
struct SeamServices {
  std::shared_ptr<screen_capture::AppOcrHost> ocr_host;
  std::shared_ptr<VoiceOutSeam> voice_out;  // default: no_voice_out()
  std::shared_ptr<telemetry::EngineTelemetry> telemetry;
  std::function<void()> device_changed;  // default: audio::device_events::notify
  // Builds the collector from the owner source, whether the clip buffer
  // exists and the outlet; default: collection::Collector.
  std::function<std::shared_ptr<collection::Collector>(collection::OwnerSource, bool,
                                                       std::shared_ptr<const training_sample::Outlet>)>
      make_collector;
};

class HostSeams {
 public:
  static std::shared_ptr<HostSeams> create(std::shared_ptr<auth::AccountTokens> tokens,
                                           std::shared_ptr<audio::AppClipStore> clip_store,
                                           std::shared_ptr<const training_sample::Outlet> outlet,
                                           std::shared_ptr<runtime::Runtime> runtime, SeamServices services = {});

  // Attaches the webview emitter (the first one stays) and gives the
  // collector its facts source (a later one replaces it).
  void attach(Emitter emitter, collection::FactsSource facts = {});
  // The attached emitter, or null before attach.
  const Emitter* emitter() const noexcept { return emitter_.load(std::memory_order_acquire); }

  // "utterance-record": the collector's record, then the feedback pair and
  // "training-sample-queued" when it queued a sample.
  void on_utterance_record(const json::Value& payload) const;

  const std::shared_ptr<auth::AccountTokens> tokens;
  const std::shared_ptr<audio::AppClipStore> clip_store;
  const std::shared_ptr<collection::Collector> collector;
  const std::shared_ptr<const training_sample::Outlet> outlet;
  const std::shared_ptr<runtime::Runtime> runtime;
  const SeamServices services;
  // The bound of "tokens.refresh" (tests shorten it).
  std::chrono::milliseconds token_refresh_bound = kTokenRefreshBound;

  HostSeams(std::shared_ptr<auth::AccountTokens> tokens, std::shared_ptr<audio::AppClipStore> clip_store,
            std::shared_ptr<collection::Collector> collector, std::shared_ptr<const training_sample::Outlet> outlet,
            std::shared_ptr<runtime::Runtime> runtime, SeamServices services);

 private:
  std::once_flag attach_once_;
  std::unique_ptr<Emitter> emitter_storage_;
  std::atomic<const Emitter*> emitter_{nullptr};
};

// The owner of collected items: the signed-in user's id when it is not blank.
std::optional<std::string> owner_of(const auth::AccountTokens& tokens);

}  // namespace kavrel::client::engine_client
