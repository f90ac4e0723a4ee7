/*
 * Creates the synthesis service, feeds its worker thread through a bounded command queue and shuts
 * it down. Callers reach the worker by sending commands or through the shared state, which both
 * sides own jointly. The destructor closes the queue, which is the worker's signal to end. The
 * idle worker at the end stands in when the setup brings none: it answers requests as unavailable
 * so that nobody waits for audio.
 */
#include "engine/tts/service/tts_service.h"

#include <system_error>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/tts/requests/engine_synth.h"

namespace kavrel::tts {

std::expected<std::shared_ptr<TtsService>, std::string> TtsService::create(TtsCreateOptions options,
                                                                           TtsServiceSetup setup) {
  auto [tx, rx] = runtime::bounded_channel<VoiceOutCommand>(kVoiceOutQueueCapacity);
  const voice_out::VoiceOutPrefs prefs = setup.read_prefs ? setup.read_prefs() : voice_out::VoiceOutPrefs{};

  auto shared = std::make_shared<TtsSharedState>();
  shared->sources = setup.sources ? std::move(*setup.sources) : service::VoiceSources::of_process();
  // Done before the thread starts, so the worker's first look already finds the initial settings.
  apply_initial_state(*shared, options, prefs);

  std::shared_ptr<TtsService> self(new TtsService(shared, options, std::move(tx)));
  VoiceOutWorker body = setup.worker ? std::move(setup.worker) : VoiceOutWorker(service::run_idle_worker);
  try {
    // The thread owns the shared state but holds no reference to the service; one here would keep
    // the destructor, and so the closing of the queue, from ever running.
    self->worker_ = std::thread([body = std::move(body), rx = std::move(rx), shared, options]() mutable {
      runtime::set_current_thread_name("tts-voice-out");
      body(std::move(rx), std::move(shared), std::move(options));
    });
  } catch (const std::system_error&) {
    // No thread was started, so the service dropped on this return has nothing to join.
    return std::unexpected(std::string("spawn tts-voice-out worker"));
  }
  if (setup.sync_idle_forward) setup.sync_idle_forward(*shared);
  return self;
}

TtsService::TtsService(std::shared_ptr<TtsSharedState> shared, TtsCreateOptions options,
                       runtime::BoundedSender<VoiceOutCommand> tx)
    : shared_(std::move(shared)), options_(std::move(options)), voice_out_tx_(std::move(tx)) {}

TtsService::~TtsService() {
  // Must come before the join: with the sender still open, a worker blocked on the queue would
  // never see it close and the join would not return.
  voice_out_tx_.reset();  // the worker sees the queue closed once it has drained it
  if (!worker_.joinable()) return;
  // The last reference may go away on the worker itself (a job it finished held it).
  if (worker_.get_id() == std::this_thread::get_id()) {
    // A thread can't join itself. Detached, it can still finish, as it has its own hold on the
    // shared state.
    worker_.detach();
  } else {
    worker_.join();
  }
}

void TtsService::set_active_engine(TtsShared& shared, EngineState state) { tts::set_active_engine(shared, state); }

// On failure the command comes back to the caller, so the job or reply inside it is not lost. The
// reason is dropped; try_send_why keeps it.
std::expected<void, VoiceOutCommand> TtsService::try_send(VoiceOutCommand command) const {
  if (!voice_out_tx_) return std::unexpected(std::move(command));
  auto sent = voice_out_tx_->try_send(std::move(command));
  if (!sent) return std::unexpected(std::move(sent.error().value));
  return {};
}

std::expected<void, runtime::SendError<VoiceOutCommand>> TtsService::try_send_why(VoiceOutCommand command) const {
  if (!voice_out_tx_) return std::unexpected(runtime::SendError<VoiceOutCommand>{runtime::SendErrorKind::Closed, std::move(command)});
  return voice_out_tx_->try_send(std::move(command));
}

// Reports only success; a command that could not be queued is destroyed here.
bool TtsService::send(VoiceOutCommand command) const { return try_send(std::move(command)).has_value(); }

void TtsService::set_event_hook(std::shared_ptr<const EventHook> hook) const {
  service::set_event_hook(*shared_, std::move(hook));
}

void TtsService::set_engine_state_listener(std::shared_ptr<const EngineStateListener> listener) const {
  shared_->set_listener(std::move(listener));
}

void TtsService::set_cancel_all_hook(std::shared_ptr<const std::function<void()>> hook) const {
  shared_->cancel_all_hook.set(std::move(hook));
}

void TtsService::cancel_all() const {
  // The local copy keeps the hook alive during the call even if another thread replaces it.
  const std::shared_ptr<const std::function<void()>> hook = shared_->cancel_all_hook.get();
  if (hook && *hook) (*hook)();
}

std::string_view TtsService::engine_state_label() const { return service::engine_state_label(*shared_); }

json::Value TtsService::status_counters() const { return tts::status_counters(shared_->counters); }

json::Value TtsService::diagnostics() const { return service::diagnostics(*shared_); }

void TtsService::release_for_recognition() const {
  // The callback's Unload is sent without a look at the result, so a full queue drops it silently.
  service::release_for_recognition(*shared_, [this] { send(command::Unload{}); });
}

namespace service {

void take_queued(TtsSharedState& shared) noexcept {
  std::uint64_t queued = shared.counters.queued_segments.load(std::memory_order_relaxed);
  // Lowers the count without passing zero: 1 becomes 0 and 0 stays 0, where a plain subtraction
  // would wrap to a huge number. A failed exchange reloads `queued`, so the loop tests the fresh
  // value.
  while (queued > 0 && !shared.counters.queued_segments.compare_exchange_weak(queued, queued - 1)) {
  }
}

void run_idle_worker(runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState> shared,
                     TtsCreateOptions /*options*/) {
  // No engine is held here, so unloading only clears the kind and records the state; the listener
  // hears of it only if the state changed.
  const auto unload = [&shared] {
    shared->engine_kind.set(std::nullopt);
    TtsService::set_active_engine(*shared, EngineState::Unloaded);
  };
  for (;;) {
    // Each exchange reads and clears its flag in one step, so a request arriving just afterwards
    // stays set for a later round.
    if (shared->unload_requested.exchange(false) || shared->residency_unload.exchange(false)) unload();
    // Priority requests first; without a synthesis loop they end as unavailable.
    std::deque<std::shared_ptr<SynthJob>> waiting;
    {
      std::lock_guard lock(shared->synth_queue.mutex());
      // Swapping empties the queue in one short step, and the jobs are finished after the lock is
      // released, so event handlers don't run under it.
      waiting.swap(shared->synth_queue.value_locked());
    }
    if (!waiting.empty()) {
      for (const std::shared_ptr<SynthJob>& job : waiting) {
        take_queued(*shared);
        job_events::finish(*job, cosy::request::TtsOutcome::Unavailable, 0);
      }
      waiting.clear();
      // Goes round again to recheck the flags and the priority queue before blocking.
      continue;
    }
    std::expected<VoiceOutCommand, runtime::RecvError> next = rx.recv_blocking();
    if (!next) return;  // closed
    std::visit(
        [&](auto& cmd) {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, command::Unload> || std::is_same_v<T, command::Disable>) {
            unload();
          } else if constexpr (std::is_same_v<T, command::Request>) {
            // The request leaves the queued count even when it carries no job.
            take_queued(*shared);
            if (cmd.job) job_events::finish(*cmd.job, cosy::request::TtsOutcome::Unavailable, 0);
            cmd.job.reset();
          } else if constexpr (std::is_same_v<T, command::CheckVoice>) {
            // Answers with an error so that the asker gets a result. Command types not named in
            // this chain are dropped without effect.
            if (cmd.reply) cmd.reply(std::unexpected(std::string("voice checks: no synthesis worker is installed in this engine")));
          }
        },
        *next);
  }
}

}  // namespace service

}  // namespace kavrel::tts
