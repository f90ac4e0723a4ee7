/*
 * Keeps one recognition session with a cloud node on a thread of its own. Commands from the
 * handles, frames from the socket and timer ticks all go into one event channel that a single
 * coroutine reads, so pending requests, uploads and counters need no lock. While there is no
 * connection, run() reads the events; a Connect leads to attempt(), which gets a token, opens the
 * socket, exchanges hello and ready, and hands over to connected() until the connection is left.
 * The handles see the outcome through the shared SessionStatus, whose retry time holds back the
 * next connect. Closing the command channel ends the session.
 */
#include "engine/asr/qwen/cloud/session.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/http/api_headers.h"
#include "core/http/response.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/thread_name.h"
#include "core/runtime/timer.h"
#include "core/url/url.h"
#include "engine/auth/service_token.h"
#include "engine/host/time_source.h"
#include "network/ws/transport.h"
#include "engine/asr/qwen/cloud/exchange.h"

namespace kavrel::asr::qwen::cloud {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Frame = network::ws::Frame;
using SteadyClock = std::chrono::steady_clock;
using asr::cloud::availability::record_failure;

namespace {

// Raised before a thread is started and lowered as its last step, or at once when the start fails,
// so a thread that has not run yet is already counted.
std::atomic<std::size_t> g_live_threads{0};

constexpr auto kConnectLimit = 10s;
constexpr auto kSendLimit = 5s;
constexpr auto kReadyLimit = 10s;
constexpr auto kCloseLimit = 1s;
// Waits the gateway's peers decide: each is bounded all the same, so a stuck sign-in never holds
// the session for good.
constexpr auto kTokenLimit = 30s;
// Compared on the 5 s watchdog tick, so a request without an answer is normally noticed between 8
// and about 13 s after it was registered.
constexpr auto kWatchdogAge = 8s;

std::uint64_t ms_of(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)); }

// now + d, saturating.
std::uint64_t after_ms(std::uint64_t d_ms) {
  // A wrapped sum would lie in the past and lift the hold at once. The drain path passes a delay
  // chosen by the node, so a huge value has to end at the maximum instead.
  const std::uint64_t now = now_ms();
  return d_ms > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                 : now + d_ms;
}

// `command` is filled for Command events and `frame` for Frame events. `conn` names the connection
// that a frame or tick belongs to; commands carry 0, which no connection uses, because numbering
// starts at 1.
struct Event {
  enum class Kind : std::uint8_t { Command, CommandsClosed, Frame, Tick, Watchdog };
  Kind kind = Kind::Command;
  std::optional<SessionCommand> command;
  Frame frame;
  std::uint64_t conn = 0;
};
using EventTx = runtime::UnboundedSender<Event>;

// Turns the end of the command channel into an event of its own. The session keeps a sender of the
// event channel for its helpers, so that channel stays open and could not tell the reader that the
// last handle is gone.
asio::awaitable<void> forward_commands(runtime::Receiver<SessionCommand> rx, EventTx tx) {
  for (;;) {
    auto command = co_await rx.recv();
    if (!command) {
      (void)tx.send(Event{Event::Kind::CommandsClosed, std::nullopt, {}, 0});
      co_return;
    }
    if (!tx.send(Event{Event::Kind::Command, std::move(*command), {}, 0})) co_return;
  }
}

// Reads until the first frame that is neither text nor binary and passes that one on too, so the
// session learns how the connection ended. It shares ownership of the transport because it runs
// detached and may outlast connected().
asio::awaitable<void> pump_frames(std::shared_ptr<network::ws::Transport> transport, EventTx tx, std::uint64_t conn) {
  for (;;) {
    Frame frame = co_await transport->read();
    const bool last = frame.kind != Frame::Kind::Text && frame.kind != Frame::Kind::Binary;
    if (!tx.send(Event{Event::Kind::Frame, std::nullopt, std::move(frame), conn})) {
      transport->abort();
      co_return;
    }
    if (last) co_return;
  }
}

// Ticks on its grid, the first at once, until `stop` is cancelled.
asio::awaitable<void> tick(SteadyClock::duration period, Event::Kind kind, EventTx tx, std::uint64_t conn,
                           runtime::CancellationToken stop) {
  runtime::Interval interval(period, runtime::MissedTicks::Skip);
  for (;;) {
    auto due = co_await interval.tick(stop);
    if (!due) co_return;
    if (!tx.send(Event{kind, std::nullopt, {}, conn})) co_return;
  }
}

// The outcome of the task `make` starts, or none when `limit` passed first (the task goes on
// alone, keeping what `make` holds; its result is dropped).
template <class F>
auto bounded(F make, SteadyClock::duration limit)
    -> asio::awaitable<std::optional<typename std::invoke_result_t<F&>::value_type>> {
  using T = typename std::invoke_result_t<F&>::value_type;
  // The result travels through a one-shot channel, so the waiter can leave at the limit without
  // touching the task. A late result finds no receiver and its failed send is ignored.
  auto [tx, rx] = runtime::oneshot<T>();
  auto exec = co_await asio::this_coro::executor;
  asio::co_spawn(
      exec,
      [make = std::move(make), tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        T value = co_await make();
        (void)tx.send(std::move(value));
      },
      asio::detached);
  runtime::CancellationToken until = runtime::CancellationToken::timeout_after(limit);
  auto got = co_await rx.recv(std::move(until));
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Graceful closes the socket politely, within a limit. Plain drops it because the peer has ended
// the session or announced its end. Abort drops it because this side gave up, and without a single
// result it also lengthens the wait before the next connect.
enum class Leave : std::uint8_t { Graceful, Plain, Abort };

// `sent_at` is taken when the request is registered, before its bytes are written, so the measured
// round trip includes the upload.
struct Pending {
  ReplySender reply;
  SteadyClock::time_point sent_at;
};

class Session {
 public:
  Session(SessionConfig config, std::shared_ptr<SessionStatus> status, runtime::Receiver<Event> events, EventTx tx)
      : cfg_(std::move(config)), status_(std::move(status)), events_(std::move(events)), tx_(std::move(tx)) {}

  asio::awaitable<void> run();

 private:
  // false: the command channel closed.
  asio::awaitable<bool> attempt();
  asio::awaitable<bool> connected(std::shared_ptr<network::ws::Transport> transport);
  asio::awaitable<bool> send(network::ws::Transport& t, std::string data, bool binary);
  asio::awaitable<void> close_gracefully(std::shared_ptr<network::ws::Transport> t);
  void take_over();
  void handle_disconnected(SessionCommand& command);

  SessionConfig cfg_;
  std::shared_ptr<SessionStatus> status_;
  runtime::Receiver<Event> events_;
  EventTx tx_;
  // The last terms set, with their hash. They outlive a connection and are sent again after each
  // successful handshake.
  std::optional<std::pair<std::uint64_t, std::string>> biasing_;
  // Failed connects since the last accepted ready; this is the exponent of connect_backoff. A
  // refusal by the gateway itself does not raise it.
  std::uint32_t failures_ = 0;
  // Feeds attempt_backoff. It survives a ready and goes back to zero only after a connection that
  // delivered a result, so a node that accepts sessions and then dies is asked less and less
  // often.
  std::uint32_t attempts_ = 0;
  std::uint32_t token_refreshes_ = 0;
  // Set by a Connect that arrives without a connection and cleared after one attempt or a refused
  // one: every new attempt needs a new Connect.
  bool connect_wanted_ = false;
  std::uint64_t conn_ = 0;
  std::shared_ptr<host::TimeSource> time_ = host::system_time();
};

// Decodes are failed at once, so no caller waits for a connection that may not come. New biasing
// terms are kept for the next handshake. Cancel, Close and pushed audio have nothing to act on and
// are dropped, so audio pushed in this state is not replayed later.
void Session::handle_disconnected(SessionCommand& command) {
  std::visit(
      [this](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::Connect>) {
          connect_wanted_ = true;
        } else if constexpr (std::is_same_v<C, command::Decode> || std::is_same_v<C, command::DecodeAudio>) {
          (void)c.reply.send(SessionReply{SessionReply::Failed{"cloud not connected"}});
        } else if constexpr (std::is_same_v<C, command::SetBiasing>) {
          biasing_ = std::pair{c.hash, std::move(c.terms)};
        }
      },
      command);
}

asio::awaitable<void> Session::run() {
  for (;;) {
    auto event = co_await events_.recv();
    if (!event || event->kind == Event::Kind::CommandsClosed) co_return;
    if (event->kind != Event::Kind::Command) continue;  // a connection already left
    handle_disconnected(*event->command);
    if (!connect_wanted_) continue;
    // A Connect during the hold is dropped, not postponed. Nothing here wakes up when the hold
    // ends; the caller has to ask again.
    if (now_ms() < status_->retry_at_ms.load()) {
      connect_wanted_ = false;
      continue;
    }
    const bool go_on = co_await attempt();
    connect_wanted_ = false;
    if (!go_on) co_return;
  }
}

asio::awaitable<bool> Session::send(network::ws::Transport& t, std::string data, bool binary) {
  std::expected<void, std::string> sent;
  bool timed_out = false;
  {
    // The abort is what ends a stuck write. The expiry is read as well, because a write that
    // reports success just at the limit has left an aborted socket behind; the caller must then
    // treat the connection as lost.
    auto* tp = &t;
    host::Deadline limit(co_await asio::this_coro::executor, time_, kSendLimit, [tp] { tp->abort(); });
    if (binary) {
      sent = co_await t.write_binary(std::move(data));
    } else {
      sent = co_await t.write_text(std::move(data));
    }
    timed_out = limit.expired();
  }
  co_return sent.has_value() && !timed_out;
}

// The closing task gets its own share of the transport, since it may run on after the limit. The
// abort follows in either case, so a peer that never answers the close cannot keep the socket
// open.
asio::awaitable<void> Session::close_gracefully(std::shared_ptr<network::ws::Transport> t) {
  auto closing = [t] { return t->close(); };
  (void)co_await bounded(std::move(closing), kCloseLimit);
  t->abort();
}

// The hold keeps two sessions of one account from pushing each other out in turn. The callers
// still have to set `leave` themselves; this only records the reason and the time.
void Session::take_over() {
  record_failure(status_->failure, "node_error", 60);
  status_->retry_at_ms.store(after_ms(60'000));
  KLOG_INFO("[ASR] cloud session taken over by a newer session of this account; asking again in {} s", 60);
}

// Gives true after a failure as well, so run() goes back to waiting for a Connect; false can come
// only from connected(). Each failing path stores a retry time before it returns. Commands that
// arrive meanwhile stay in the event channel and are read by connected() or, after a failure, by
// run().
asio::awaitable<bool> Session::attempt() {
  // The service token.
  std::optional<std::string> token;
  if (auto source = auth::current_service_token()) {
    auto fetch = [source] { return source->service_token(); };
    auto got = co_await bounded(std::move(fetch), kTokenLimit);
    if (got) token = std::move(*got);
  }
  // No token source, a wait that ran out and an empty token all end here, before any connection is
  // opened.
  if (!token || token->empty()) {
    record_failure(status_->failure, "no_token", 60);
    status_->retry_at_ms.store(after_ms(60'000));
    co_return true;
  }

  // The upgrade request.
  auto target = network::ws::handshake_target(cfg_.gateway_url);
  if (!target) {
    KLOG_WARN("[ASR] cloud session: bad gateway url: {}", target.error());
    // The address comes from the configuration, which stays the same for the whole session, so an
    // early retry would fail in the same way.
    status_->retry_at_ms.store(after_ms(300'000));
    co_return true;
  }
  auto add = [&](std::string name, std::string value) {
    // A value that is not allowed in a header is left out and the request goes on without that
    // header.
    if (http::is_valid_header_value(value)) target->headers.emplace_back(std::move(name), std::move(value));
  };
  add("Authorization", "Bearer " + *token);
  add("Sec-WebSocket-Protocol", cfg_.protocol);
  add("X-Asr-Units", std::to_string(cfg_.units));
  add("X-Client-Version", cfg_.client);
  token.reset();

  auto exec = co_await asio::this_coro::executor;
  auto transport = network::ws::Transport::create(exec, target->tls);
  std::expected<void, std::string> opened;
  bool timed_out = false;
  {
    host::Deadline limit(exec, time_, kConnectLimit, [transport] { transport->abort(); });
    opened = co_await transport->open(std::move(*target));
    timed_out = limit.expired();
  }
  // Looked at before `opened`, since the abort at the limit also makes the open fail. A timeout
  // gets a fixed 10 s hold, yet it still counts in `failures_`, so a later connect error starts
  // from a longer delay.
  if (timed_out) {
    transport->abort();
    ++failures_;
    status_->retry_at_ms.store(after_ms(10'000));
    KLOG_WARN("[ASR] cloud connect timed out");
    record_failure(status_->failure, "network", 10);
    co_return true;
  }
  if (!opened) {
    transport->abort();
    // A refusal means the gateway answered but did not upgrade the connection, so its status and
    // Retry-After choose the hold. Without one there was no usable answer and the growing backoff
    // below applies.
    if (auto refused = transport->refusal()) {
      const int s = refused->status;
      std::uint64_t hold = refusal_hold_seconds(s, http::find_header(refused->headers, "Retry-After"));
      if (s == 401) {
        if (auto source = auth::current_service_token()) {
          ++token_refreshes_;
          auto refresh = [source] { return source->refresh_service_token(); };
          auto fresh = co_await bounded(std::move(refresh), kTokenLimit);
          if (fresh.value_or(false)) {
            // With a fresh token a retry is worthwhile soon: refreshes 1 to 3 since the last ready
            // shorten the hold to 5 s. From the fourth on the normal hold stays (60 s without a
            // Retry-After), so new tokens that are refused as well do not cause a rapid loop.
            if (token_refreshes_ < 4) hold = 5;
          } else {
            source->service_token_rejected();
          }
        }
      }
      KLOG_INFO("[ASR] cloud gateway answered {}; retry in {} s", s, hold);
      record_failure(status_->failure, refusal_reason(s, cfg_.protocol, cfg_.model.has_value()), hold);
      status_->retry_at_ms.store(after_ms(hold * 1000));  // hold is at most 300
      co_return true;
    }
    const std::uint32_t n = failures_ == std::numeric_limits<std::uint32_t>::max() ? 0 : failures_ + 1;
    failures_ = n;
    const auto delay = connect_backoff(n);
    KLOG_WARN("[ASR] cloud connect to {} failed ({}); retry in {} ms", url_host(cfg_.gateway_url), opened.error(),
              delay.count());
    // Rounded up to whole seconds, so a delay of 500 ms is recorded as 1 s and not as 0.
    record_failure(status_->failure, "network", (ms_of(delay) + 999) / 1000);
    status_->retry_at_ms.store(after_ms(ms_of(delay)));
    co_return true;
  }

  // The handshake: hello, then ready.
  auto next_attempt_delay = [this] {
    const std::uint32_t a = attempts_;
    if (attempts_ < std::numeric_limits<std::uint32_t>::max()) ++attempts_;
    return attempt_backoff(a);
  };
  const ClientMsg hello{client::Hello{"", cfg_.client, cfg_.lang_names, cfg_.units, cfg_.model}};
  std::string hello_text = hello.to_json();
  const bool hello_sent = co_await send(*transport, std::move(hello_text), false);
  if (!hello_sent) {
    transport->abort();
    const auto delay = next_attempt_delay();
    KLOG_WARN("[ASR] cloud hello not sent; retry in {} s", delay.count());
    record_failure(status_->failure, "network", static_cast<std::uint64_t>(delay.count()));
    status_->retry_at_ms.store(after_ms(static_cast<std::uint64_t>(delay.count()) * 1000));
    co_return true;
  }
  enum class Answer : std::uint8_t { Ready, Refused, Closed, Timeout };
  Answer answer = Answer::Timeout;
  std::optional<server::Ready> ready;
  std::string refusal;
  {
    // One deadline covers the whole wait, so a node that keeps sending other messages cannot
    // stretch it.
    host::Deadline limit(exec, time_, kReadyLimit, [transport] { transport->abort(); });
    for (bool waiting = true; waiting;) {
      Frame frame = co_await transport->read();
      // After the limit the read returns because of the abort. Leaving before the frame is looked
      // at keeps the answer at Timeout. The `break` statements inside the switch leave only the
      // switch, which is why the loop runs on `waiting`.
      if (limit.expired()) break;
      switch (frame.kind) {
        case Frame::Kind::Text: {
          auto msg = ServerMsg::deserialize(frame.data);
          if (!msg) break;
          if (auto* r = std::get_if<server::Ready>(&msg->value)) {
            ready = std::move(*r);
            answer = Answer::Ready;
            waiting = false;
          } else if (auto* e = std::get_if<server::Error>(&msg->value)) {
            refusal = e->code + ": " + e->message;
            answer = Answer::Refused;
            waiting = false;
          }
          break;
        }
        case Frame::Kind::Binary: break;
        case Frame::Kind::Closed:
        case Frame::Kind::Ended:
        case Frame::Kind::Failed:
          answer = Answer::Closed;
          waiting = false;
          break;
      }
    }
  }
  if (answer == Answer::Closed || answer == Answer::Timeout) {
    transport->abort();
    ++failures_;
    const auto delay = next_attempt_delay();
    KLOG_WARN("[ASR] cloud node sent no ready; retry in {} s", delay.count());
    status_->retry_at_ms.store(after_ms(static_cast<std::uint64_t>(delay.count()) * 1000));
    co_return true;
  }
  // The connection itself works here, so it is closed politely. Refusals by the node get a fixed
  // 30 s hold, not the growing one.
  auto refuse = [&]() -> asio::awaitable<void> {
    co_await close_gracefully(transport);
    record_failure(status_->failure, "node_refused", 30);
    ++failures_;
    status_->retry_at_ms.store(after_ms(30'000));
  };
  if (answer == Answer::Refused) {
    KLOG_WARN("[ASR] cloud node refused the session: {}", refusal);
    co_await refuse();
    co_return true;
  }
  // A missing and an empty model both stand for the default name, so a node that leaves the field
  // out matches a route that names "qwen3-asr-0.6b" or nothing. The comparison comes before
  // `connected` is set, so no decode reaches a node with another model.
  auto model_word = [](const std::optional<std::string>& m) {
    return m && !m->empty() ? *m : std::string("qwen3-asr-0.6b");
  };
  if (model_word(ready->model) != model_word(cfg_.model)) {
    KLOG_WARN("[ASR] cloud node {} answered for {}, this route is {}; closing", ready->node, model_word(ready->model),
              model_word(cfg_.model));
    co_await refuse();
    co_return true;
  }
  failures_ = 0;
  token_refreshes_ = 0;
  status_->failure.clear();
  // Sent before `connected` is published and before waiting commands are read, so the terms
  // precede the first decode on the socket.
  if (biasing_) {
    std::string set = ClientMsg{client::BiasingSet{biasing_->first, biasing_->second}}.to_json();
    (void)co_await send(*transport, std::move(set), false);
  }
  // Stored before `connected`, so a reader that sees the session connected also finds the node's
  // name. Leaving goes the other way round.
  status_->set_node(ready->node);
  status_->connected.store(true);
  KLOG_INFO("[ASR] cloud session ready on {}", ready->node);
  co_return co_await connected(transport);
}

// Serves one connection until `leave` is set. The three helpers started here only post events
// stamped with this connection's number; the loop alone changes the state below, which starts
// afresh for each connection. Only the closed command channel sets `exit`, and with it the result
// false that ends run().
asio::awaitable<bool> Session::connected(std::shared_ptr<network::ws::Transport> transport) {
  const std::uint64_t conn = ++conn_;
  auto exec = co_await asio::this_coro::executor;
  runtime::CancellationToken stop;
  asio::co_spawn(exec, pump_frames(transport, tx_, conn), asio::detached);
  asio::co_spawn(exec, tick(100ms, Event::Kind::Tick, tx_, conn, stop), asio::detached);
  asio::co_spawn(exec, tick(5s, Event::Kind::Watchdog, tx_, conn, stop), asio::detached);

  std::map<std::uint64_t, Pending> pending;
  UploadTracker uploads;
  keepalive::KeepAliveState keep;
  // Moved by decodes and by audio that is really sent. Pings and frames from the node leave it
  // alone; otherwise the keep-alive traffic would prevent the idle close.
  auto last_activity = SteadyClock::now();
  std::uint64_t results = 0;
  bool draining = false;
  bool exit = false;
  std::optional<Leave> leave;

  auto send_frames = [&](std::vector<std::vector<std::uint8_t>> frames) -> asio::awaitable<bool> {
    for (auto& f : frames) {
      std::string bytes(f.begin(), f.end());
      const bool sent = co_await send(*transport, std::move(bytes), true);
      if (!sent) co_return false;
    }
    co_return true;
  };
  // Registers before the request is written, so a failed write still finds the entry and the
  // leaving step answers it. The erase is needed because emplace keeps an existing entry: a reused
  // id would otherwise hold on to the old reply. `waiting_since` is set only when empty, so
  // further requests do not restart a wait already running.
  auto add_pending = [&](std::uint64_t id, ReplySender reply) {
    const auto now = SteadyClock::now();
    last_activity = now;
    if (!keep.waiting_since) keep.waiting_since = now;
    pending.erase(id);
    pending.emplace(id, Pending{std::move(reply), now});
  };

  while (!leave) {
    auto event = co_await events_.recv();
    if (!event || event->kind == Event::Kind::CommandsClosed) {
      exit = true;
      leave = Leave::Graceful;
      break;
    }
    // The event channel outlives the connections. Without this check the last frame of connection
    // 1, read late, would end connection 2.
    if (event->kind != Event::Kind::Command && event->conn != conn) continue;
    const auto now = SteadyClock::now();
    switch (event->kind) {
      case Event::Kind::CommandsClosed: break;
      case Event::Kind::Frame: {
        // Any frame counts as a sign of life, even one that is ignored or cannot be parsed.
        keepalive::heard(keep, now);
        Frame& frame = event->frame;
        if (frame.kind == Frame::Kind::Closed) {
          if (frame.data == "superseded") take_over();
          leave = Leave::Plain;
          break;
        }
        if (frame.kind == Frame::Kind::Ended || frame.kind == Frame::Kind::Failed) {
          leave = Leave::Plain;
          break;
        }
        if (frame.kind != Frame::Kind::Text) break;
        auto msg = ServerMsg::deserialize(frame.data);
        if (!msg) break;
        if (auto* r = std::get_if<server::Result>(&msg->value)) {
          // Counted before the lookup: an answer to a cancelled request still shows that the node
          // works.
          ++results;
          uploads.finish_request(r->req_id);
          auto it = pending.find(r->req_id);
          if (it == pending.end()) break;
          const double elapsed =
              std::chrono::duration<double, std::milli>(now - it->second.sent_at).count();
          status_->overhead_tenths_ms.store(smoothed_overhead(status_->overhead_tenths_ms.load(), elapsed, r->ms.total));
          // Moved out first, because the erase destroys the entry. With the entry gone, the
          // leaving step cannot answer the same request a second time.
          ReplySender reply = std::move(it->second.reply);
          pending.erase(it);
          (void)reply.send(SessionReply{SessionReply::Result{std::move(*msg)}});
        } else if (auto* d = std::get_if<server::Dropped>(&msg->value)) {
          uploads.finish_request(d->req_id);
          auto it = pending.find(d->req_id);
          if (it == pending.end()) break;
          ReplySender reply = std::move(it->second.reply);
          pending.erase(it);
          (void)reply.send(SessionReply{SessionReply::Dropped{d->reason}});
        } else if (auto* dr = std::get_if<server::Drain>(&msg->value)) {
          KLOG_INFO("[ASR] cloud node draining ({}); reconnecting", dr->reason);
          // Makes the leaving step report the open requests as dropped, not failed. The node picks
          // the hold itself, and no failure is recorded.
          draining = true;
          status_->retry_at_ms.store(after_ms(dr->reconnect_after_ms));
          leave = Leave::Plain;
        } else if (auto* e = std::get_if<server::Error>(&msg->value)) {
          if (e->code == "superseded") {
            take_over();
          } else {
            KLOG_WARN("[ASR] cloud node error {}: {}", e->code, e->message);
            record_failure(status_->failure, "node_error", 30);
            status_->retry_at_ms.store(after_ms(30'000));
          }
          leave = Leave::Plain;
        } else if (auto* p = std::get_if<server::Pong>(&msg->value)) {
          // A pong with two equal stamps is answered with a ping that carries the same stamp; for
          // other pongs the sign of life above is enough.
          if (p->ts == p->node_ts) {
            std::string ping = ClientMsg{client::Ping{p->ts}}.to_json();
            (void)co_await send(*transport, std::move(ping), false);
          }
        }
        break;
      }
      case Event::Kind::Tick: {
        const auto d = keepalive::poll(keep, now, !pending.empty(), now_ms());
        if (d.kind == keepalive::Decision::Kind::Ping) {
          std::string ping = ClientMsg{client::Ping{d.ts_ms}}.to_json();
          const bool sent = co_await send(*transport, std::move(ping), false);
          if (!sent) leave = Leave::Abort;
        } else if (d.kind == keepalive::Decision::Kind::GiveUp) {
          KLOG_WARN("[ASR] cloud node did not answer for {} ms; dropping the session", 1800);
          leave = Leave::Abort;
        }
        break;
      }
      case Event::Kind::Watchdog: {
        // Catches a node that still answers pings but no longer decodes, which the keep-alive
        // check cannot notice. The idle close below requires that nothing is pending, so it never
        // cuts off a request.
        const bool stuck = std::any_of(pending.begin(), pending.end(),
                                       [&](const auto& p) { return now - p.second.sent_at > kWatchdogAge; });
        if (stuck) {
          KLOG_WARN("[ASR] cloud node stopped answering; dropping the session");
          leave = Leave::Abort;
        } else if (pending.empty() && now - last_activity > cfg_.idle_timeout) {
          leave = Leave::Graceful;
        }
        break;
      }
      case Event::Kind::Command: {
        SessionCommand& command = *event->command;
        if (auto* c = std::get_if<command::Close>(&command)) {
          (void)c;
          KLOG_INFO("[ASR] cloud session closed on request");
          leave = Leave::Graceful;
        } else if (auto* c = std::get_if<command::Decode>(&command)) {
          add_pending(c->req_id, std::move(c->reply));
          std::string bytes(c->frame.begin(), c->frame.end());
          const bool sent = co_await send(*transport, std::move(bytes), true);
          if (!sent) leave = Leave::Abort;
        } else if (auto* c = std::get_if<command::DecodeAudio>(&command)) {
          add_pending(c->req_id, std::move(c->reply));
          std::span<const std::int16_t> samples;
          if (c->samples) samples = *c->samples;
          // The missing audio goes first and the decode frame last, all on one socket, so the
          // audio precedes the request that needs it. The request stays tied to its segment until
          // a result, a drop or a cancel finishes it.
          auto frames = uploads.send_audio(c->stream, c->segment, samples, samples.size());
          uploads.track_request(c->req_id, c->segment, c->release);
          frames.push_back(std::move(c->frame));
          const bool sent = co_await send_frames(std::move(frames));
          if (!sent) leave = Leave::Abort;
        } else if (auto* c = std::get_if<command::SetBiasing>(&command)) {
          // The terms are copied here and moved only in the next statement; the other order would
          // keep an empty list for the next connection.
          biasing_ = std::pair{c->hash, c->terms};
          std::string set = ClientMsg{client::BiasingSet{c->hash, std::move(c->terms)}}.to_json();
          const bool sent = co_await send(*transport, std::move(set), false);
          if (!sent) leave = Leave::Abort;
        } else if (auto* c = std::get_if<command::Cancel>(&command)) {
          // The entry goes without a reply being sent. A result that arrives later finds no entry
          // and is merely counted.
          uploads.finish_request(c->req_id);
          pending.erase(c->req_id);
          std::string cancel = ClientMsg{client::Cancel{c->req_id}}.to_json();
          (void)co_await send(*transport, std::move(cancel), false);
        } else if (auto* c = std::get_if<command::PushAudio>(&command)) {
          std::span<const std::int16_t> samples;
          if (c->samples) samples = *c->samples;
          auto frames = uploads.push_audio(c->stream, c->segment, samples, c->restart);
          // Nothing to send is not activity either, so such a push does not put off the idle
          // close.
          if (!frames.empty()) {
            last_activity = now;
            const bool sent = co_await send_frames(std::move(frames));
            if (!sent) leave = Leave::Abort;
          }
        }
        break;
      }
    }
  }

  // Leaving the connection.
  status_->connected.store(false);
  // Ends both tickers. The frame pump does not watch this token; it stops when the transport does.
  stop.cancel();
  if (*leave == Leave::Graceful) {
    co_await close_gracefully(transport);
  } else {
    transport->abort();
  }
  // One result clears the count. Without any, only an abort raises it: the first such death waits
  // 10 s, the next 20 s. A plain or graceful end without a result leaves the count as it was.
  if (results > 0) {
    attempts_ = 0;
  } else if (*leave == Leave::Abort) {
    const std::uint32_t a = attempts_;
    if (attempts_ < std::numeric_limits<std::uint32_t>::max()) ++attempts_;
    const auto delay = attempt_backoff(a);
    KLOG_WARN("[ASR] cloud session died without an answer ({} in a row); next connect in {} s",
              static_cast<std::uint64_t>(a) + 1, delay.count());
    record_failure(status_->failure, "network", static_cast<std::uint64_t>(delay.count()));
    const std::uint64_t at = after_ms(static_cast<std::uint64_t>(delay.count()) * 1000);
    std::uint64_t cur = status_->retry_at_ms.load();
    // Only ever raises the hold, so a longer one already stored is kept. A failed exchange reloads
    // `cur`, and the comparison is made again.
    while (cur < at && !status_->retry_at_ms.compare_exchange_weak(cur, at)) {
    }
  }
  status_->set_node(std::nullopt);
  // Requests still open get their reply here, so no caller is left waiting for a connection that
  // is gone.
  for (auto& [id, p] : pending) {
    if (draining) {
      (void)p.reply.send(SessionReply{SessionReply::Dropped{"drain"}});
    } else {
      (void)p.reply.send(SessionReply{SessionReply::Failed{"cloud session closed"}});
    }
  }
  pending.clear();
  co_return !exit;
}

asio::awaitable<void> run_session(SessionConfig config, runtime::Receiver<SessionCommand> rx,
                                  std::shared_ptr<SessionStatus> status) {
  auto [tx, events] = runtime::unbounded_channel<Event>();
  auto exec = co_await asio::this_coro::executor;
  asio::co_spawn(exec, forward_commands(std::move(rx), tx), asio::detached);
  Session session(std::move(config), std::move(status), std::move(events), std::move(tx));
  co_await session.run();
}

// The inner scope destroys the runtime before the status changes, so work still detached in it is
// over by then. `ended` is set even when the runtime could not start, which makes the handles
// refuse further commands.
void session_thread(SessionConfig config, runtime::Receiver<SessionCommand> rx, std::shared_ptr<SessionStatus> status) {
  runtime::set_current_thread_name("asr-cloud");
  {
    runtime::RuntimeOptions options;
    options.name = "asr-cloud";
    options.worker_threads = 1;
    options.max_blocking_threads = 1;
    auto rt = runtime::Runtime::create(options);
    if (!rt) {
      KLOG_ERROR("[ASR] cloud session runtime could not start: {}", runtime::message(rt.error()));
    } else {
      auto task = run_session(std::move(config), std::move(rx), status);
      (void)(*rt)->block_on(std::move(task));
    }
  }
  status->connected.store(false);
  status->ended.store(true);
  g_live_threads.fetch_sub(1);
}

}  // namespace

std::optional<std::string> SessionStatus::node() const {
  std::lock_guard lock(node_lock_);
  return node_;
}

void SessionStatus::set_node(std::optional<std::string> node) {
  std::lock_guard lock(node_lock_);
  node_ = std::move(node);
}

// True means that the command was queued, not that it reached the node; a decode can still be
// answered with a failure.
bool SessionHandle::send(SessionCommand command) const {
  if (!link_ || status_->ended.load()) return false;
  return link_->tx.send(std::move(command)).has_value();
}

void SessionHandle::push_audio(SharedSamples samples, std::uint64_t stream, std::uint64_t segment, bool restart) const {
  (void)send(command::PushAudio{std::move(samples), stream, segment, restart});
}

// A weak handle does not keep the command channel open, so holding one does not prolong the
// session.
WeakSessionHandle SessionHandle::downgrade() const {
  WeakSessionHandle weak;
  weak.link_ = link_;
  weak.status_ = status_;
  return weak;
}

std::optional<SessionHandle> WeakSessionHandle::upgrade() const {
  auto link = link_.lock();
  auto status = status_.lock();
  if (!link || !status || status->ended.load()) return std::nullopt;
  return SessionHandle(std::move(link), std::move(status));
}

SessionHandle spawn_session_thread(SessionConfig config) {
  auto [tx, rx] = runtime::unbounded_channel<SessionCommand>();
  auto status = std::make_shared<SessionStatus>();
  // The link owns the command sender. When the last handle sharing it goes, the channel closes and
  // the session leaves gracefully.
  auto link = std::make_shared<SessionHandle::Link>(SessionHandle::Link{std::move(tx)});
  g_live_threads.fetch_add(1);
  // If the thread cannot start, the caller still gets a handle, but one marked as ended, so its
  // sends return false.
  try {
    std::thread(session_thread, std::move(config), std::move(rx), status).detach();
  } catch (const std::system_error& e) {
    g_live_threads.fetch_sub(1);
    status->ended.store(true);
    KLOG_ERROR("[ASR] cloud session thread: {}", e.what());
  }
  return SessionHandle(std::move(link), std::move(status));
}

std::size_t live_session_threads() { return g_live_threads.load(); }

// Wall-clock time, and 0 for a clock set before 1970. `retry_at_ms` is written and compared in
// this time and must not be mixed with the steady clock used for request ages.
std::uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string url_host(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return {};
  return std::string(parsed->host());
}

std::chrono::milliseconds connect_backoff(std::uint32_t n) {
  if (n == 0) return 500ms;  // the counter overflowed
  // n = 1 gives 1 s, 2 gives 2 s, 5 gives 16 s; 6 would give 32 s and is cut to 30 s. Capping the
  // exponent at 6 keeps the shift valid for any count.
  const auto d = 500ms * (1LL << std::min<std::uint32_t>(n, 6));
  return std::min<std::chrono::milliseconds>(d, 30s);
}

std::chrono::seconds attempt_backoff(std::uint32_t a) {
  // 10, 20, 40, 80 and 160 s for counts 0 to 4, then 300 s.
  if (a < 5) return 10s * (1LL << a);
  return 300s;
}

std::uint64_t refusal_hold_seconds(int status, std::optional<std::string_view> retry_after) {
  // Only a plain number of seconds is used, with an optional plus sign; a date or other text falls
  // through to the default for the status. "0" gives 5, "+12" gives 12 and "900" gives 300.
  if (retry_after) {
    std::string_view v = *retry_after;
    bool visible = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (visible && v.front() == '+') v.remove_prefix(1);
    if (visible && !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Saturates: any number past the clamp is the clamp.
      std::uint64_t n = 0;
      for (char c : v) {
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Stopping here also keeps a very long row of digits from overflowing `n`.
        if (n > 300) break;
      }
      return std::clamp<std::uint64_t>(n, 5, 300);
    }
  }
  return status == 401 ? 60 : 30;
}

std::string_view refusal_reason(int status, std::string_view protocol, bool has_model) {
  switch (status) {
    case 401:
    case 403: return "auth";
    case 429: return "quota";
    case 503: return "capacity";
    // A 404 counts as unsupported when the session asked for the audio protocol or a named model,
    // and as a general gateway error otherwise.
    case 404: return protocol == kAudioProtocol || has_model ? "unsupported" : "gateway";
    default: return "gateway";
  }
}

}  // namespace kavrel::asr::qwen::cloud
