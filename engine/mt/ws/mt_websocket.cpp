/*
 * Keeps one WebSocket session open and turns server messages into session state, host events and
 * answers for waiting callers. connect makes a new WsLink for each handshake, then spawns a
 * detached pump (socket to a one-frame channel), a reader that handles those frames and a sender
 * that drains the outgoing queue. translate registers a pending entry before it queues its
 * message, then waits on a oneshot that the reader fulfils. Client and tasks meet in Shared, so
 * the tasks need not own the client. When a link ends unexpectedly, reader or sender signals the
 * reconnect loop, which calls connect again; disconnect sets shutdown first, which suppresses that
 * signal.
 */
#include "engine/mt/ws/mt_websocket.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/http/api_headers.h"
#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/channel.h"
#include "core/runtime/join_handle.h"
#include "core/runtime/notify.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "core/text/quoted.h"
#include "core/url/url.h"
#include "network/ws/transport.h"

namespace kavrel::mt::ws {

using network::ws::Frame;
using network::ws::HandshakeTarget;
using network::ws::Transport;
using network::ws::UpgradeRefusal;

namespace asio = boost::asio;
using Duration = host::TimeSource::Duration;
using Reply = std::expected<WsTranslationResult, WebSocketError>;
using Kind = WebSocketError::Kind;
using log::Redacted;

namespace {

// Messages that may wait for the sender task; once the queue is full, enqueue waits for room until
// the request time-out.
constexpr std::size_t kOutgoingCapacity = 100;
// Longest wait for one aborted task in disconnect, spent in 5 ms steps, so at most 20 looks per
// task.
constexpr auto kTaskStopWait = std::chrono::milliseconds(100);

// A translate call waiting for its answer. Whoever takes the entry out of the map under the
// `pending` lock settles the request, so an answer, a sweep and a withdrawal cannot all claim it.
struct PendingRequest {
  runtime::OneshotSender<Reply> reply;
  // Monotonic time of registration, not of the socket write: time spent in the outgoing queue
  // counts towards the time-out and the round trip.
  Duration sent_at{0};
};
using PendingMap = std::map<std::string, PendingRequest>;

using WsDeadline = host::Deadline;

// Clamps instead of wrapping: 5,000,000,000 becomes 4,294,967,295, where a plain cast would give
// 705,032,704.
std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// A parse failure without any of the frame's own text: the JSON reader quotes
// what it last read, which stays out of the log.
std::string loggable_parse_error(std::string error) {
  // Cuts from the marker to the end, so "error at 7; last read: 'abc'" becomes "error at 7". An
  // error without the marker is kept whole.
  if (auto at = error.find("; last read"); at != std::string::npos) error.erase(at);
  return error;
}

}  // namespace

// One connection: its socket, the write lock shared by the sender and the
// heartbeat, and the end of the connection as the tasks see it.
struct WsLink {
  std::shared_ptr<Transport> transport;
  // An async lock, because it is held across the awaited write; it keeps a ping from starting in
  // the middle of a text frame.
  runtime::AsyncMutex<int> writer;
  // Cancelled when the reader ends; the sender stops waiting for messages then.
  runtime::CancellationToken closed;
  // Wakes the connect that opened this link (keeps one permit).
  runtime::Notify attempt_wake;
  // Set by the first task that ends on its own; only that one marks the
  // client disconnected.
  std::atomic<bool> ended{false};
};

// State owned jointly by the client and its tasks, so a task can outlive the client object. The
// std locks are held only in scopes without a co_await; what must stay locked across a suspension
// uses AsyncMutex.
struct MtWebSocket::Shared {
  mutable std::shared_mutex state_lock;
  ConnectionState state = ConnectionState::Disconnected;
  mutable std::shared_mutex session_lock;
  std::optional<SessionInfo> session;
  // Requests by id. The map outlives a single link, and a reader that ends drains whatever is in
  // it.
  runtime::AsyncMutex<PendingMap> pending;
  mutable std::shared_mutex outgoing_lock;
  // Sending end of the current link's queue; empty means not connected, and enqueue then fails at
  // once.
  std::optional<runtime::BoundedSender<ClientMessage>> outgoing;
  std::atomic<bool> shutdown{false};
  std::atomic<std::uint64_t> reconnect_attempts{0};
  runtime::Notify session_notifier;
  runtime::Notify reconnect_notifier;
  // Sender, reader, reconnect loop and one spare; and the current link.
  std::mutex tasks_lock;
  // Slots 0 and 1 are filled by connect with sender and reader, slot 2 by start_reconnect_loop.
  std::array<runtime::JoinHandle<void>, 4> tasks;
  // Null before the first handshake has succeeded and after disconnect.
  std::shared_ptr<WsLink> link;
  // Serialises connect and disconnect: a second connect waits for the first.
  runtime::AsyncMutex<int> connecting;
  // Not reset by a new connect, so a request id is not used twice during the client's life.
  std::atomic<std::uint64_t> next_request{0};

  void set_state(ConnectionState s) {
    std::unique_lock lock(state_lock);
    state = s;
  }
  ConnectionState get_state() const {
    std::shared_lock lock(state_lock);
    return state;
  }
  bool has_session() const {
    std::shared_lock lock(session_lock);
    return session.has_value();
  }
  // Takes tasks_lock, which is not recursive: calling this with the lock already held would
  // deadlock.
  bool is_current(const std::shared_ptr<WsLink>& l) {
    std::lock_guard lock(tasks_lock);
    return link == l;
  }
  // The end steps of a task that stopped on its own; true when this call ran them.
  bool mark_link_ended(const std::shared_ptr<WsLink>& l) {
    // The exchange lets exactly one caller through, even when reader and sender stop at the same
    // moment.
    if (l->ended.exchange(true)) return false;
    // Cancelling and aborting come before the check for the current link, so an outdated link is
    // shut down too, and the link's other tasks stop waiting.
    l->closed.cancel();
    l->transport->abort();
    // An outdated link must not touch the state, which by now describes its successor.
    if (!is_current(l)) return false;
    set_state(ConnectionState::Disconnected);
    session_notifier.notify_waiters();
    // A connect still waiting for session_init wakes here, sees Disconnected and fails without
    // sitting out its time-out.
    l->attempt_wake.notify_one();
    return true;
  }
};

namespace {

using Shared = MtWebSocket::Shared;

// The values the reader needs from the client's settings.
struct ReaderSettings {
  Duration heartbeat{0};
  Duration request_timeout{0};
  std::shared_ptr<host::TimeSource> time;
  std::shared_ptr<host::EventSink> sink;
  std::function<void(const WsRoundTrip&)> on_round_trip;
};

void emit_ws_event(const ReaderSettings& r, std::string_view name, const json::Value& payload) {
  if (r.sink) (void)host::emit_with(*r.sink, name, payload);
}

// Does nothing without a record, so a usage message ahead of session_init creates no half-filled
// session. `change` runs under session_lock and must not call anything that takes that lock again.
void update_session(Shared& s, auto change) {
  std::unique_lock lock(s.session_lock);
  if (s.session) change(*s.session);
}

// Removes the entry of `id` and hands it `outcome`; false when none was waiting.
asio::awaitable<bool> complete_pending(Shared& s, const std::string& id, Reply outcome,
                                       const ReaderSettings* timing = nullptr, std::uint64_t server_ms = 0) {
  auto pending = co_await s.pending.lock();
  auto it = pending->find(id);
  // No entry means the request was already swept, withdrawn or drained; the caller decides whether
  // that is worth a log line.
  if (it == pending->end()) co_return false;
  // Moved out before the erase, which would destroy the reply sender along with the map node.
  PendingRequest entry = std::move(it->second);
  pending->erase(it);
  // Only real translations pass `timing`, so cancelled and failed requests do not enter the
  // metrics. The callback runs with the `pending` lock held and so delays every other user of the
  // map.
  if (timing && timing->on_round_trip) {
    const Duration now = timing->time->monotonic();
    // Registered at 1000 and answered at 1450 gives 450; a clock reading that is not later gives 0
    // instead of a huge unsigned number.
    const auto elapsed = now > entry.sent_at ? static_cast<std::uint64_t>((now - entry.sent_at).count()) : 0;
    timing->on_round_trip(WsRoundTrip{saturate_u32(elapsed), saturate_u32(server_ms)});
  }
  (void)entry.reply.send(std::move(outcome));
  co_return true;
}

// Runs on the reader task, one message at a time in arrival order, so slow work here delays the
// frames behind it as well as the heartbeat.
asio::awaitable<void> handle_server_message(Shared& s, ServerMessage message, const ReaderSettings& r) {
  if (auto* m = std::get_if<SessionInitMessage>(&message)) {
    KLOG_INFO("WebSocket: Session initialized - tier={}, tokens={}/{}", m->tier, m->tokens_remaining, m->tokens_limit);
    if (m->verification && m->verification->required)
      KLOG_INFO("WebSocket: Email verification required - quota reduced (would be {} if verified)",
                m->verification->tokens_if_verified);
    SessionInfo stored = session_info_of(*m);
    {
      std::unique_lock lock(s.session_lock);
      // The record goes in before the state change and the wake-ups, because connect looks for it
      // as proof that the session is open.
      s.session = stored;
    }
    s.set_state(ConnectionState::Connected);
    // The run of reconnect attempts ends only here, with an opened session, not with a successful
    // handshake.
    s.reconnect_attempts.store(0);
    s.session_notifier.notify_waiters();
    {
      std::lock_guard lock(s.tasks_lock);
      // The wake is kept as a permit, so connect finds it even if it was not yet waiting.
      if (s.link) s.link->attempt_wake.notify_one();
    }
    emit_ws_event(r, events::kWebsocketSession, session_event(stored));
  } else if (auto* m = std::get_if<TranslationMessage>(&message)) {
    // Done before the pending lookup: the quota has changed even if nobody waits for this answer
    // any longer.
    update_session(s, [&](SessionInfo& info) { info.tokens_remaining = m->tokens_remaining; });
    WsTranslationResult result{std::move(m->translation), m->source_lang_detected, m->confidence,
                               m->processing_mode, m->domain_used, m->tokens_used, m->tokens_remaining,
                               m->latency_ms};
    Reply outcome(std::move(result));
    const bool found = co_await complete_pending(s, m->request_id, std::move(outcome), &r, m->latency_ms);
    if (!found)
      KLOG_DEBUG("WebSocket: Dropped the answer to request {}: it is no longer pending", text::quoted(m->request_id));
  } else if (auto* m = std::get_if<CancelledMessage>(&message)) {
    // A cancellation by the service reaches the caller as a ServerError that includes the
    // service's reason.
    Reply outcome(std::unexpect, Kind::ServerError, "Request cancelled: " + m->reason);
    (void)co_await complete_pending(s, m->request_id, std::move(outcome));
  } else if (auto* m = std::get_if<NotificationMessage>(&message)) {
    KLOG_INFO("WebSocket: Notification [{}] - {}: {}", m->level, Redacted(m->title), Redacted(m->message));
    emit_ws_event(r, events::kServerNotification, notification_event(*m));
  } else if (auto* m = std::get_if<UsageUpdateMessage>(&message)) {
    update_session(s, [&](SessionInfo& info) {
      info.tokens_remaining = m->tokens_remaining;
      info.tokens_limit = m->tokens_limit;
    });
    // The numbers are always taken over, but the host hears of them only when the service attached
    // a warning.
    if (m->warning) emit_ws_event(r, events::kUsageWarning, usage_update_warning_event(*m));
  } else if (auto* m = std::get_if<UsageWarningMessage>(&message)) {
    KLOG_WARN("WebSocket: Usage warning [{}] - {} ({:.1f}%)", m->warning_level, Redacted(m->message), m->usage_percent);
    update_session(s, [&](SessionInfo& info) { info.tokens_remaining = m->tokens_remaining; });
    emit_ws_event(r, events::kUsageWarning, usage_warning_event(*m));
  } else if (auto* m = std::get_if<QuotaExceededMessage>(&message)) {
    KLOG_WARN("WebSocket: Quota exceeded - tier={}, used={}/{}", m->tier, m->tokens_used, m->tokens_limit);
    // The message ends the quota, so the local record drops to 0 without waiting for a usage
    // update.
    update_session(s, [](SessionInfo& info) { info.tokens_remaining = 0; });
    emit_ws_event(r, events::kQuotaExceeded, quota_exceeded_event(*m));
  } else if (auto* m = std::get_if<ErrorMessage>(&message)) {
    const std::string id = m->request_id ? "Some(" + text::quoted(*m->request_id) + ")" : "None";
    KLOG_ERROR("WebSocket: Error [{}] - {} (request_id={})", m->code, Redacted(m->message), id);
    // An error that names a request fails that request alone; one without an id is just logged,
    // and the connection goes on either way.
    if (m->request_id) {
      Reply outcome(std::unexpect, error_for_code(*m));
      (void)co_await complete_pending(s, *m->request_id, std::move(outcome));
    }
  }
  // pong: nothing.
}

// Fails requests older than the time-out. The reader calls it after each handled frame or ping, so
// on a silent connection an expired request can wait up to one more heartbeat interval.
asio::awaitable<void> sweep_timed_out(Shared& s, const ReaderSettings& r) {
  auto pending = co_await s.pending.lock();
  const Duration now = r.time->monotonic();
  for (auto it = pending->begin(); it != pending->end();) {
    // An entry may be registered with a time not earlier than `now`; its age then counts as 0.
    const Duration age = now > it->second.sent_at ? now - it->second.sent_at : Duration{0};
    // Strictly greater: with a time-out of 30,000 an entry aged 30,000 stays and one aged 30,001
    // is failed.
    if (age > r.request_timeout) {
      (void)it->second.reply.send(std::unexpected(WebSocketError(Kind::RequestTimeout)));
      // erase returns the next entry, as the iterator to the removed one is no longer valid.
      it = pending->erase(it);
    } else {
      ++it;
    }
  }
}

// Reads the socket into `frames` until the connection ends or nobody listens.
asio::awaitable<void> frame_pump(std::shared_ptr<WsLink> link, runtime::BoundedSender<Frame> frames) {
  for (;;) {
    Frame frame = co_await link->transport->read();
    // Kinds other than Text and Binary mark the end of the connection. That frame is still passed
    // on, so the reader learns why, and then the pump stops.
    const bool last = frame.kind != Frame::Kind::Text && frame.kind != Frame::Kind::Binary;
    // The channel holds one frame, so a busy reader holds back further socket reads. The `closed`
    // token frees a pump stuck here when the link ends.
    auto sent = co_await frames.send(std::move(frame), link->closed);
    if (!sent || last) co_return;
  }
}

// Each turn waits for a frame or for the heartbeat to run out, handles the one or the other, then
// sweeps. A cancelled task returns at once; shutdown or the end of the connection leads to the end
// steps below the loop.
asio::awaitable<void> reader_task(std::shared_ptr<Shared> s, std::shared_ptr<WsLink> link,
                                  runtime::Receiver<Frame> frames, ReaderSettings r,
                                  runtime::CancellationToken task) {
  const auto executor = co_await asio::this_coro::executor;
  bool unexpected_end = false;
  for (;;) {
    // Cancellation comes from disconnect or the destructor, which abort the transport themselves,
    // so the end steps are skipped.
    if (task.is_cancelled()) co_return;
    if (s->shutdown.load()) break;

    // A child token lets the heartbeat deadline end this one wait without cancelling the whole
    // task, while cancelling the task still ends the wait.
    runtime::CancellationToken pass = task.child();
    std::expected<Frame, runtime::RecvError> got;
    {
      // The deadline cancels only the wait on the channel. The socket read goes on in the pump, so
      // a heartbeat never cuts a half-received frame short.
      WsDeadline idle(executor, r.time, r.heartbeat, [pass] { pass.cancel(); });
      got = co_await frames.recv(pass);
    }
    if (task.is_cancelled()) co_return;

    // The task token was checked just above, so Cancelled can only mean the idle deadline here.
    if (!got && got.error() == runtime::RecvError::Cancelled) {
      // A whole interval without any frame: one heartbeat ping.
      std::expected<void, std::string> sent;
      {
        // Shares the lock with the sender; the ping waits until a text frame in progress is
        // written.
        auto writer = co_await link->writer.lock();
        sent = co_await link->transport->ping();
      }
      if (!sent) {
        KLOG_WARN("WebSocket: Failed to send heartbeat ping: {}", sent.error());
        // A failed ping counts as a lost connection and leads to the same steps as a closed
        // socket.
        unexpected_end = true;
        break;
      }
    } else {
      // A closed channel means the pump is gone; it is treated like the end of the stream.
      Frame frame = got ? std::move(*got) : Frame{Frame::Kind::Ended, {}};
      bool ended = false;
      switch (frame.kind) {
        case Frame::Kind::Text: {
          auto message = parse_server_message(frame.data);
          if (message) {
            co_await handle_server_message(*s, std::move(*message), r);
          } else {
            // A message that cannot be parsed is skipped and the connection stays up.
            KLOG_WARN("WebSocket: Failed to parse message: {} - {}", loggable_parse_error(message.error()),
                      Redacted(frame.data));
          }
          break;
        }
        case Frame::Kind::Binary:
          KLOG_DEBUG("WebSocket: Ignored a binary frame of {} bytes", frame.data.size());
          break;
        case Frame::Kind::Closed:
          KLOG_INFO("WebSocket: Connection closed: {}", frame.data);
          ended = true;
          break;
        case Frame::Kind::Failed:
          KLOG_ERROR("WebSocket: Read error: {}", frame.data);
          ended = true;
          break;
        case Frame::Kind::Ended:
          KLOG_INFO("WebSocket: Connection ended");
          ended = true;
          break;
      }
      if (ended) {
        unexpected_end = true;
        break;
      }
      // Handling a message can suspend, so the task may have been cancelled in the meantime.
      if (task.is_cancelled()) co_return;
    }
    co_await sweep_timed_out(*s, r);
  }

  // The end of the session.
  if (unexpected_end) {
    (void)s->mark_link_ended(link);
  } else {
    // Reached only through shutdown: the link is closed without changing the state or waking a
    // connect.
    link->closed.cancel();
    link->transport->abort();
  }
  // The lock stays held until every reply is sent, so no request can be registered halfway through
  // the drain.
  auto pending = co_await s->pending.lock();
  PendingMap drained = std::move(*pending);
  // A moved-from map is valid but its content is unspecified; clear makes it surely empty.
  pending->clear();
  for (auto& [id, entry] : drained)
    (void)entry.reply.send(std::unexpected(WebSocketError(Kind::ConnectionClosed, "Connection closed")));
  // No signal after a requested shutdown, nor from an outdated link whose successor is already in
  // place.
  if (!s->shutdown.load() && s->is_current(link)) {
    KLOG_INFO("WebSocket: Unexpected disconnect, signaling auto-reconnect");
    s->reconnect_notifier.notify_one();
  }
}

// Writes queued messages in order, one text frame each. A failed write or a closed queue ends the
// link, unless the reader ended it first.
asio::awaitable<void> sender_task(std::shared_ptr<Shared> s, std::shared_ptr<WsLink> link,
                                  runtime::Receiver<ClientMessage> queue, runtime::CancellationToken task) {
  // Ends the queue wait for either reason: the link closed, or this task was cancelled through the
  // callback below.
  runtime::CancellationToken wait = link->closed.child();
  auto stop_with_task = task.on_cancel([wait] { wait.cancel(); });
  for (;;) {
    auto next = co_await queue.recv(wait);
    if (task.is_cancelled()) co_return;
    if (!next) break;
    if (s->shutdown.load()) break;
    auto text = to_json(*next);
    if (!text) {
      KLOG_ERROR("WebSocket: Failed to serialize message: {}", text.error());
      // Only this message is lost. A translate request behind it stays pending until its time-out.
      continue;
    }
    std::expected<void, std::string> sent;
    {
      auto writer = co_await link->writer.lock();
      sent = co_await link->transport->write_text(std::move(*text));
    }
    if (task.is_cancelled()) co_return;
    if (!sent) {
      KLOG_ERROR("WebSocket: Failed to send message: {}", sent.error());
      break;
    }
  }
  if (s->shutdown.load()) co_return;
  if (!s->mark_link_ended(link)) co_return;  // the reader ended the link first, or a newer one is current
  KLOG_WARN("WebSocket: Sender task exiting unexpectedly, marking disconnected and signaling reconnect");
  {
    std::unique_lock lock(s->outgoing_lock);
    // Later calls to enqueue now fail at once with NotConnected instead of filling a queue nobody
    // reads.
    s->outgoing.reset();
  }
  s->reconnect_notifier.notify_one();
}

}  // namespace

std::string_view name_of(ConnectionState state) noexcept {
  switch (state) {
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Reconnecting: return "reconnecting";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn about a new state left unhandled.
  return "disconnected";
}

// The constructor is private, which rules out make_shared. The shared_ptr is needed because
// start_reconnect_loop uses weak_from_this.
std::shared_ptr<MtWebSocket> MtWebSocket::create(MtWebSocketConfig config, runtime::Runtime& runtime) {
  return std::shared_ptr<MtWebSocket>(new MtWebSocket(std::move(config), runtime));
}

MtWebSocket::MtWebSocket(MtWebSocketConfig config, runtime::Runtime& runtime)
    : config_(std::move(config)), runtime_(runtime), shared_(std::make_shared<Shared>()) {}

MtWebSocket::~MtWebSocket() {
  // Ends the tasks without waiting for them; they hold only the shared part.
  shared_->shutdown.store(true);
  std::lock_guard lock(shared_->tasks_lock);
  for (auto& task : shared_->tasks) task.abort();
  if (shared_->link) shared_->link->transport->abort();
}

ConnectionState MtWebSocket::state() const { return shared_->get_state(); }

std::optional<SessionInfo> MtWebSocket::session_info() const {
  std::shared_lock lock(shared_->session_lock);
  return shared_->session;
}

std::uint64_t MtWebSocket::reconnect_attempts() const { return shared_->reconnect_attempts.load(); }

// Checks the network, fetches the token, performs the handshake, starts the tasks and waits for
// session_init. Holding `connecting` throughout means one attempt at a time; a failure is returned
// as a WebSocketError.
asio::awaitable<std::expected<void, WebSocketError>> MtWebSocket::connect() {
  using Fail = std::unexpected<WebSocketError>;
  auto& s = *shared_;
  if (config_.network) {
    if (config_.network->force_offline())
      co_return Fail(WebSocketError(Kind::ConnectionFailed, "Network unavailable: force offline mode enabled"));
    if (!config_.network->online()) co_return Fail(WebSocketError(Kind::ConnectionFailed, "Network unavailable: offline"));
  }
  if (s.get_state() == ConnectionState::Connected) co_return std::expected<void, WebSocketError>{};
  auto serial = co_await s.connecting.lock();
  // Checked again because the attempt this call waited for may have connected meanwhile.
  if (s.get_state() == ConnectionState::Connected) co_return std::expected<void, WebSocketError>{};

  // disconnect leaves the flag set, and tasks started below would stop on their first look at it.
  s.shutdown.store(false);
  {
    std::unique_lock lock(s.session_lock);
    // The wait at the end takes any stored record as success, so one from an earlier session must
    // go first.
    s.session.reset();
  }

  std::optional<std::string> token;
  // With an API key sign-in the token source is not asked, so the attempt ends with
  // NotAuthenticated.
  const bool api_key = config_.api_key_sign_in && config_.api_key_sign_in();
  if (!api_key && config_.token_source) token = co_await config_.token_source();
  if (!token || token->empty()) {
    KLOG_WARN("WebSocket: No valid access token available - user may not be logged in");
    co_return Fail(WebSocketError(Kind::NotAuthenticated));
  }

  s.set_state(ConnectionState::Connecting);
  KLOG_INFO("WebSocket: Connecting to {}", config_.base_url);

  // The address carries the token: neither it nor the parsed form is logged or quoted in an error.
  auto bad_url = [&](std::string_view why) {
    // The state is already Connecting when this runs and must not stay so after the early return.
    s.set_state(ConnectionState::Disconnected);
    return Fail(WebSocketError(Kind::ConnectionFailed, "bad URL: " + std::string(why)));
  };
  // Percent-encoding keeps characters such as '&', '+' or '#' in the token from changing the
  // query.
  auto parsed = url::parse(config_.base_url + "?token=" + url::percent_encode(*token));
  if (!parsed) co_return bad_url(url::message(parsed.error()));
  const bool tls = parsed->scheme() == "wss";
  if (!tls && parsed->scheme() != "ws") co_return bad_url("the scheme is not ws or wss");
  if (parsed->host().empty() || !parsed->port_or_default()) co_return bad_url("no host");

  HandshakeTarget target;
  target.tls = tls;
  target.host = std::string(parsed->host());
  // Removes the brackets of an IPv6 literal: "[::1]" has 5 characters, and substr(1, 3) leaves
  // "::1".
  if (target.host.size() > 2 && target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
  target.port = *parsed->port_or_default();
  target.target = std::string(parsed->path()) + "?" + std::string(parsed->query().value_or(""));
  target.ca_file = config_.ca_file;
  const std::string bearer = "Bearer " + *token;
  target.headers.emplace_back("Authorization", http::is_valid_header_value(bearer) ? bearer : std::string());
  std::optional<std::string> version = config_.client_version;
  if (!version) {
    const auto identity = http::api_headers();
    if (auto v = http::find_header(identity, "X-Client-Version")) version = std::string(*v);
  }
  // A version that cannot stand in a header is left out; it does not fail the connection.
  if (version && http::is_valid_header_value(*version)) target.headers.emplace_back("X-Client-Version", *version);

  auto link = std::make_shared<WsLink>();
  link->transport = Transport::create(runtime_.executor(), tls);
  std::expected<void, std::string> opened;
  bool timed_out = false;
  {
    // Aborting the transport makes the pending open return, so the coroutine is not left hanging
    // on a silent server.
    WsDeadline limit(runtime_.executor(), config_.time,
                     std::chrono::duration_cast<Duration>(config_.handshake_timeout),
                     [transport = link->transport] { transport->abort(); });
    opened = co_await link->transport->open(std::move(target));
    // Read while the deadline still exists. It separates a time-out from other failures, which
    // `opened` alone would report only as an aborted handshake.
    timed_out = limit.expired();
  }
  if (timed_out) {
    link->transport->abort();
    s.set_state(ConnectionState::Disconnected);
    KLOG_ERROR("WebSocket: Connection timeout (server may not support WebSocket)");
    co_return Fail(WebSocketError(Kind::ConnectionFailed, "Connection timeout - server may not have WebSocket endpoint"));
  }
  if (!opened) {
    s.set_state(ConnectionState::Disconnected);
    KLOG_ERROR("WebSocket: Connection failed: {}", opened.error());
    co_return Fail(WebSocketError(Kind::ConnectionFailed, opened.error()));
  }

  auto [queue_tx, queue_rx] = runtime::bounded_channel<ClientMessage>(kOutgoingCapacity);
  // Room for one frame only: the reader's pace sets how fast the socket is read.
  auto [frames_tx, frames_rx] = runtime::bounded_channel<Frame>(1);
  {
    std::unique_lock lock(s.outgoing_lock);
    // From here translate and query_usage can queue messages; `queue_tx` is copied, replacing the
    // sender of an earlier link.
    s.outgoing = queue_tx;
  }
  // An interval of 0 would ping on every turn without pause.
  const auto heartbeat = std::chrono::seconds(std::max<std::uint64_t>(config_.heartbeat_interval_s, 1));
  ReaderSettings settings{std::chrono::duration_cast<Duration>(heartbeat),
                          Duration(config_.request_timeout_ms), config_.time, config_.event_sink,
                          config_.on_round_trip};
  // The link is the current one before its tasks start: a close they read at
  // once must end this attempt, and `mark_link_ended` only ends the current link.
  {
    std::lock_guard lock(s.tasks_lock);
    s.link = link;
  }
  auto pump = runtime_.spawn([link, frames_tx = std::move(frames_tx)]() { return frame_pump(link, frames_tx); });
  // No handle is kept: the pump stops through the link, by its `closed` token, an aborted
  // transport or a last frame.
  pump.detach();
  auto sender = runtime_.spawn([shared = shared_, link, rx = std::move(queue_rx)](runtime::CancellationToken t) mutable {
    return sender_task(shared, link, std::move(rx), std::move(t));
  });
  auto reader = runtime_.spawn(
      [shared = shared_, link, rx = std::move(frames_rx), settings](runtime::CancellationToken t) mutable {
        return reader_task(shared, link, std::move(rx), settings, std::move(t));
      });
  {
    std::lock_guard lock(s.tasks_lock);
    // The tasks may already be running, or even finished, when their handles are stored.
    s.tasks[0] = std::move(sender);
    s.tasks[1] = std::move(reader);
  }

  // Wait for session_init, or the end of the connection.
  WsDeadline limit(runtime_.executor(), config_.time,
                   std::chrono::duration_cast<Duration>(config_.session_init_timeout),
                   [link] { link->attempt_wake.notify_one(); });
  // session_init, the end of the link and the deadline all notify `attempt_wake`, so each turn
  // checks the three conditions again. The record comes first: a session that arrived just as the
  // deadline expired still counts.
  for (;;) {
    if (s.has_session()) {
      s.set_state(ConnectionState::Connected);
      KLOG_INFO("WebSocket: Connected successfully");
      if (config_.health) config_.health->answered();
      serial.unlock();
      // Started only after a first success, so a client that has never connected does not retry by
      // itself.
      start_reconnect_loop();
      co_return std::expected<void, WebSocketError>{};
    }
    if (s.get_state() == ConnectionState::Disconnected)
      co_return Fail(WebSocketError(Kind::ConnectionFailed, "Connection closed before session initialization"));
    if (limit.expired()) co_return Fail(WebSocketError(Kind::ConnectionFailed, "Timeout waiting for session_init"));
    co_await link->attempt_wake.notified();
  }
}

// Sets shutdown, then waits for a running connect to finish before taking its tasks and link away.
// Stopping comes before the reset of state, queue and session, so that ending tasks find nothing
// new to work on.
asio::awaitable<void> MtWebSocket::disconnect() {
  auto& s = *shared_;
  s.shutdown.store(true);
  auto serial = co_await s.connecting.lock();
  std::array<runtime::JoinHandle<void>, 4> taken;
  std::shared_ptr<WsLink> link;
  {
    std::lock_guard lock(s.tasks_lock);
    // Moved out under the lock, because the waits below suspend and must not hold a std::mutex.
    for (std::size_t i = 0; i < taken.size(); ++i) taken[i] = std::move(s.tasks[i]);
    link = std::move(s.link);
  }
  for (auto& task : taken) {
    // Slots that were never filled, or were emptied by an earlier disconnect, hold no task.
    if (!task.valid()) continue;
    task.abort();
    // Bounded on purpose by the counter: a task that does not finish in time is left to end by
    // itself.
    for (auto waited = std::chrono::milliseconds(0); waited < kTaskStopWait && !task.is_finished();
         waited += std::chrono::milliseconds(5))
      co_await runtime::sleep(std::chrono::milliseconds(5));
  }
  if (link) {
    link->closed.cancel();
    link->transport->abort();
  }
  s.set_state(ConnectionState::Disconnected);
  {
    std::unique_lock lock(s.outgoing_lock);
    s.outgoing.reset();
  }
  {
    std::unique_lock lock(s.session_lock);
    s.session.reset();
  }
  s.session_notifier.notify_waiters();
  KLOG_INFO("WebSocket: Disconnected");
}

asio::awaitable<std::expected<void, WebSocketError>> MtWebSocket::reconnect() {
  co_await disconnect();
  co_return co_await connect();
}

// Success means the message was queued, not that it was written to the socket.
asio::awaitable<std::expected<void, WebSocketError>> MtWebSocket::enqueue(ClientMessage message) {
  std::optional<runtime::BoundedSender<ClientMessage>> tx;
  {
    std::shared_lock lock(shared_->outgoing_lock);
    // Copied so that the lock is released before the wait for room; the sender task needs it
    // exclusively to reset the queue.
    tx = shared_->outgoing;
  }
  if (!tx) co_return std::unexpected(WebSocketError(Kind::NotConnected));
  runtime::CancellationToken wait;
  WsDeadline limit(runtime_.executor(), config_.time, Duration(config_.request_timeout_ms), [wait] { wait.cancel(); });
  auto sent = co_await tx->send(std::move(message), wait);
  if (!sent) {
    // A closed queue has no sender task behind it any more; the other outcome is a queue that
    // stayed full until the deadline.
    if (sent.error().kind == runtime::SendErrorKind::Closed) co_return std::unexpected(WebSocketError(Kind::NotConnected));
    co_return std::unexpected(WebSocketError(Kind::RequestTimeout));
  }
  co_return std::expected<void, WebSocketError>{};
}

// Waits for one of four ends: an answer or error from the reader, a dropped reply sender,
// cancellation by the caller, or its own deadline. The last two take the entry out of the map
// again.
asio::awaitable<std::expected<WsTranslationResult, WebSocketError>> MtWebSocket::translate(
    WsTranslateRequest request, runtime::CancellationToken token) {
  auto& s = *shared_;
  if (!is_connected()) co_return std::unexpected(WebSocketError(Kind::NotConnected));
  // fetch_add returns the old value, so the first request is "req-1".
  const std::string id = fmt::format("req-{}", s.next_request.fetch_add(1) + 1);
  auto [reply_tx, reply_rx] = runtime::oneshot<Reply>();
  {
    auto pending = co_await s.pending.lock();
    // Registered before the message is queued; otherwise a quick answer could arrive with no entry
    // to match and be dropped.
    pending->insert_or_assign(id, PendingRequest{std::move(reply_tx), config_.time->monotonic()});
  }
  // True when the entry was still there, which means no answer, sweep or drain had claimed it.
  auto withdraw = [&]() -> asio::awaitable<bool> {
    auto pending = co_await s.pending.lock();
    co_return pending->erase(id) > 0;
  };
  ClientMessage message = TranslateMessage{id, std::move(request.text), std::move(request.source_lang),
                                           std::move(request.target_lang), request.estimated_tokens,
                                           std::move(request.context), std::move(request.hotwords),
                                           std::move(request.collection_metadata)};
  auto sent = co_await enqueue(std::move(message));
  if (!sent) {
    (void)co_await withdraw();
    co_return std::unexpected(sent.error());
  }

  // The reader's sweep fails the request after its time-out; this bound holds
  // even when no reader is left to sweep.
  runtime::CancellationToken wait = token.child();
  std::expected<Reply, runtime::RecvError> got;
  {
    // One heartbeat interval beyond the time-out gives the sweep its turn first: with the
    // defaults, 30 s plus 30 s makes 60 s.
    WsDeadline limit(runtime_.executor(), config_.time,
                     Duration(config_.request_timeout_ms) + std::chrono::seconds(config_.heartbeat_interval_s),
                     [wait] { wait.cancel(); });
    got = co_await reply_rx.recv(wait);
  }
  // The received value is itself a result or an error; both go to the caller unchanged.
  if (got) co_return std::move(*got);
  // The reply sender was destroyed without sending anything.
  if (got.error() == runtime::RecvError::Closed)
    co_return std::unexpected(WebSocketError(Kind::ConnectionClosed, "Connection closed"));
  const bool was_pending = co_await withdraw();
  if (token.is_cancelled()) {
    // The service is told only if the request was still open; a settled one needs no cancel.
    if (was_pending) {
      std::shared_lock lock(s.outgoing_lock);
      // Does not wait: with a full queue the cancel message is dropped, and the caller still
      // returns at once.
      if (s.outgoing) (void)s.outgoing->try_send(CancelMessage{id});
    }
    KLOG_DEBUG("WebSocket: Request {} withdrawn by the client", text::quoted(id));
    co_return std::unexpected(WebSocketError(Kind::ServerError, "Request cancelled: withdrawn by the client"));
  }
  co_return std::unexpected(WebSocketError(Kind::RequestTimeout));
}

// Returns once the query is queued. The figures come back through the reader, which updates the
// session record.
asio::awaitable<std::expected<void, WebSocketError>> MtWebSocket::query_usage() {
  if (!is_connected()) co_return std::unexpected(WebSocketError(Kind::NotConnected));
  ClientMessage message = UsageQueryMessage{};
  co_return co_await enqueue(std::move(message));
}

namespace {

// Copied settings, so that the loop can work through its pauses without holding the client.
struct ReconnectPlan {
  std::uint32_t max_attempts = 0;
  Duration first{0};
  Duration max{0};
  std::shared_ptr<host::TimeSource> time;
  std::shared_ptr<ServiceHealth> health;
};

// How often a pause looks whether the service answers again, while it does not.
constexpr Duration kReconnectLook{250};

// The pause before reconnect attempt `attempt`: first, doubled each attempt, up to the plan's
// longest, or kReconnectWaitingMax while the service does not answer.
Duration reconnect_delay(const ReconnectPlan& plan, std::uint32_t attempt) {
  // Without a health record the service counts as answering, and the plan's own maximum applies.
  const bool waiting = plan.health && !plan.health->answering();
  const Duration most = waiting ? std::min(plan.max, Duration(kReconnectWaitingMax)) : plan.max;
  Duration delay = plan.first;
  // With 1,000 first and 30,000 at most, attempts 1 to 6 give 1,000, 2,000, 4,000, 8,000, 16,000
  // and 30,000 (cut from 32,000). While the service is silent the cap is 5,000, so attempt 4
  // doubles to 8,000 and is cut to 5,000. Stopping at the cap keeps a high attempt number from
  // overflowing the value.
  for (std::uint32_t i = 1; i < attempt && delay < most; ++i) delay *= 2;
  return std::min(delay, most);
}

// Sleeps `delay`; while the service does not answer, a little at a time, ending early once it
// answers again. False when the task was cancelled.
asio::awaitable<bool> reconnect_pause(const ReconnectPlan& plan, Duration delay, runtime::CancellationToken task) {
  // One uninterrupted sleep: with no health record, or a service that answers, there is no change
  // to watch for.
  if (!plan.health || plan.health->answering()) {
    auto slept = co_await plan.time->sleep(delay, task);
    co_return slept.has_value();
  }
  const Duration end = plan.time->monotonic() + delay;
  while (!plan.health->answering()) {
    const Duration now = plan.time->monotonic();
    if (now >= end) co_return true;
    // Never sleeps past the end: a delay of 600 is split into 250, 250 and 100.
    auto slept = co_await plan.time->sleep(std::min(kReconnectLook, end - now), task);
    if (!slept) co_return false;
  }
  KLOG_INFO("WebSocket: The service answers again, reconnecting now");
  co_return true;
}

// Sleeps until a signal, then tries until connected, shut down or out of attempts, and goes back
// to waiting. The weak pointer keeps the loop from holding the client alive through its pauses.
asio::awaitable<void> reconnect_loop(std::weak_ptr<MtWebSocket> weak, std::shared_ptr<Shared> s, ReconnectPlan plan,
                                     runtime::CancellationToken task) {
  for (;;) {
    if (!co_await s->reconnect_notifier.notified(task)) co_return;
    for (std::uint32_t attempt = 1;; ++attempt) {
      if (s->shutdown.load() || task.is_cancelled()) break;
      // One lost link can be signalled by both sender and reader; the surplus signal ends here
      // when the session is already back.
      if (s->get_state() == ConnectionState::Connected) break;
      const bool without_end = plan.max_attempts == kReconnectWithoutEnd;
      // With a maximum of 3, attempts 1 to 3 connect and the fourth turn gives up. The loop itself
      // stays alive for the next signal.
      if (!without_end && attempt > plan.max_attempts) {
        KLOG_WARN("WebSocket: Giving up reconnecting after {} attempts", plan.max_attempts);
        s->set_state(ConnectionState::Disconnected);
        break;
      }
      s->set_state(ConnectionState::Reconnecting);
      const Duration delay = reconnect_delay(plan, attempt);
      if (without_end) {
        KLOG_INFO("WebSocket: Reconnecting in {} ms (attempt {})", delay.count(), attempt);
      } else {
        KLOG_INFO("WebSocket: Reconnecting in {} ms (attempt {}/{})", delay.count(), attempt, plan.max_attempts);
      }
      if (!co_await reconnect_pause(plan, delay, task)) co_return;
      // disconnect may have been called during the pause; a connect now would clear its shutdown
      // flag and reopen the session.
      if (s->shutdown.load()) break;
      s->reconnect_attempts.store(attempt);
      // Owned only for the length of this attempt; if the client is gone, there is nothing left to
      // reconnect.
      auto self = weak.lock();
      if (!self) co_return;
      auto result = co_await self->connect();
      if (result) break;
      KLOG_WARN("WebSocket: Reconnect attempt {} failed: {}", attempt, result.error().text());
    }
  }
}

}  // namespace

// Called after each successful connect, including those made by the loop itself, so a loop that is
// still running must be kept and not replaced.
void MtWebSocket::start_reconnect_loop() {
  if (config_.reconnect_max_attempts == 0) return;
  std::lock_guard lock(shared_->tasks_lock);
  auto& slot = shared_->tasks[2];
  if (slot.valid() && !slot.is_finished()) return;
  ReconnectPlan plan{config_.reconnect_max_attempts, Duration(config_.reconnect_first_delay),
                     Duration(config_.reconnect_max_delay), config_.time, config_.health};
  slot = runtime_.spawn([weak = weak_from_this(), shared = shared_, plan](runtime::CancellationToken t) {
    return reconnect_loop(weak, shared, plan, std::move(t));
  });
}

}  // namespace kavrel::mt::ws
