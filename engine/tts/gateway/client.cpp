/*
 * Opens an authenticated WebSocket to a synthesis node and speaks one sentence at a time over it,
 * pairing each failure with a wait. connect() starts pump_frames, which moves frames from the
 * transport into a channel; read_frame, read_next and read_msg take them out and decode them.
 * GatewayClient drives these primitives from open_task and speak_task on the runtime, while its
 * public calls block the calling thread. Accepted tokens reach that thread through a second
 * channel. The current link lives in link_, which has no lock, so calls on one client must not
 * overlap.
 */
#include "engine/tts/gateway/client.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/http/client_identity.h"
#include "core/log/log.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "engine/auth/service_token.h"
#include "network/ws/transport.h"

namespace kavrel::tts::gateway {

namespace asio = boost::asio;
using Duration = host::TimeSource::Duration;
using Frame = network::ws::Frame;
using SteadyClock = std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;

// The limits add up along a path: a fresh link may take 10 s to open, 5 s to send "hello" and 10 s
// to hear "ready", so 25 s once the service token is there.
constexpr Duration kConnectLimit = 10s;
constexpr Duration kSendLimit = 5s;
constexpr Duration kReadyLimit = 10s;
// Covers the whole answer to one sentence, counted from the end of the send; arriving tokens do
// not restart it.
constexpr Duration kSentenceLimit = 20s;
constexpr Duration kIdleLimit = 45s;

GatewayError fail(std::string message, std::uint64_t wait_seconds) {
  return GatewayError{std::move(message), RetryWait::of_seconds(wait_seconds)};
}

// Deadlines sleep on the runtime, so a guard that goes ends its sleep there, whatever thread waits.
class Deadline : public host::Deadline {
 public:
  Deadline(runtime::Runtime& runtime, std::shared_ptr<host::TimeSource> time, Duration length,
           std::function<void()> on_expiry)
      : host::Deadline(runtime.executor(), std::move(time), length, std::move(on_expiry)) {}
};

// Reads frames into the socket's queue until the connection ends, so that a reader that stops
// waiting (a deadline) leaves no read half-done on the socket.
asio::awaitable<void> pump_frames(std::shared_ptr<network::ws::Transport> transport, runtime::UnboundedSender<Frame> out) {
  for (;;) {
    Frame frame = co_await transport->read();
    // Closed, Ended and Failed are final. Such a frame is still queued before the pump returns, so
    // the reader learns how the connection ended; later reads then find the channel closed.
    const bool last = frame.kind != Frame::Kind::Text && frame.kind != Frame::Kind::Binary;
    if (!out.send(std::move(frame))) {
      transport->abort();  // the socket is gone
      co_return;
    }
    if (last) co_return;
  }
}

// Unicode scalar values of UTF-8 text: the bytes that start a sequence.
std::size_t char_count(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx and are not counted. "é" is C3 A9: C3 counts, A9
  // does not, so the result is 1.
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

double ms_since(SteadyClock::time_point start) {
  const auto d = SteadyClock::now() - start;
  // Whole seconds and the remainder are converted apart and then joined: 1.5 s becomes 1 and
  // 500000000 ns, which gives 1500.0.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return (static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9) * 1000.0;
}

}  // namespace

// ---- the socket ----

struct Socket::Core {
  // Shared with pump_frames and with the callbacks of running deadlines, so dropping the Core
  // alone does not end the connection; Socket has to abort it.
  std::shared_ptr<network::ws::Transport> transport;
  runtime::Receiver<Frame> frames;
};

Socket::Socket(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Socket::~Socket() {
  // A moved-from Socket has no core and must not abort the connection that its new owner now
  // holds. The abort also ends the read that pump_frames is waiting in.
  if (core_) core_->transport->abort();
}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, assigning a socket to itself would abort its own live connection.
  // Otherwise the old connection is aborted before its core is replaced, just as the destructor
  // would do.
  if (this != &other) {
    if (core_) core_->transport->abort();
    core_ = std::move(other.core_);
  }
  return *this;
}

// ---- the primitives ----

GatewayError refusal(int status, const HeaderList& headers, std::uint64_t default_wait_seconds) {
  return GatewayError{refusal_message(status), refusal_wait(status, headers, default_wait_seconds)};
}

asio::awaitable<std::expected<Socket, GatewayError>> connect(ConnectParams params, runtime::Runtime& runtime,
                                                             std::shared_ptr<host::TimeSource> time) {
  auto provider = auth::current_service_token();
  std::optional<std::string> token;
  if (provider) token = co_await provider->service_token();
  // No provider, no token and an empty token all end here, before any network work on the socket
  // is started.
  if (!token || token->empty()) co_return std::unexpected(fail("not signed in", 60));

  auto parsed = network::ws::handshake_target(params.url);
  if (!parsed) co_return std::unexpected(fail("bad url: " + parsed.error(), 300));
  network::ws::HandshakeTarget target = std::move(*parsed);
  const bool tls = target.tls;
  target.headers = upgrade_headers(*token, params.protocol, http::client_identity().version);

  auto transport = network::ws::Transport::create(runtime.executor(), tls);
  std::expected<void, std::string> opened;
  bool timed_out = false;
  {
    Deadline limit(runtime, time, kConnectLimit, [transport] { transport->abort(); });
    opened = co_await transport->open(std::move(target));
    // Read while the guard still exists. On expiry the callback aborts the transport, which makes
    // open() come back, so the flag is what tells a timeout from an ordinary failure.
    timed_out = limit.expired();
  }
  // Tested before the result of open(): after an abort its error would only describe the abort,
  // and a success that raced with the deadline would belong to an aborted transport.
  if (timed_out) {
    transport->abort();
    co_return std::unexpected(fail("connect timed out", 15));
  }
  if (!opened) {
    transport->abort();
    // An HTTP answer in place of the upgrade takes its wait from the status and headers. Failures
    // without such an answer get the fixed 15 s below.
    if (auto refused = transport->refusal())
      co_return std::unexpected(refusal(refused->status, refused->headers, params.default_wait_seconds));
    co_return std::unexpected(fail("connect: " + opened.error(), 15));
  }
  auto [frames_tx, frames_rx] = runtime::unbounded_channel<Frame>();
  // The pump runs detached and holds its own reference to the transport. It ends on a final frame,
  // or when the receiver inside Socket::Core is gone.
  asio::co_spawn(runtime.executor(), pump_frames(transport, std::move(frames_tx)), asio::detached);
  co_return Socket(std::make_shared<Socket::Core>(Socket::Core{transport, std::move(frames_rx)}));
}

asio::awaitable<std::expected<void, std::string>> send_text(Socket& socket, std::string text,
                                                            runtime::Runtime& runtime,
                                                            std::shared_ptr<host::TimeSource> time) {
  // A copy of the shared pointer, so that the deadline's callback has a transport to abort
  // whatever becomes of the Socket.
  auto transport = socket.core().transport;
  std::expected<void, std::string> sent;
  bool timed_out = false;
  {
    Deadline limit(runtime, std::move(time), kSendLimit, [transport] { transport->abort(); });
    sent = co_await transport->write_text(std::move(text));
    timed_out = limit.expired();
  }
  // The deadline aborted the transport, so after this error the socket is of no more use and the
  // caller has to open a new one.
  if (timed_out) co_return std::unexpected(std::string("send timed out"));
  if (!sent) co_return std::unexpected("send: " + sent.error());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> send_msg(Socket& socket, const TtsClientMsg& message,
                                                           runtime::Runtime& runtime,
                                                           std::shared_ptr<host::TimeSource> time) {
  auto text = encode(message);
  // Nothing has been written at this point, so an encoding error leaves the connection as it was.
  if (!text) co_return std::unexpected("send: " + text.error());
  co_return co_await send_text(socket, std::move(*text), runtime, std::move(time));
}

asio::awaitable<FrameOutcome> read_frame(Socket& socket, std::optional<runtime::CancellationToken> until) {
  auto& frames = socket.core().frames;
  // Plain statements around co_await: g++ 12 mishandles it inside ?: expressions.
  std::expected<Frame, runtime::RecvError> frame = std::unexpected(runtime::RecvError::Closed);
  if (until) {
    frame = co_await frames.recv(*until);
  } else {
    frame = co_await frames.recv();
  }
  if (!frame) {
    // A closed channel means the pump has ended and its queue is drained. The other receive error
    // comes from `until`, and frames that arrive later stay queued for the next read.
    if (frame.error() == runtime::RecvError::Closed) co_return Closed{};
    co_return ReadTimedOut{};
  }
  switch (frame->kind) {
    case Frame::Kind::Text: co_return RawFrame{false, std::move(frame->data)};
    case Frame::Kind::Binary: co_return RawFrame{true, std::move(frame->data)};
    case Frame::Kind::Closed:
    case Frame::Kind::Ended: break;
    case Frame::Kind::Failed: co_return ReadFailure{"read: " + frame->data};
  }
  co_return Closed{};
}

namespace {

asio::awaitable<ReadOutcome> read_next(Socket& socket, const std::optional<runtime::CancellationToken>& until) {
  for (;;) {
    FrameOutcome outcome = co_await read_frame(socket, until);
    if (auto* raw = std::get_if<RawFrame>(&outcome)) {
      // Binary frames carry no message here, so they are passed over and the wait goes on under
      // the same `until`.
      if (raw->binary) continue;
      auto message = TtsServerMsg::deserialize(raw->data);
      // A text that does not decode ends the read as a failure, and open_task and speak_task treat
      // it like a broken connection.
      if (!message) co_return ReadFailure{"bad frame: " + message.error().text()};
      co_return std::move(*message);
    }
    if (std::holds_alternative<Closed>(outcome)) co_return Closed{};
    if (auto* failure = std::get_if<ReadFailure>(&outcome)) co_return std::move(*failure);
    co_return ReadTimedOut{};
  }
}

}  // namespace

asio::awaitable<ReadOutcome> read_msg(Socket& socket) {
  const std::optional<runtime::CancellationToken> none;
  co_return co_await read_next(socket, none);
}
asio::awaitable<ReadOutcome> read_msg(Socket& socket, runtime::CancellationToken until) {
  const std::optional<runtime::CancellationToken> limit = std::move(until);
  co_return co_await read_next(socket, limit);
}

// ---- the client ----

GatewayClient::GatewayClient(std::string url, runtime::Runtime& runtime, std::shared_ptr<host::TimeSource> time)
    : url_(std::move(url)), runtime_(runtime), time_(std::move(time)) {}

GatewayClient::~GatewayClient() = default;

asio::awaitable<std::expected<GatewayLink, GatewayError>> GatewayClient::open_task(std::string url) {
  // Arguments as named values: g++ 12 mishandles temporaries of a co_await's full-expression.
  ConnectParams params{std::move(url), std::string(kSynthesisProtocol), 30};
  // Until the link is returned, this local Socket owns the connection, so each early return below
  // also aborts it.
  auto socket = co_await connect(std::move(params), runtime_, time_);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  const TtsClientMsg hello = Hello{"", http::client_identity().version};
  auto said = co_await send_msg(*socket, hello, runtime_, time_);
  if (!said) co_return std::unexpected(fail(std::move(said.error()), 15));

  runtime::CancellationToken until;
  // One deadline spans the whole loop, so skipped messages cannot stretch the wait for "ready"
  // beyond 10 s.
  Deadline limit(runtime_, time_, kReadyLimit, [until] { until.cancel(); });
  for (;;) {
    ReadOutcome outcome = co_await read_msg(*socket, until);
    if (std::holds_alternative<Closed>(outcome)) co_return std::unexpected(fail("closed before ready", 15));
    if (auto* failure = std::get_if<ReadFailure>(&outcome)) co_return std::unexpected(fail(failure->message, 15));
    if (std::holds_alternative<ReadTimedOut>(outcome)) co_return std::unexpected(fail("no ready from node", 15));
    auto& message = std::get<TtsServerMsg>(outcome).value;
    if (std::holds_alternative<Drain>(message)) co_return std::unexpected(fail("node draining", 5));
    if (auto* error = std::get_if<Error>(&message))
      co_return std::unexpected(fail(error->code + ": " + error->message, 60));
    if (auto* ready = std::get_if<Ready>(&message)) {
      GatewayLink link;
      link.anchored = ready->anchors();
      link.node = ready->node;
      log::info("[TTS] split: connected to {} (anchor {})", link.node, link.anchored);
      // The socket moves out here and must not be read afterwards. `ready` stays valid because it
      // points into `outcome`.
      link.socket = std::make_unique<Socket>(std::move(*socket));
      link.last_used = time_->monotonic();
      co_return link;
    }
    // "tokens", "done", "dropped" and "pong" before "ready" are skipped.
  }
}

// The new link goes to the caller and link_ is left alone. The outer error means that the task
// itself failed; the inner one, returned below, is open_task's own.
std::expected<GatewayLink, GatewayError> GatewayClient::open(const std::string& url) {
  std::string target = url;
  auto done = runtime_.block_on(open_task(std::move(target)));
  if (!done) return std::unexpected(fail("connect: " + done.error().message, 15));
  return std::move(*done);
}

std::expected<void, GatewayError> GatewayClient::connect_now() {
  auto link = open(url_);
  if (!link) return std::unexpected(std::move(link.error()));
  // Replacing link_ destroys the earlier link, whose Socket aborts its connection. That happens
  // only after the new link is ready.
  link_ = std::move(*link);
  return {};
}

asio::awaitable<std::expected<RemoteSentence, GatewayError>> GatewayClient::speak_task(
    std::string text, std::uint32_t seed, std::optional<std::string> lang,
    std::shared_ptr<runtime::UnboundedSender<std::uint32_t>> accepted) {
  // Text the writer refuses (not UTF-8) is the caller's fault, not the connection's.
  if (auto probe = encode(Say{0, text, seed, lang}); !probe)
    co_return std::unexpected(fail("send: " + probe.error(), 0));
  if (link_ && link_->draining) link_.reset();
  // A link unused for more than 45 s is replaced up front instead of finding out during the send
  // whether it still works; at exactly 45 s it is kept.
  if (link_ && time_->monotonic() - link_->last_used > kIdleLimit) link_.reset();

  bool reconnected = false;
  // Declared outside the loop so that it covers both attempts: once a token has been handed on,
  // the sentence may not be sent again.
  bool accepted_any = false;
  for (;;) {
    if (!link_) {
      std::string url = url_;
      auto opened = co_await open_task(std::move(url));
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      link_ = std::move(*opened);
    }
    // Each attempt takes a new id. Late messages about an earlier sentence on the same link then
    // fail the id checks below and are ignored.
    const std::uint64_t id = next_id++;
    GatewayLink& link = *link_;
    const auto start = SteadyClock::now();
    Say say{id, text, seed, std::nullopt};
    // The language goes only to a node that announced the "anchor" feature; otherwise the field
    // stays empty and is left out of the message.
    if (link.anchored && lang) say.lang = lang;
    const TtsClientMsg say_msg = say;

    // The attempt's end: a result, a sentence failure, or a connection failure (message).
    std::optional<std::expected<RemoteSentence, GatewayError>> result;
    std::optional<std::string> lost;
    auto sent = co_await send_msg(*link.socket, say_msg, runtime_, time_);
    // A failed send takes the same path as a connection lost while reading, including the single
    // resend.
    if (!sent) lost = std::move(sent.error());

    RemoteSentence sentence;
    bool first_seen = false;
    bool stop = false;
    bool timed_out = false;
    if (!lost) {
      runtime::CancellationToken until;
      Deadline limit(runtime_, time_, kSentenceLimit, [until] { until.cancel(); });
      while (!result && !lost && !timed_out) {
        ReadOutcome outcome = co_await read_msg(*link.socket, until);
        if (std::holds_alternative<Closed>(outcome)) {
          lost = "closed by node";
        } else if (auto* failure = std::get_if<ReadFailure>(&outcome)) {
          lost = std::move(failure->message);
        } else if (std::holds_alternative<ReadTimedOut>(outcome)) {
          timed_out = true;
        } else {
          auto& message = std::get<TtsServerMsg>(outcome).value;
          if (auto* tokens = std::get_if<Tokens>(&message); tokens && tokens->id == id) {
            if (!first_seen) {
              first_seen = true;
              sentence.first_token_ms = ms_since(start);
            }
            for (std::int32_t v : tokens->tokens) {
              // `stop` outlasts this message: the first value at or above the codebook size ends
              // the speech, and later values are ignored. With size 6561, the values 12, -1, 6561,
              // 40 yield just 12.
              if (stop || v >= kSpeechCodebookSize) {
                stop = true;
                continue;
              }
              if (v < 0) continue;  // no speech token: never handed on
              accepted_any = true;
              (void)accepted->send(static_cast<std::uint32_t>(v));
              sentence.tokens.push_back(v);
            }
          } else if (auto* done = std::get_if<Done>(&message); done && done->id == id) {
            sentence.text_tokens = done->text_tokens;
            sentence.total_ms = ms_since(start);
            sentence.queue_ms = done->ms.queue;
            // True only when a language was really sent and the node confirms that it used it.
            sentence.anchored = say.lang.has_value() && done->anchored;
            result = std::move(sentence);
          } else if (auto* dropped = std::get_if<Dropped>(&message); dropped && dropped->id == id) {
            // A drop concerns this sentence alone and the link is kept. "busy" asks for 30 s of
            // rest; other reasons allow the next sentence at once.
            result = std::unexpected(fail("dropped: " + dropped->reason, dropped->reason == "busy" ? 30 : 0));
          } else if (std::holds_alternative<Drain>(message)) {
            // The node may still finish this sentence, so reading goes on. The link is dropped
            // after a success below, or else at the start of the next call.
            link.draining = true;
          } else if (auto* error = std::get_if<Error>(&message)) {
            result = std::unexpected(fail(error->code + ": " + error->message, 30));
            // An error carries no sentence id and ends the link as well. `link` refers into link_,
            // so it must not be used after this; the loop ends because `result` is set.
            link_.reset();
          }
          // Messages about other sentences, "ready" and "pong" are skipped.
        }
      }
    }
    if (timed_out) {
      const TtsClientMsg cancel = Cancel{id};
      (void)co_await send_msg(*link.socket, cancel, runtime_, time_);
      link_.reset();
      result = std::unexpected(fail("sentence timed out", 30));
    }
    if (link_) link_->last_used = time_->monotonic();
    if (result) {
      if (result->has_value() && link_ && link_->draining) link_.reset();
      if (!result->has_value()) log::warn("[TTS] split: sentence {} on the gateway failed: {}", id, result->error().message);
      co_return std::move(*result);
    }
    // The connection is lost: one new link and a resend while nothing reached the caller.
    link_.reset();
    // A loss before the first token is repaired unseen, once. After three tokens, say, a resend
    // would give the caller the beginning twice, so the loss is reported instead.
    if (!accepted_any && !reconnected) {
      reconnected = true;
      log::info("[TTS] split: gateway connection lost before any token ({}); sending the sentence again", *lost);
      continue;
    }
    log::warn("[TTS] split: gateway connection lost: {}", *lost);
    co_return std::unexpected(fail(std::move(*lost), 15));
  }
}

std::expected<RemoteSentence, GatewayError> GatewayClient::speak_sentence(std::string_view text, std::uint32_t seed,
                                                                          std::optional<std::string> lang,
                                                                          const OnToken& on_token) {
  // Counts characters, not bytes: 400 times "é" is 800 bytes and passes, while 401 characters are
  // refused before any work starts.
  if (char_count(text) > kMaxTextChars) return std::unexpected(fail("sentence over the remote text limit", 0));
  // The exchange runs on the runtime; this thread hands the tokens on as they arrive. The channel
  // closes when the task ends and drops its sender.
  auto [tokens_tx, tokens_rx] = runtime::unbounded_channel<std::uint32_t>();
  std::string said(text);
  auto task = runtime_.spawn(speak_task(std::move(said), seed, std::move(lang),
                                        std::make_shared<runtime::UnboundedSender<std::uint32_t>>(std::move(tokens_tx))));
  // Ends when the task has dropped its sender and the queue is empty, so join() below does not
  // hold back tokens. Without a callback the tokens are still drained.
  while (auto token = tokens_rx.recv_blocking()) {
    if (on_token) on_token(*token);
  }
  auto done = task.join();
  if (!done) return std::unexpected(fail("connect: " + done.error().message, 15));
  return std::move(*done);
}

}  // namespace kavrel::tts::gateway
