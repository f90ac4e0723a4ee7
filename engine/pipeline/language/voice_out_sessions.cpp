#include "engine/pipeline/language/voice_out_sessions.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/text/white_space.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/translation/mt_client.h"

namespace kavrel::pipeline::voice_out_lang {

namespace {

constexpr std::chrono::milliseconds kMessageStaleAfter{10'000};

class UnavailableQueue final : public VoiceOutQueue {
 public:
  std::uint64_t epoch() const override { return 0; }
  void enqueue_text(std::string_view /*text*/, std::string_view language) override {
    KLOG_DEBUG("[TTS] voice out: no synthesis queue is installed for this run; a text in '{}' is not spoken",
               language);
  }
};

std::shared_ptr<host::TimeSource> time_of(const SessionPorts& ports) {
  return ports.time ? ports.time : host::system_time();
}

std::shared_ptr<VoiceOutQueue> queue_of(const SessionPorts& ports) {
  return ports.queue ? ports.queue : unavailable_voice_out_queue();
}

bool older_than_limit(std::chrono::milliseconds since, std::chrono::milliseconds now) {
  return now > since && now - since > kMessageStaleAfter;
}

// The binding's shared part: what its consumer and its translations use. The
// speak queue's sending end stays with the binding, so the queue closes once
// the binding is gone.
struct BindingState {
  std::shared_ptr<VoiceOutService> service;
  std::shared_ptr<host::EventSink> events;
  SessionPorts ports;
};

boost::asio::awaitable<void> deadline_guard(std::shared_ptr<host::TimeSource> time, runtime::CancellationToken wait,
                                            std::shared_ptr<std::atomic<bool>> timed_out) {
  auto slept = co_await time->sleep(kVoiceOutTranslationLimit, wait);
  if (!slept) co_return;
  timed_out->store(true);
  wait.cancel();
}

// One translation for voice out, bounded by kVoiceOutTranslationLimit.
boost::asio::awaitable<TranslationOutcome> translate_bounded(std::shared_ptr<translation::MtClient> client,
                                                             std::shared_ptr<host::TimeSource> time, std::string text,
                                                             std::string source, std::string target) {
  if (!client) co_return TranslationFailed{"no translation client"};
  runtime::CancellationToken wait;
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto exec = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(exec, deadline_guard(time, wait, timed_out), boost::asio::detached);
  std::expected<std::string, translation::MtFailure> got =
      std::unexpected(translation::MtFailure{translation::MtFailure::Kind::Router, "translation failed"});
  try {
    got = co_await client->translate(std::move(text), std::move(source), std::move(target), wait.child());
  } catch (const std::exception& e) {
    got = std::unexpected(translation::MtFailure{translation::MtFailure::Kind::Router, e.what()});
  }
  wait.cancel();
  if (timed_out->load()) co_return TranslationTimedOut{};
  if (!got) {
    if (got.error().kind == translation::MtFailure::Kind::TimedOut) co_return TranslationTimedOut{};
    co_return TranslationFailed{got.error().text};
  }
  co_return std::move(*got);
}

// The readiness check on the blocking pool, then the bounded translation; the outcome goes into the slot.
boost::asio::awaitable<void> translate_for_voice(VoiceOutPlan plan, std::shared_ptr<BindingState> binding,
                                                 runtime::OneshotSender<BindingOutcome> slot) {
  auto check = binding->ports.runtime->spawn_blocking(
      [service = binding->service, target = plan.target] { return service->can_speak(target); });
  auto ready = co_await check.async_join();
  if (!ready) {
    (void)slot.send(Skip{"unloaded"});
    co_return;
  }
  if (*ready) {
    (void)slot.send(Skip{std::move(**ready)});
    co_return;
  }
  auto outcome = co_await translate_bounded(binding->ports.client, time_of(binding->ports), plan.text, plan.source,
                                            plan.target);
  (void)slot.send(binding_result(plan, outcome));
}

// Speaks on the blocking pool and reports a refusal as a skip.
boost::asio::awaitable<void> speak_job(std::shared_ptr<BindingState> binding, std::string text, std::string language,
                                       std::string utterance_id, bool is_segment, std::uint32_t segment) {
  auto task = binding->ports.runtime->spawn_blocking(
      [service = binding->service, text, language, utterance_id, is_segment, segment] {
        return service->speak(text, language, utterance_id, is_segment, segment);
      });
  auto spoken = co_await task.async_join();
  if (!spoken) {
    KLOG_WARN("[TTS] binding speak task failed: {}", spoken.error().message);
    co_return;
  }
  if (*spoken) emit_skip(binding->events.get(), utterance_id, is_segment, segment, **spoken);
}

bool job_stale(const BindingState& b, const std::atomic<bool>& cancelled, const VoiceOutService::Identity& captured,
               std::chrono::milliseconds captured_at) {
  if (cancelled.load()) return true;
  return is_stale(b.service->status(), b.service->identity(), captured, captured_at, time_of(b.ports)->monotonic());
}

boost::asio::awaitable<void> run_binding_consumer(std::shared_ptr<BindingState> b,
                                                  std::shared_ptr<const std::atomic<bool>> cancelled,
                                                  std::shared_ptr<std::atomic<std::uint32_t>> waiting,
                                                  runtime::Receiver<VoiceOutJob> jobs) {
  for (;;) {
    auto next = co_await jobs.recv();
    if (!next) co_return;
    if (auto* ready = std::get_if<ReadyJob>(&*next)) {
      if (job_stale(*b, *cancelled, ready->identity, ready->queued_at)) {
        emit_skip(b->events.get(), ready->utterance_id, ready->is_segment, ready->segment, "stale");
        continue;
      }
      co_await speak_job(b, std::move(ready->text), std::move(ready->language), std::move(ready->utterance_id),
                         ready->is_segment, ready->segment);
      continue;
    }
    auto& awaiting = std::get<AwaitingJob>(*next);
    auto result = co_await awaiting.slot->recv();
    waiting->fetch_sub(1);
    if (!result) {
      emit_skip(b->events.get(), awaiting.utterance_id, false, 0, "mt_failed");
      continue;
    }
    if (const auto* skip = std::get_if<Skip>(&*result)) {
      emit_skip(b->events.get(), awaiting.utterance_id, false, 0, skip->reason);
      continue;
    }
    if (job_stale(*b, *cancelled, awaiting.identity, awaiting.arrived_at)) {
      emit_skip(b->events.get(), awaiting.utterance_id, false, 0, "stale");
      continue;
    }
    co_await speak_job(b, std::move(std::get<std::string>(*result)), std::move(awaiting.target),
                       std::move(awaiting.utterance_id), false, 0);
  }
}

}  // namespace

std::shared_ptr<VoiceOutQueue> unavailable_voice_out_queue() {
  static const auto queue = std::make_shared<UnavailableQueue>();
  return queue;
}

VoiceOutSessions& VoiceOutSessions::global() {
  static VoiceOutSessions sessions;
  return sessions;
}

std::uint64_t VoiceOutSessions::start_session(const VoiceOutHost& host, SessionPorts ports) {
  auto [sender, receiver] = runtime::unbounded_channel<Envelope>();
  std::optional<runtime::UnboundedSender<Envelope>> previous;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(session_lock_);
    id = ++counter_;
    previous = std::move(current_.sender);
    current_.sender.emplace(std::move(sender));
    current_.id = id;
    current_.ports = ports;
  }
  // The previous session's channel closes here when this was its last sending end.
  previous.reset();

  if (auto service = host.current_service()) {
    auto [jobs, job_receiver] = runtime::unbounded_channel<VoiceOutJob>();
    auto binding = std::make_shared<VoiceOutBinding>();
    binding->service = service;
    binding->events = host.events;
    binding->ports = ports;
    binding->queue.emplace(std::move(jobs));
    auto state = std::make_shared<BindingState>(BindingState{service, host.events, ports});
    if (ports.runtime) {
      (void)ports.runtime->spawn(
          run_binding_consumer(state, binding->cancelled, binding->waiting, std::move(job_receiver)));
    }
    std::vector<std::shared_ptr<VoiceOutBinding>> superseded;
    {
      std::lock_guard lock(registry_lock_);
      for (auto it = registry_.begin(); it != registry_.end();) {
        if (it->key != service.get()) {
          ++it;
          continue;
        }
        it->binding->cancelled->store(true);
        superseded.push_back(std::move(it->binding));
        it = registry_.erase(it);
      }
      registry_.push_back(Entry{service.get(), id, std::move(binding)});
    }
  } else {
    KLOG_DEBUG("[TTS] the host offers no voice-out service: nothing is spoken in voice-out session {}", id);
  }

  if (ports.runtime) (void)ports.runtime->spawn(run_session_consumer(std::move(receiver), host, ports));
  return id;
}

void VoiceOutSessions::end_session(std::uint64_t session_id) {
  std::optional<runtime::UnboundedSender<Envelope>> released;
  {
    std::lock_guard lock(session_lock_);
    if (current_.id == session_id && current_.sender) {
      released = std::move(current_.sender);
      current_.sender.reset();
      current_.id = 0;
      current_.ports = {};
    }
  }
  released.reset();
  std::vector<std::shared_ptr<VoiceOutBinding>> removed;
  {
    std::lock_guard lock(registry_lock_);
    for (auto it = registry_.begin(); it != registry_.end();) {
      if (it->session_id != session_id) {
        ++it;
        continue;
      }
      removed.push_back(std::move(it->binding));
      it = registry_.erase(it);
    }
  }
}

std::shared_ptr<VoiceOutBinding> VoiceOutSessions::binding_for(const VoiceOutHost& host) const {
  const auto service = host.current_service();
  if (!service || !service->status()) return nullptr;
  std::lock_guard lock(registry_lock_);
  for (auto it = registry_.rbegin(); it != registry_.rend(); ++it) {
    if (it->key == service.get()) return it->binding;
  }
  return nullptr;
}

void VoiceOutSessions::send(VoiceOutMessage message) {
  std::lock_guard lock(session_lock_);
  if (!current_.sender || current_.sender->is_closed()) return;
  Envelope envelope{std::move(message), queue_of(current_.ports)->epoch(), time_of(current_.ports)->monotonic()};
  (void)current_.sender->send(std::move(envelope));
}

void VoiceOutSessions::bind_final(const VoiceOutHost& host, std::string_view utterance_id, std::string_view text,
                                  const std::optional<std::string>& detected,
                                  const std::optional<std::string>& translation_language) {
  const auto binding = binding_for(host);
  if (!binding) {
    const auto service = host.current_service();
    const auto status = service ? service->status() : std::nullopt;
    if (!status || !status->output_active) return;
    if (auto plan = plan_final(status->output_language, text, detected, translation_language)) {
      send(TranslateAndSpeak{std::move(*plan)});
    }
    return;
  }

  const auto now = time_of(binding->ports)->monotonic();
  const auto status = binding->service->status();
  if (!status) return;
  const bool held = binding->ports.quota_held && binding->ports.quota_held();
  auto decision = decide_final(status, binding->claims, utterance_id, text, detected, translation_language, held);
  if (const auto* skip = std::get_if<Skip>(&decision)) {
    emit_skip(binding->events.get(), utterance_id, false, 0, skip->reason);
    return;
  }
  auto* translate = std::get_if<Translate>(&decision);
  if (translate == nullptr || binding->ports.runtime == nullptr) return;

  auto [slot, slot_receiver] = runtime::oneshot<BindingOutcome>();
  auto state = std::make_shared<BindingState>(BindingState{binding->service, binding->events, binding->ports});
  const std::string target = translate->plan.target;
  (void)binding->ports.runtime->spawn(translate_for_voice(std::move(translate->plan), std::move(state),
                                                          std::move(slot)));
  binding->waiting->fetch_add(1);
  AwaitingJob job{std::make_shared<runtime::OneshotReceiver<BindingOutcome>>(std::move(slot_receiver)), target,
                  std::string(utterance_id), binding->service->identity(), now};
  if (!binding->queue->send(std::move(job))) binding->waiting->fetch_sub(1);
}

std::optional<std::string> VoiceOutSessions::segment_language(const VoiceOutHost& host) const {
  const auto service = host.current_service();
  const auto status = service ? service->status() : std::nullopt;
  if (!status) return std::nullopt;
  return status->output_language.value_or("follow");
}

void VoiceOutSessions::offer_segment(const VoiceOutHost& host, std::string_view utterance_id, std::uint32_t segment,
                                     std::string_view text, std::string_view language, std::chrono::milliseconds at) {
  const auto service = host.current_service();
  const auto status = service ? service->status() : std::nullopt;
  if (!status) return;
  auto spoken = speak_gate(status->output_language, text, language);
  if (!spoken) return;
  if (const auto binding = binding_for(host)) {
    if (!binding->claims.claim(utterance_id, true, segment)) return;
    (void)binding->queue->send(ReadyJob{std::move(spoken->first), std::move(spoken->second), std::string(utterance_id),
                                       true, segment, binding->service->identity(), at});
    return;
  }
  send(SpeakMessage{std::move(spoken->first), std::move(spoken->second)});
}

boost::asio::awaitable<void> VoiceOutSessions::run_session_consumer(runtime::Receiver<Envelope> messages,
                                                                    VoiceOutHost host, SessionPorts ports) {
  const auto time = time_of(ports);
  const auto queue = queue_of(ports);
  const auto output_active = [&host] {
    const auto service = host.current_service();
    const auto status = service ? service->status() : std::nullopt;
    return status && status->output_active;
  };
  for (;;) {
    auto next = co_await messages.recv();
    if (!next) co_return;
    Envelope& envelope = *next;
    if (envelope.epoch != queue->epoch() || older_than_limit(envelope.sent_at, time->monotonic())) continue;
    if (!output_active()) continue;
    if (auto* speak = std::get_if<SpeakMessage>(&envelope.message)) {
      queue->enqueue_text(speak->text, speak->language);
      continue;
    }
    const VoiceOutPlan plan = std::get<TranslateAndSpeak>(envelope.message).plan;
    auto outcome = co_await translate_bounded(ports.client, time, plan.text, plan.source, plan.target);
    if (std::holds_alternative<TranslationTimedOut>(outcome)) {
      KLOG_WARN("[TTS] voice-out translation {}->{} timed out, final not spoken", plan.source, plan.target);
      continue;
    }
    if (const auto* failed = std::get_if<TranslationFailed>(&outcome)) {
      KLOG_WARN("[TTS] voice-out translation {}->{} failed, final not spoken: {}", plan.source, plan.target,
                failed->error);
      continue;
    }
    const std::string& translated = std::get<std::string>(outcome);
    if (text::is_blank(translated) || envelope.epoch != queue->epoch() || !output_active()) continue;
    queue->enqueue_text(translated, plan.target);
  }
}

}  // namespace kavrel::pipeline::voice_out_lang
