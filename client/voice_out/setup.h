#pragma once
// The voice-out set-up: one background run that brings voice output into a
// usable state on this machine. It asks the engine which voice files are
// missing and whether the virtual cable is there, downloads the missing
// runtime and model resources through the engine's resource manager, has the
// engine load the virtual cable, switches the synthesis engine to session
// residency and, while a translation session runs, waits for it to load. It
// ends ready only once a "tts.status" read after all that lists nothing
// missing: files gone since it looked are downloaded in a second round, and a
// status that cannot be read fails the run rather than pass for "nothing missing".
// Progress goes out as "voice-out-setup" events (four steps), and the last
// published state stays for the status command.
//
// One Setup exists per application; the controller owns it and hands each
// run a SetupCtx (mod.h). Runs are tasks of the application's runtime; at
// most one runs at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/voice_out/mod.h"
#include "core/contract/voice_setup.h"
#include "core/json/value_fwd.h"
#include "core/runtime/join_handle.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client::voice_out {

// The published state and its words: one record with the engine's set-up
// (core/contract/voice_setup.h). Its document is the payload of the
// "voice-out-setup" event and the reply of the set-up status command.
using ops::voice_setup::phase_title;
using ops::voice_setup::phase_word;
using ops::voice_setup::SetupPhase;
using ops::voice_setup::SetupState;
using ops::voice_setup::SetupStep;
using ops::voice_setup::state_word;
using ops::voice_setup::status_doc;
using ops::voice_setup::step_weight;
using ops::voice_setup::step_word;
using ops::voice_setup::StepId;
using ops::voice_setup::StepState;

// What the engine's "tts.status" says is missing: "runtime/..." ids and the rest.
struct MissingIds {
  std::vector<std::string> runtime;
  std::vector<std::string> models;
  static MissingIds from_status(const json::Value& reply);
  bool empty() const noexcept { return runtime.empty() && models.empty(); }
};

// What "voice.driver_status" says of the virtual cable.
struct Driver {
  bool installed = false;
  std::optional<std::string> reason;  // none: it can be installed
  static Driver from_status(const json::Value& reply);
};

namespace setup {

// Estimates of the downloads until the engine reports their sizes.
inline constexpr std::uint64_t kRuntimeEstimate = 63963136;  // 61 MiB
inline constexpr std::uint64_t kModelsEstimate = 998244352;  // 952 MiB

// The four steps of a run, in order.
std::vector<SetupStep> plan(const MissingIds& missing, const Driver& driver, bool driver_declined);
// The weighted progress in percent over the steps not skipped (100 when all are).
using ops::voice_setup::overall_progress;

}  // namespace setup

class Setup {
 public:
  // How long the engine step waits for the engine to load during a session.
  static constexpr std::chrono::milliseconds kEngineReadyLimit{120'000};

  explicit Setup(std::chrono::milliseconds engine_ready_limit = kEngineReadyLimit)
      : engine_ready_limit_(engine_ready_limit) {}
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // Starts one run on `rt` unless one is running; a retry clears the memory of
  // a declined driver. The run is not awaited.
  static void start(const std::shared_ptr<Setup>& setup, SetupCtx ctx, bool retry, runtime::Runtime& rt);
  // Starts a run only when voice output is on, no run is going on or has failed, and files are
  // missing (again, after a run that finished).
  static boost::asio::awaitable<void> ensure_started(std::shared_ptr<Setup> setup, SetupCtx ctx, runtime::Runtime& rt);
  // The run itself.
  static boost::asio::awaitable<void> run(SetupCtx ctx, std::shared_ptr<Setup> setup, bool retry,
                                          runtime::Runtime& rt);

  // A copy of the published state.
  SetupState snapshot() const;
  // Recomputes overall, numbers the state and emits "voice-out-setup".
  void publish(const Emit& emit);
  void set_state(StepId step, StepState state, std::optional<std::string> detail = std::nullopt);
  void set_failed(StepId step, std::string detail, std::string raw);
  // Applies one "resource.state" reply to a download step (publishes when it changed something).
  void sample(StepId step, const json::Value& reply, const Emit& emit);

  bool running() const noexcept { return running_.load(); }
  bool attempted() const noexcept { return attempted_.load(); }
  bool driver_declined() const noexcept { return driver_declined_.load(); }

 private:
  struct RunGuard;
  SetupStep* find(StepId step);
  static boost::asio::awaitable<bool> download(const SetupCtx& ctx, std::shared_ptr<Setup> setup, StepId step,
                                               std::vector<std::string> ids, std::optional<std::string>& error,
                                               runtime::Runtime& rt);
  static boost::asio::awaitable<void> engine_step(const SetupCtx& ctx, Setup& setup, bool blocked,
                                                  std::optional<std::string>& error);
  // What "tts.status" says is missing, asked again a few times when it fails; the last failure's text.
  static boost::asio::awaitable<std::expected<MissingIds, std::string>> missing_now(const SetupCtx& ctx);
  // The downloads of `missing`, the cable's outcome (`installer`, joined and cleared), the engine
  // step and the check that nothing is missing since, in up to two rounds. False when a download
  // failed (the engine step is then left to the caller); a failure otherwise is in `error`.
  static boost::asio::awaitable<bool> set_up_files(const SetupCtx& ctx, std::shared_ptr<Setup> setup,
                                                   MissingIds missing,
                                                   std::optional<runtime::JoinHandle<json::Value>>& installer,
                                                   std::optional<std::string>& error, runtime::Runtime& rt);
  // The download steps of `missing` pending again (with their estimates), and the engine step.
  void replan_downloads(const MissingIds& missing);
  void apply_driver_outcome(const json::Value& outcome);

  const std::chrono::milliseconds engine_ready_limit_;
  mutable std::mutex mu_;
  SetupState state_;
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> attempted_{false};
  std::atomic<bool> driver_declined_{false};
};

}  // namespace kavrel::client::voice_out
