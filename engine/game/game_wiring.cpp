/*
 * Turns game events into per-game wiring. spawn_game_wiring installs a task running
 * game_wiring_task, which maps a start or manual choice to apply_game_wiring and a stop or cleared
 * choice to clear_game_wiring. ServicesWiring asks its RNNLM hooks which languages changed and
 * passes them to the apply function set at that moment. Calls are awaited before the next receive,
 * so one task's switches run in event order. The wiring is held weakly and locked per event, so
 * the task ends at the first event after it is gone.
 */
#include "engine/game/game_wiring.h"

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"

namespace kavrel::game {

ServicesWiring::ServicesWiring(GamingServices services, std::function<std::shared_ptr<host::EventSink>()> sinks,
                               RnnlmHooks rnnlm)
    : services_(std::move(services)), sinks_(std::move(sinks)), rnnlm_(std::move(rnnlm)) {}

void ServicesWiring::set_apply_rnnlms(ApplyRnnlms apply) {
  std::lock_guard guard(apply_lock_);
  apply_ = std::move(apply);
}

boost::asio::awaitable<void> ServicesWiring::apply(Languages languages) {
  if (languages.empty()) co_return;
  ApplyRnnlms apply;
  {
    // The function is copied out because a mutex must not stay locked across co_await: the
    // coroutine may resume on another thread.
    std::lock_guard guard(apply_lock_);
    apply = apply_;
  }
  if (apply) co_await apply(std::move(languages));
}

boost::asio::awaitable<void> ServicesWiring::apply_game_wiring(std::string game_id, std::string reason) {
  KLOG_DEBUG("[GAMING] per-game wiring on for {} ({})", game_id, reason);
  if (rnnlm_.on_game_detected) co_await apply(rnnlm_.on_game_detected(game_id));
}

boost::asio::awaitable<void> ServicesWiring::clear_game_wiring(std::optional<std::string> game_id,
                                                               std::string reason) {
  KLOG_DEBUG("[GAMING] per-game wiring off for {} ({})", game_id.value_or("-"), reason);
  Languages changed;
  // A cleared manual override brings no id: the close hook is skipped, `changed` stays empty and
  // apply does nothing, but the profile is still unloaded below.
  if (rnnlm_.on_game_closed && game_id) changed = rnnlm_.on_game_closed(*game_id);
  std::shared_ptr<host::EventSink> sink = sinks_ ? sinks_() : nullptr;
  if (!sink) sink = std::make_shared<host::InertEventSink>();
  services_.profiles->unload_profile(sink);
  co_await apply(std::move(changed));
}

boost::asio::awaitable<void> game_wiring_task(runtime::BroadcastReceiver<GameEvent> events,
                                              std::weak_ptr<GameWiring> state, runtime::CancellationToken token) {
  for (;;) {
    // A replaced task stops here, even while events are waiting for it.
    if (token.is_cancelled()) co_return;
    auto next = co_await events.recv(token);
    // An event can arrive together with the cancellation; dropping it keeps a replaced task from
    // switching the wiring beside its successor.
    if (next && token.is_cancelled()) co_return;
    if (!next) {
      const auto& error = next.error();
      if (error.kind == runtime::BroadcastRecvErrorKind::Lagged) {
        KLOG_WARN("[GAMING] Missed {} game events", error.missed);
        continue;
      }
      if (error.kind == runtime::BroadcastRecvErrorKind::Closed)
        KLOG_INFO("[GAMING] Game event channel closed, stopping the game wiring");
      co_return;  // closed or cancelled
    }
    auto wiring = state.lock();
    if (!wiring) co_return;
    if (const auto* started = std::get_if<game_events::Started>(&*next)) {
      KLOG_INFO("[GAMING-MODE] Game started: {} ({})", started->display_name, started->game_id);
      co_await wiring->apply_game_wiring(started->game_id, "game started");
    } else if (const auto* stopped = std::get_if<game_events::Stopped>(&*next)) {
      KLOG_INFO("[GAMING-MODE] Game stopped: {} ({})", stopped->display_name, stopped->game_id);
      co_await wiring->clear_game_wiring(stopped->game_id, "game stopped");
    } else if (const auto* set = std::get_if<game_events::ManualOverrideSet>(&*next)) {
      KLOG_INFO("[GAMING-MODE] Manual override set: {}", set->game_id);
      co_await wiring->apply_game_wiring(set->game_id, "manual override");
    } else if (std::holds_alternative<game_events::ManualOverrideCleared>(*next)) {
      KLOG_INFO("[GAMING-MODE] Manual override cleared");
      co_await wiring->clear_game_wiring(std::nullopt, "manual override cleared");
    }
  }
}

void spawn_game_wiring(runtime::Runtime& rt, GamingContext& context, runtime::BroadcastReceiver<GameEvent> events) {
  // Copied once, so the context's state must be set before this call; a running task does not see
  // a later assignment.
  std::weak_ptr<GameWiring> state = context.state;
  auto handle = rt.spawn([events = std::move(events), state = std::move(state)](
                             runtime::CancellationToken token) mutable {
    return game_wiring_task(std::move(events), std::move(state), std::move(token));
  });
  std::lock_guard guard(context.wiring_lock);
  // Swapping under the lock means concurrent calls each abort the handle they replaced, and none
  // is lost.
  runtime::JoinHandle<void> previous = std::exchange(context.wiring_task, std::move(handle));
  if (previous.valid()) previous.abort();
}

}  // namespace kavrel::game
