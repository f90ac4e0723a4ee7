/*
 * Answers same-language text at once and runs every other translation as a race between two
 * detached coroutines, one asking the router and one sleeping until the deadline. Both share a
 * RouterCall, and the first to reach settle() decides the outcome while the later one changes
 * nothing. call_router starts the pair and waits for the reply; the two public calls build the
 * request and shape the answer. The router coroutine holds its own references to the lock and the
 * call, so it can finish after its caller has left.
 */
#include "engine/pipeline/translation/mt_client.h"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/lang/language_codes.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/oneshot.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/translation/usage_observer.h"

namespace kavrel::pipeline::translation {

using Outcome = std::expected<RouterAnswer, MtFailure>;
using RouterLock = runtime::AsyncMutex<std::shared_ptr<MtRouter>>;

// A source of "auto" fails the first test, so even "auto" into "auto" goes to the router.
bool is_same_language(std::string_view source, std::string_view target) noexcept {
  return !lang::codes_equal(source, "auto") && lang::codes_equal(source, target);
}

struct RouterMtClient::Shared {
  std::chrono::milliseconds wait_limit;
  std::shared_ptr<host::TimeSource> time;
  std::shared_ptr<UsageObserver> usage;
  // Cancelled by stop().
  runtime::CancellationToken stopped;
  // Shared with abandoned router calls, which may outlive the client.
  std::shared_ptr<RouterLock> router;
  // The same router, asked only what it knows of the service, which needs no turn.
  std::shared_ptr<MtRouter> knows;
};

namespace {

// One router call racing its deadline and its cancellation: whichever ends
// first settles the call, hands the caller its outcome, releases the router's
// turn and cancels the others.
struct RouterCall {
  // Guards settled, reply and turn, which both coroutines and the waiting caller may touch. The
  // two tokens are set before the coroutines start and are not replaced afterwards.
  std::mutex m;
  bool settled = false;
  std::optional<runtime::OneshotSender<Outcome>> reply;
  RouterLock::Guard turn;
  // The wait for the router's turn and the router call.
  runtime::CancellationToken work;
  // The deadline's sleep.
  runtime::CancellationToken deadline;

  // The sender and the turn are moved out under the mutex and used after it is released, so
  // whatever the unlock, the cancellations or the send set off runs without m held.
  void settle(Outcome outcome) {
    std::optional<runtime::OneshotSender<Outcome>> to;
    RouterLock::Guard held;
    {
      std::lock_guard lock(m);
      if (settled) return;
      settled = true;
      to = std::move(reply);
      held = std::move(turn);
    }
    // Frees the router for the next waiting call even if this call's translate() has not returned
    // yet. When the deadline wins before the turn came, the guard is still the empty one.
    held.unlock();
    work.cancel();
    deadline.cancel();
    if (to) (void)to->send(std::move(outcome));
  }
};

boost::asio::awaitable<void> run_router_call(std::shared_ptr<RouterLock> router, std::shared_ptr<RouterCall> call,
                                             RouterRequest request) {
  Outcome outcome;
  // Nobody receives an exception from a detached coroutine: the caller would go on waiting until
  // the deadline. Each one therefore becomes a Router failure.
  try {
    auto turn = co_await router->lock(call->work);
    if (!turn) co_return;  // settled by the deadline or a cancellation meanwhile
    // A reference of its own, because settle() may give the turn away while translate() below is
    // still running.
    std::shared_ptr<MtRouter> target = **turn;
    {
      // The check and the handover need one lock. Between two separate ones the deadline could
      // settle the call, and the turn would then be stored where no later settle() releases it.
      std::lock_guard lock(call->m);
      if (call->settled) co_return;
      call->turn = std::move(*turn);
    }
    auto answer = co_await target->translate(std::move(request), call->work);
    if (answer) {
      outcome = std::move(*answer);
    } else {
      outcome = std::unexpected(MtFailure{MtFailure::Kind::Router, std::move(answer.error().text)});
    }
  } catch (const std::exception& e) {
    outcome = std::unexpected(MtFailure{MtFailure::Kind::Router, e.what()});
  } catch (...) {
    outcome = std::unexpected(MtFailure{MtFailure::Kind::Router, "the translation router failed"});
  }
  call->settle(std::move(outcome));
}

boost::asio::awaitable<void> run_deadline(std::shared_ptr<host::TimeSource> time, std::chrono::milliseconds limit,
                                          std::shared_ptr<RouterCall> call) {
  auto slept = co_await time->sleep(limit, call->deadline);
  // The sleep was cut short because the call was settled or cancelled, so there is no timeout to
  // report.
  if (!slept) co_return;
  call->settle(std::unexpected(
      MtFailure{MtFailure::Kind::TimedOut, fmt::format("translation timed out after {} ms", limit.count())}));
}

MtFailure cancelled_failure() { return MtFailure{MtFailure::Kind::Cancelled, "translation cancelled"}; }

}  // namespace

RouterMtClient::RouterMtClient(std::shared_ptr<MtRouter> router, MtClientOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->wait_limit = options.wait_limit;
  shared_->time = options.time ? std::move(options.time) : host::system_time();
  // The observer is looked up once here, so one installed later is not seen by this client.
  shared_->usage = options.usage ? std::move(options.usage) : usage_observer();
  shared_->knows = router ? std::move(router) : unavailable_router();
  shared_->router = std::make_shared<RouterLock>(shared_->knows);
}

// Goes past the lock, so the router must be able to answer this while a translation is under way.
bool RouterMtClient::service_answering() const { return shared_->knows->service_answering(); }

std::shared_ptr<void> RouterMtClient::line_waits() const { return shared_->knows->line_waits(); }

RouterMtClient::~RouterMtClient() { stop(); }

void RouterMtClient::stop() { shared_->stopped.cancel(); }

boost::asio::awaitable<Outcome> RouterMtClient::call_router(RouterRequest request, runtime::CancellationToken cancel) {
  // Keeps the state alive in this coroutine while it is suspended.
  auto shared = shared_;
  if (shared->stopped.is_cancelled() || cancel.is_cancelled()) co_return std::unexpected(cancelled_failure());

  auto call = std::make_shared<RouterCall>();
  // Either the client's stop or the caller's token ends the call.
  runtime::CancellationToken ended = cancel.child();
  auto on_stop = shared->stopped.on_cancel([ended] { ended.cancel(); });
  // Both tokens hang under ended, so a stop or the caller's cancellation reaches them. settle()
  // cancels only these two and leaves ended alone; otherwise the last check below would turn every
  // answer into Cancelled.
  call->work = ended.child();
  call->deadline = ended.child();
  auto [tx, rx] = runtime::oneshot<Outcome>();
  // Must be in place before the coroutines start: a call settled without its sender would leave
  // the caller without a reply.
  call->reply.emplace(std::move(tx));

  auto exec = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(exec, run_router_call(shared->router, call, std::move(request)), boost::asio::detached);
  boost::asio::co_spawn(exec, run_deadline(shared->time, shared->wait_limit, call), boost::asio::detached);

  auto got = co_await rx.recv(ended);
  if (!got) {
    // Marks the call settled so that a late answer is dropped, and gives back the turn if it was
    // held.
    call->settle(std::unexpected(cancelled_failure()));
    co_return std::unexpected(cancelled_failure());
  }
  // An answer that lands as the call is cancelled is dropped all the same.
  if (ended.is_cancelled()) co_return std::unexpected(cancelled_failure());
  co_return std::move(*got);
}

boost::asio::awaitable<std::expected<SegmentTranslation, MtFailure>> RouterMtClient::translate_segment(
    std::string text, std::string source, std::string target, std::optional<std::string> domain, std::uint64_t tag,
    runtime::CancellationToken cancel, std::optional<TermPairs> hotwords) {
  if (is_same_language(source, target)) {
    co_return SegmentTranslation{std::move(text), std::string(kSameLanguageBypass), std::nullopt};
  }
  RouterRequest request{std::move(text), std::move(source), std::move(target), std::move(domain), tag,
                        std::move(hotwords)};
  auto answer = co_await call_router(std::move(request), std::move(cancel));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Failures have returned above and are not counted. An answer with count 42 that the router did
  // not report is passed on as (1, 42, 0).
  if (!answer->already_reported) shared_->usage->translation_usage(1, answer->count, 0);
  co_return SegmentTranslation{std::move(answer->translated_text), std::move(answer->processing_mode),
                               std::move(answer->domain_used), std::move(answer->fallback_reason),
                               answer->confidence};
}

boost::asio::awaitable<std::expected<std::string, MtFailure>> RouterMtClient::translate(
    std::string text, std::string source, std::string target, runtime::CancellationToken cancel) {
  if (is_same_language(source, target)) co_return std::move(text);
  // Tag 0 reads as kSegmentTagKind with revision 0; no domain or term pairs are sent.
  RouterRequest request{std::move(text), std::move(source), std::move(target), std::nullopt, 0};
  auto answer = co_await call_router(std::move(request), std::move(cancel));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->translated_text);
}

}  // namespace kavrel::pipeline::translation
