// The networking of the stand-in: accept loop, HTTP/1.1 sessions and WebSocket
// sessions, for plain TCP and TLS through the same templates. Each connection runs as
// one coroutine on its own strand; handlers run on a separate thread pool so a slow or
// blocking handler never holds up I/O.
#include "devcloud/crash_intake.h"
#include "devcloud/session_intake.h"
#include "devcloud/ocr_session_intake.h"
#include "devcloud/acquisition_intake.h"
#include "devcloud/update_event_intake.h"
#include "devcloud/server.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/runtime/listener.h"
#include "devcloud/answer_table.h"
#include "devcloud/dns_answers.h"
#include "devcloud/route_table.h"
#include "devcloud/account_routes.h"
#include "devcloud/sdk_session.h"
#include "devcloud/translate_routes.h"
#include "devcloud/ocr_sample_routes.h"
#include "devcloud/training_routes.h"
#include "devcloud/upload_routes.h"
#include "devcloud/translation_ws.h"
#include "devcloud/t5_translator.h"
#include "devcloud/upgrader.h"
#include "devcloud/asr_gateway.h"
#include "devcloud/tts_gateway.h"
#include "devcloud/sherpa_voice.h"
#include "devcloud/voice_gateway.h"

namespace kavrel::devcloud {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::string_view kServerName = "kavrel-devcloud";
// How long a connection that is being closed waits for its peer to go away.
constexpr std::chrono::milliseconds kLingerLimit = 2s;
// What the voice model speaks once as it loads: a chat line's length, so that the runtime's buffers
// are grown as far as a sentence grows them.
constexpr const char* kVoiceWarmUp = "Enemy team is pushing the middle lane, watch your left.";

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Cleared when the server stops; WebSocket handles held by user code check it before
// they touch the I/O context.
struct Lifeline {
  // Held while a handle posts a frame and while stop() clears the flag. Once stop() has the flag
  // down, no handle is still posting and later ones turn back, so the I/O context can be
  // destroyed.
  std::mutex mutex;
  bool alive = true;
  std::condition_variable ended;  // notified once `alive` turns false
};

// Digits are taken from the low end and put in front. The loop runs at least once, so 0 gives "0";
// 262144, a full piece of a streamed reply, gives "40000".
std::string fmt_hex(std::uint64_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kHex[n & 15]);
    n >>= 4;
  } while (n);
  return out;
}

// A path or method made safe for one log line.
std::string printable(std::string_view s) {
  // The limit counts input bytes, not output: an escaped byte takes four characters, so a line of
  // unprintable bytes can reach 800 characters plus the dots.
  constexpr std::size_t kMax = 200;
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    // Without the unsigned cast, a byte above 0x7f could be negative, and the shift below would
    // index outside the digit table.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (s.size() > kMax) out += "...";
  return out;
}

// Connection coroutines and pool jobs refer to this object by plain reference, so it must stay in
// place until stop() has joined the threads and destroyed the coroutines.
struct ServerState {
  ServerOptions opts;
  std::shared_ptr<Lifeline> lifeline = std::make_shared<Lifeline>();
  // The port really bound, which differs from the option when that is 0 and the system picks one.
  std::uint16_t port = 0;
  std::string url_host;  // "127.0.0.1" or "[::1]"
  // What the translation routes translate, when they refuse the other pairs (Server::translation_pairs).
  std::optional<std::vector<std::pair<std::string, std::string>>> translation_pairs;

  // Requests look routes up under a shared lock, and route() and websocket() change them under an
  // exclusive one. Handlers are copied out before the lock is released, so the lock is not held
  // while they run.
  mutable std::shared_mutex routes_mutex;
  RouteTable<Handler> http_routes;
  // The handler set is shared, so an open session keeps the one it started with when its route is
  // replaced.
  RouteTable<std::shared_ptr<const WsHandler>> ws_routes;

  mutable std::mutex log_mutex;
  std::deque<Request> request_log;

  // Raised by accept_loop before a connection starts and lowered by that connection's
  // ConnectionSlot.
  std::atomic<std::size_t> active_connections{0};

  // Torn down explicitly by stop(), in an order that keeps each alive while others use it.
  std::optional<asio::io_context> ioc;
  std::optional<ssl::context> ssl_ctx;
  std::optional<tcp::acceptor> acceptor;
  // Keeps run() from returning while no operation is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::thread_pool> pool;
  std::vector<std::thread> io_threads;

  std::mutex stop_mutex;
  bool stopped = false;

  void log(std::string_view line) const {
    if (opts.log) opts.log(line);
  }

  void record(const Request& r) {
    // A limit of 0 turns the log off. Otherwise the oldest requests leave first: with a limit of
    // 3, the fourth request pushes out the first.
    if (opts.request_log_limit == 0) return;
    std::lock_guard lock(log_mutex);
    request_log.push_back(r);
    while (request_log.size() > opts.request_log_limit) request_log.pop_front();
  }

  void stop() {
    // A second caller waits here until the first has finished, then finds the work done. This must
    // not be called from a handler or an I/O thread, because it waits for both kinds of thread to
    // end.
    std::lock_guard stop_lock(stop_mutex);
    if (stopped) return;
    stopped = true;
    {
      std::lock_guard lock(lifeline->mutex);
      lifeline->alive = false;
    }
    // Wakes handlers blocked in WsConnection::hold, which the join of the pool would otherwise sit
    // out to their full time.
    lifeline->ended.notify_all();
    // Makes run() return in the I/O threads without finishing pending work; the suspended
    // coroutines stay in the context until it is destroyed below.
    if (ioc) ioc->stop();
    for (auto& t : io_threads) {
      if (t.joinable()) t.join();
    }
    io_threads.clear();
    // Let the pool run dry: handlers finish and post their results into the stopped
    // I/O context, where they are destroyed with it. Nothing refills the pool now that
    // the I/O threads are gone and WebSocket handles are cut off.
    if (pool) pool->join();
    work.reset();
    if (acceptor) {
      error_code ec;
      acceptor->close(ec);
    }
    // The acceptor refers to the I/O context and so has to go before it.
    acceptor.reset();
    // Destroys the suspended connection coroutines, closing their sockets. WebSocket
    // sessions hold strands of the pool, so the pool outlives this.
    ioc.reset();
    pool.reset();
    ssl_ctx.reset();
  }
};

// Counts a connection for the cap for as long as its coroutine lives.
class ConnectionSlot {
 public:
  // Takes over a count that accept_loop has already raised; the constructor itself adds nothing.
  explicit ConnectionSlot(std::atomic<std::size_t>& count) : count_(count) {}
  ~ConnectionSlot() { count_.fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

// The message goes into the JSON as it stands, so it must not contain quotes, backslashes or
// control characters.
Response error_response(int status, std::string_view message) {
  return json_response(status, std::string(R"({"error":")") + std::string(message) + "\"}");
}

std::string_view error_text(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 426: return "upgrade required";
    case 431: return "request header fields too large";
    default: return "internal error";
  }
}

Request to_request(const http::request<http::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  // "/a?b=1" splits into path "/a" and query "b=1"; without a '?' the whole target is the path.
  // Nothing is percent-decoded, so route patterns compare against the raw text.
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  return r;
}

// A line break inside a name or value would end the header early and turn the rest into further
// header lines.
bool valid_header_text(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Builds the wire response. A response Beast refuses (for instance a body on a 204)
// is replaced by a 500 so the client still gets an answer.
http::response<http::string_body> to_wire(const ServerState& s, Response resp, unsigned version, bool& keep_alive) {
  // The first round tries the handler's answer. If that throws, the catch block swaps in a plain
  // 500 and the second round builds it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (resp.status < 200 || resp.status > 999) {
        throw std::invalid_argument("status " + std::to_string(resp.status) + " out of range");
      }
      http::response<http::string_body> res;
      res.version(version);
      res.result(static_cast<unsigned>(resp.status));
      res.set(http::field::server, kServerName);
      for (auto& [name, value] : resp.headers) {
        if (name.empty() || !valid_header_text(name) || !valid_header_text(value)) {
          s.log("dropped an invalid header from a handler's answer");
          continue;
        }
        // Inserting keeps repeated names as separate fields, which an answer with several cookies
        // needs; setting would keep the last one.
        res.insert(name, value);
      }
      // A handler may ask for the connection to close with "Connection: close".
      keep_alive = keep_alive && res.keep_alive();
      res.body() = std::move(resp.body);
      // HTTP/1.0 has no chunked encoding, so such a client gets a Content-Length instead.
      if (resp.chunked && version >= 11) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      // Writes the decision back as the Connection header fitting the version. The caller reads
      // the same variable afterwards to learn whether the connection may go on.
      res.keep_alive(keep_alive);
      return res;
    } catch (const std::exception& e) {
      s.log(std::string("unusable answer from a handler: ") + e.what());
      resp = error_response(500, "internal error");
    }
  }
  // Unreachable: the fallback answer above always builds.
  return http::response<http::string_body>{http::status::internal_server_error, version};
}

// The status to answer a request that could not be read, or none when the
// connection should just be closed (peer gone, timeout, TLS failure).
std::optional<int> status_for_read_error(const error_code& ec, const http::request_parser<http::string_body>& parser) {
  if (ec == http::error::header_limit) {
    // The parser fills in the target once it has the whole request line, so an empty
    // target means the request line itself ran past the limit.
    return parser.get().target().empty() ? 414 : 431;
  }
  if (ec == http::error::body_limit) return 413;
  // These share the parser's error category but mean that the peer stopped sending, so they have
  // to be sorted out before the category test below.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more) {
    return std::nullopt;
  }
  // The remaining errors of the HTTP category are malformed requests and get a 400. Socket errors
  // and timeouts belong to other categories and end the connection without an answer.
  if (&ec.category() == &http::make_error_code(http::error::bad_method).category()) return 400;
  return std::nullopt;
}

bool expects_continue(const http::request_parser<http::string_body>& parser) {
  const auto& h = parser.get();
  const auto it = h.find(http::field::expect);
  return it != h.end() && beast::iequals(it->value(), "100-continue") && h.version() >= 11;
}

template <class Stream>
constexpr bool is_tls_v = std::is_same_v<Stream, TlsStream>;

// Ends a connection without losing the last answer: TLS close_notify, then a TCP
// half-close, then whatever the peer still sends is read and dropped (briefly, and at
// most twice the body cap) so the kernel does not reset the connection under it.
template <class Stream>
awaitable<void> close_gracefully(const ServerState& s, Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  // A read timeout shorter than the two-second limit wins, so tests with short timeouts do not
  // linger.
  const auto linger = std::min<std::chrono::milliseconds>(s.opts.read_timeout, kLingerLimit);
  error_code ec;
  if constexpr (is_tls_v<Stream>) {
    lowest.expires_after(linger);
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
    // When the deadline passes, the stream closes its socket, and there is nothing left to shut
    // down or drain. Other shutdown errors are passed over, since a peer may leave without its own
    // close_notify.
    if (!lowest.socket().is_open()) co_return;
  }
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once for the whole loop, so a peer that trickles bytes cannot stretch the wait beyond it.
  lowest.expires_after(linger);
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  while (drained <= 2 * s.opts.body_limit) {
    const auto n = co_await lowest.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  lowest.close();
}

template <class Stream>
awaitable<bool> write_response(const ServerState& s, Stream& stream, http::response<http::string_body>& res) {
  // One deadline covers the whole response. A false result means that the connection can no longer
  // be used.
  beast::get_lowest_layer(stream).expires_after(s.opts.write_timeout);
  error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// Turns an exception into a 500, so a failing handler costs its own request and not the
// connection.
Response call_handler(const ServerState& s, const Handler& handler, const Request& r) {
  try {
    return handler(r);
  } catch (const std::exception& e) {
    s.log(std::string("handler failed: ") + e.what());
  } catch (...) {
    s.log("handler failed");
  }
  return error_response(500, "internal error");
}

// Runs the handler on the pool and resumes this coroutine on its own strand.
awaitable<Response> run_on_pool(ServerState& s, Handler handler, const Request& r) {
  // The job refers to the state and the request by reference. Both hold because the calling
  // coroutine stays suspended until the job is done, and stop() joins the pool before it destroys
  // suspended coroutines.
  auto job = [&s, handler = std::move(handler), &r]() -> awaitable<Response> { co_return call_handler(s, handler, r); };
  Response resp = co_await asio::co_spawn(s.pool->get_executor(), std::move(job), use_awaitable);
  co_return resp;
}

// ---------------------------------------------------------------------------------
// WebSocket

struct OutFrame {
  // A close sends the closing handshake, while a drop closes the socket without one. Both wait
  // their turn behind frames already queued.
  enum class Kind { text, binary, close, drop } kind;
  std::string data;
  std::uint16_t code = 1000;
};

// Hides whether the session runs over TCP or TLS, so one connection handle type serves both.
class WsSessionBase {
 public:
  virtual ~WsSessionBase() = default;
  virtual void enqueue(OutFrame frame) = 0;
};

// The handle that handlers keep. It refers to the session weakly, so holding on to it does not
// hold the socket open; once the session is gone, frames are quietly discarded.
class WsConnectionImpl final : public WsConnection {
 public:
  WsConnectionImpl(std::shared_ptr<Lifeline> lifeline, std::weak_ptr<WsSessionBase> session, Request request,
                   std::shared_ptr<const std::atomic<std::size_t>> pings)
      : lifeline_(std::move(lifeline)), session_(std::move(session)), request_(std::move(request)), pings_(std::move(pings)) {}

  const Request& request() const override { return request_; }

  void send(WsMessage message) override {
    push(OutFrame{message.binary ? OutFrame::Kind::binary : OutFrame::Kind::text, std::move(message.data)});
  }

  void close(std::uint16_t code, std::string reason) override {
    // Codes a peer may send (RFC 6455 7.4); anything else becomes a normal closure.
    const bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                       (code >= 3000 && code <= 4999);
    // 1005 and 1006, for example, are reserved for reporting and may not be sent, so they go out
    // as 1000.
    if (!valid) code = 1000;
    // A control frame holds 125 bytes, and the close code takes two of them.
    if (reason.size() > 123) reason.resize(123);  // what fits in a control frame
    push(OutFrame{OutFrame::Kind::close, std::move(reason), code});
  }

  void drop() override { push(OutFrame{OutFrame::Kind::drop, {}}); }

  std::size_t pings_received() const override { return pings_->load(); }

  void hold(std::chrono::milliseconds d) override {
    // The wait releases the mutex, so other handles can send meanwhile. It blocks this
    // connection's callback strand, so the connection's later callbacks wait until the time is up
    // or the server stops.
    std::unique_lock lock(lifeline_->mutex);
    lifeline_->ended.wait_for(lock, d, [this] { return !lifeline_->alive; });
  }

 private:
  void push(OutFrame frame) {
    // Kept until the frame is posted, so that stop() cannot get past its flag in between. Posting
    // does not run the write here, so the lock is held briefly.
    std::lock_guard lock(lifeline_->mutex);
    if (!lifeline_->alive) return;
    if (auto session = session_.lock()) session->enqueue(std::move(frame));
  }

  std::shared_ptr<Lifeline> lifeline_;
  std::weak_ptr<WsSessionBase> session_;
  Request request_;
  std::shared_ptr<const std::atomic<std::size_t>> pings_;
};

// Whether the upgrade request's "Sec-WebSocket-Protocol" lists `protocol` (comma-separated).
bool offers_protocol(const Request& request, std::string_view protocol) {
  for (const std::string& value : request.header_values("Sec-WebSocket-Protocol")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a further comma this takes the rest of the value. "a, chat ,b" gives "a", "chat"
      // and "b" after trimming, and the comparison is case-sensitive.
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == protocol) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

template <class Stream>
class WsSession final : public WsSessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(ServerState& s, Stream&& stream, std::shared_ptr<const WsHandler> handler)
      : s_(s),
        ws_(std::move(stream)),
        handler_(std::move(handler)),
        callbacks_(asio::make_strand(s.pool->get_executor())) {}

  awaitable<void> run(http::request<http::string_body> upgrade, Request request) {
    // Keeps the session alive for as long as this coroutine runs, whatever happens to the pointer
    // it was started through.
    auto self = this->shared_from_this();
    // The WebSocket layer brings timeouts of its own; the deadline left over from reading the
    // request would otherwise cut the session off.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = s_.opts.read_timeout;
    timeouts.idle_timeout = 5min;  // a dead peer is noticed through pings
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    std::string protocol;
    // The protocol is confirmed when the client offered it. Otherwise the handshake goes ahead
    // without the header, and the client decides what that means.
    if (!handler_->subprotocol.empty() && offers_protocol(request, handler_->subprotocol)) protocol = handler_->subprotocol;
    ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
      res.set(http::field::server, kServerName);
      if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
    }));
    // A longer message makes the read fail, which ends the session.
    ws_.read_message_max(s_.opts.body_limit);

    error_code ec;
    // The upgrade request was already read by serve_http, so it is handed over instead of being
    // read from the stream.
    co_await ws_.async_accept(upgrade, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      s_.log("WebSocket handshake failed: " + ec.message());
      co_return;
    }
    s_.log("WebSocket opened on " + printable(request.path));
    auto conn = std::make_shared<WsConnectionImpl>(s_.lifeline, std::weak_ptr<WsSessionBase>(self),
                                                   std::move(request), pings_);
    // Called from within a pending read. The counter is shared with the connection handle, which
    // can still be asked after the session has ended.
    ws_.control_callback([pings = pings_](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::ping) pings->fetch_add(1);
    });
    // Posted before the first read starts, and the callbacks share a strand, so on_open runs
    // before the first on_message.
    callback([conn](const WsHandler& h) {
      if (h.on_open) h.on_open(conn);
    });

    beast::flat_buffer buffer;
    for (;;) {
      // A read stays pending for the whole session even if the handler expects no messages,
      // because pings, pongs and the peer's close are processed inside it.
      co_await ws_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      WsMessage message{!ws_.got_text(), beast::buffers_to_string(buffer.data())};
      // Without this, the next message would be appended to the one just handed over.
      buffer.consume(buffer.size());
      callback([conn, message = std::move(message)](const WsHandler& h) mutable {
        if (h.on_message) h.on_message(conn, std::move(message));
      });
    }
    // The code of the closing handshake: the peer's, or ours when we closed first.
    std::uint16_t code = 1006;
    // The peer's code comes first, then the one we sent, then 1006 for a connection that ended
    // without a closing handshake. A peer closing with 1001 reports 1001; a drop() reports 1006.
    if (ec == websocket::error::closed && ws_.reason().code != 0) {
      code = static_cast<std::uint16_t>(ws_.reason().code);
    } else if (sent_close_code_ != 0) {
      code = sent_close_code_;
    }
    // Goes through the same strand as the messages, so the handler sees on_close after the last of
    // them. A failed handshake returned earlier and reports neither open nor close.
    callback([conn, code](const WsHandler& h) {
      if (h.on_close) h.on_close(conn, code);
    });
    s_.log("WebSocket closed (" + std::to_string(code) + ")");
  }

  void enqueue(OutFrame frame) override {
    // Handlers call this from pool threads, while the queue belongs to the connection's strand, so
    // the frame is carried over there. The captured pointer keeps the session alive until the
    // frame arrives.
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
      if (self->closed_) return;
      self->queue_.push_back(std::move(frame));
      // The stream allows one write at a time. While one is running, its completion picks up the
      // new frame.
      if (!self->writing_) self->write_next();
    });
  }

 private:
  // Runs a callback on the handler pool, one at a time for this connection.
  template <class F>
  void callback(F f) {
    // The handler set is captured by its shared pointer, so a callback still waiting on the pool
    // can run after the session is gone.
    asio::post(callbacks_, [this_handler = handler_, f = std::move(f), &s = s_]() mutable {
      try {
        f(*this_handler);
      } catch (const std::exception& e) {
        s.log(std::string("WebSocket handler failed: ") + e.what());
      } catch (...) {
        s.log("WebSocket handler failed");
      }
    });
  }

  // Runs on the connection's strand; one write or close at a time.
  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The reference and the write buffer stay valid while further frames are queued, since
    // appending to a deque does not move its elements. The frame must stay at the front until its
    // write completes.
    auto& frame = queue_.front();
    auto self = this->shared_from_this();
    if (frame.kind == OutFrame::Kind::drop) {
      error_code ignored;
      // Closing the socket also makes the pending read fail, which brings run() to its end and to
      // on_close.
      beast::get_lowest_layer(ws_).socket().close(ignored);
      finish();
      return;
    }
    if (frame.kind == OutFrame::Kind::close) {
      // Noted before the handshake starts, so that run() finds it if the peer answers without a
      // code or the connection breaks.
      sent_close_code_ = frame.code;
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(frame.code), frame.data), [self](error_code) { self->finish(); });
      return;
    }
    ws_.binary(frame.kind == OutFrame::Kind::binary);
    ws_.async_write(asio::buffer(frame.data), [self](error_code ec, std::size_t) {
      if (ec) {
        self->finish();
        return;
      }
      // Taken off only now because the write was using its bytes.
      self->queue_.pop_front();
      self->write_next();
    });
  }

  // Ends sending for good: queued frames are discarded, and enqueue ignores those that arrive
  // later.
  void finish() {
    closed_ = true;
    writing_ = false;
    queue_.clear();
  }

  ServerState& s_;
  websocket::stream<Stream> ws_;
  std::shared_ptr<const WsHandler> handler_;
  asio::strand<asio::thread_pool::executor_type> callbacks_;
  std::deque<OutFrame> queue_;  // touched on the connection's strand only
  bool writing_ = false;
  bool closed_ = false;
  // 0 means that no close frame has been sent.
  std::uint16_t sent_close_code_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> pings_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// ---------------------------------------------------------------------------------
// HTTP

enum class Routed { handler, websocket, fixed };

// The kind says which of the other fields counts; the default is a ready-made answer.
struct RouteDecision {
  Routed kind = Routed::fixed;
  Handler handler;
  std::shared_ptr<const WsHandler> ws;
  Response fixed;
};

RouteDecision decide(const ServerState& s, Request& r, bool upgrade) {
  RouteDecision d;
  // The handler and its parameters are copied into the decision under this lock, so a route
  // replaced later does not disturb a request already decided.
  std::shared_lock lock(s.routes_mutex);
  if (upgrade) {
    // An upgrade request without a matching WebSocket route falls through to the HTTP routes.
    auto [ws, miss] = s.ws_routes.find("GET", r.path);
    if (ws && r.method == "GET") {
      r.params = std::move(ws->params);
      d.kind = Routed::websocket;
      d.ws = *ws->payload;
      return d;
    }
  }
  auto [found, miss] = s.http_routes.find(r.method, r.path);
  if (found) {
    r.params = std::move(found->params);
    d.kind = Routed::handler;
    d.handler = *found->payload;
    return d;
  }
  // Looked at before the 405 case, so a plain request to a WebSocket path hears that it must
  // upgrade, even if another method is routed there over HTTP.
  if (auto [ws, ws_miss] = s.ws_routes.find("GET", r.path); ws || ws_miss.path_known) {
    d.fixed = error_response(426, error_text(426));
    d.fixed.headers.emplace_back("Upgrade", "websocket");
  } else if (miss.path_known) {
    d.fixed = error_response(405, error_text(405));
    std::string allow;
    // Joins the sorted methods, for example "GET, POST".
    for (const auto& m : miss.allowed) allow += (allow.empty() ? "" : ", ") + m;
    d.fixed.headers.emplace_back("Allow", allow);
  } else {
    d.fixed = error_response(404, error_text(404));
  }
  return d;
}

// A reply broken off mid-body: the head and the first bytes of the body go out,
// the rest never comes; after the hang (if any) the connection is cut.
template <class Stream>
awaitable<void> send_cut_reply(ServerState& s, Stream& stream, const Request& r, Response resp, unsigned version) {
  // Read before the response is moved away. The caller makes sure that the cut is set.
  const std::size_t cut = *resp.cut_body_after;
  const auto hang = resp.hang_before_cut;
  bool keep_alive = false;
  auto res = to_wire(s, std::move(resp), version, keep_alive);
  std::ostringstream head;
  // For a reply that is not chunked, the head still declares the full length. With a body of 1000
  // bytes cut after 100, the client reads Content-Length 1000 and then sees the connection end 900
  // bytes short.
  head << res.base();
  std::string wire = head.str();
  wire.append(res.body(), 0, std::min(cut, res.body().size()));
  error_code ec;
  beast::get_lowest_layer(stream).expires_after(s.opts.write_timeout);
  co_await asio::async_write(stream, asio::buffer(wire), asio::redirect_error(use_awaitable, ec));
  if (!ec && hang > std::chrono::milliseconds::zero()) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, hang);
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  s.log(printable(r.method) + " " + printable(r.path) + " cut after " + std::to_string(cut) + " body bytes");
  // Closed outright, without a TLS close_notify or a drain, so that the client sees a broken
  // connection and not an orderly end.
  beast::get_lowest_layer(stream).socket().close(ec);
}

// A reply whose body comes from shared bytes or an open file, read and written
// piece by piece so that a stall or a cut can strike anywhere in it and only one
// piece is held at a time. Answers whether the connection may carry another request.
template <class Stream>
awaitable<bool> send_streamed_reply(ServerState& s, Stream& stream, const Request& r, Response resp,
                                    unsigned version, bool keep_alive) {
  const ByteSource& source = *resp.stream_source;
  // Offset and length are clamped to the source: with 1000 bytes, an offset of 900 and a length of
  // 500, the reply carries 100 bytes. An offset past the end gives an empty body.
  const std::uint64_t offset = std::min<std::uint64_t>(resp.stream_offset, source.size());
  const std::uint64_t length = std::min<std::uint64_t>(resp.stream_length, source.size() - offset);
  const bool chunked = resp.chunked && version >= 11;
  const auto cut = resp.cut_body_after;
  http::response<http::empty_body> head;
  head.version(version);
  // A status outside 200 to 999 goes out as 500, with the body unchanged.
  head.result(static_cast<unsigned>(resp.status >= 200 && resp.status <= 999 ? resp.status : 500));
  head.set(http::field::server, kServerName);
  for (auto& [name, value] : resp.headers) {
    if (name.empty() || !valid_header_text(name) || !valid_header_text(value)) continue;
    head.insert(name, value);
  }
  // A reply with a cut set does not keep the connection, even when the cut lies past the end of
  // the body.
  keep_alive = keep_alive && head.keep_alive() && !cut;
  if (chunked) {
    head.chunked(true);
  } else {
    // Declares the whole length even if a cut follows, so that the client can tell the body is
    // incomplete.
    head.content_length(length);
  }
  head.keep_alive(keep_alive);
  std::ostringstream text;
  text << head.base();
  std::string wire = text.str();

  auto& lowest = beast::get_lowest_layer(stream);
  const auto executor = co_await asio::this_coro::executor;
  error_code ec;
  std::uint64_t sent = 0;
  // Called on each of the three ways out with the number of body bytes written, without the head
  // and the chunk framing. An exception from the callback is swallowed so that the connection can
  // still be wound up.
  auto report = [&] {
    if (resp.on_body_sent) {
      try {
        resp.on_body_sent(sent);
      } catch (...) {
      }
    }
  };
  const std::uint64_t end = cut ? std::min<std::uint64_t>(*cut, length) : length;
  constexpr std::uint64_t kPiece = 256 * 1024;
  bool stalled = false;
  bool short_read = false;
  std::string scratch;
  // The head waits in wire and goes out with the first piece. The second condition sends it for an
  // empty body or a cut at 0, where there is no piece.
  while (sent < end || !wire.empty()) {
    std::uint64_t piece = std::min(kPiece, end - sent);
    // Shortens a piece so that it ends at the stall point. With a stall after 300000, the pieces
    // are 262144 and 37856 bytes, then comes the pause. A stall at 0 sends the head alone first.
    if (resp.stall_after && !stalled && *resp.stall_after >= sent) piece = std::min(piece, *resp.stall_after - sent);
    std::string framed;
    // Head, chunk size, bytes and chunk end are gathered into one write, which avoids copying the
    // piece.
    std::vector<asio::const_buffer> out;
    if (!wire.empty()) out.emplace_back(asio::buffer(wire));
    if (piece > 0) {
      const std::string_view bytes = source.read(offset + sent, static_cast<std::size_t>(piece), scratch);
      if (bytes.size() < piece) {
        // The file ended or failed under the reply: what was declared cannot follow.
        short_read = true;
        // With nothing read and no head waiting there is nothing to write. Otherwise the head or
        // the partial piece still goes out before the reply ends.
        if (bytes.empty() && wire.empty()) break;
        piece = bytes.size();
      }
      if (piece > 0) {
        if (chunked) {
          framed = fmt_hex(piece) + "\r\n";
          out.emplace_back(asio::buffer(framed));
        }
        out.emplace_back(asio::buffer(bytes.data(), piece));
        if (chunked) out.emplace_back(asio::buffer("\r\n", 2));
      }
    }
    // Set anew for each piece, so a long body is not limited as a whole, but a client that stops
    // reading is noticed.
    lowest.expires_after(s.opts.write_timeout);
    co_await asio::async_write(stream, out, asio::redirect_error(use_awaitable, ec));
    wire.clear();
    if (ec) break;
    // Counted after the error check, so a piece whose write failed is not reported as sent.
    sent += piece;
    if (short_read) break;
    // A stall point at or past the end causes no pause. The flag keeps the pause to one per reply.
    if (resp.stall_after && !stalled && sent >= *resp.stall_after && sent < end) {
      stalled = true;
      s.log(printable(r.method) + " " + printable(r.path) + " stalls after " + std::to_string(sent) + " body bytes");
      asio::steady_timer timer(executor, resp.stall_for);
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      // The timer's result says nothing about the connection and must not pass for a write error
      // below.
      ec = {};
    }
  }
  if (!ec && short_read) {
    s.log(printable(r.method) + " " + printable(r.path) + " cut after " + std::to_string(sent) +
          " body bytes: its source could not be read further");
    report();
    lowest.socket().close(ec);
    co_return false;
  }
  // A cut at or past the length leaves the body complete, so the reply then ends in the ordinary
  // way.
  if (!ec && cut && end < length) {
    if (resp.hang_before_cut > std::chrono::milliseconds::zero()) {
      asio::steady_timer timer(executor, resp.hang_before_cut);
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    s.log(printable(r.method) + " " + printable(r.path) + " cut after " + std::to_string(sent) + " body bytes");
    report();
    lowest.socket().close(ec);
    co_return false;
  }
  // The empty chunk tells the client that the body is complete, which is why the two cut endings
  // above return before it.
  if (!ec && chunked) {
    lowest.expires_after(s.opts.write_timeout);
    co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(use_awaitable, ec));
  }
  report();
  s.log(printable(r.method) + " " + printable(r.path) + " " + std::to_string(resp.status) + " streamed " +
        std::to_string(sent) + " body bytes");
  co_return !ec && keep_alive;
}

template <class Stream>
awaitable<void> serve_http(ServerState& s, Stream& stream, beast::flat_buffer& buffer) {
  auto& lowest = beast::get_lowest_layer(stream);
  for (;;) {
    // A parser serves a single message, so each turn of the loop makes a new one. The buffer
    // belongs to the caller and is kept, because it may already hold the start of the next
    // request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(s.opts.header_limit));
    parser.body_limit(s.opts.body_limit);
    error_code ec;
    lowest.expires_after(s.opts.read_timeout);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    // A request without a body is complete after its header, and no second read is made.
    if (!ec && !parser.is_done()) {
      // Such a client waits for permission before it sends the body, so without the interim answer
      // both sides would wait until the timeout.
      if (expects_continue(parser)) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        lowest.expires_after(s.opts.write_timeout);
        co_await http::async_write(stream, go_on, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
      }
      lowest.expires_after(s.opts.read_timeout);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    }
    if (ec) {
      if (const auto status = status_for_read_error(ec, parser)) {
        s.log("refused a request (" + std::to_string(*status) + "): " + ec.message());
        bool keep_alive = false;
        // The request may not have been parsed far enough to know its version, so the answer uses
        // 1.1 and closes the connection.
        auto res = to_wire(s, error_response(*status, error_text(*status)), 11, keep_alive);
        const bool written = co_await write_response(s, stream, res);
        if (written) co_await close_gracefully(s, stream);
      }
      co_return;
    }

    auto req = parser.release();
    Request r = to_request(req);
    // Fills in the path parameters, so it comes before the request is recorded. Recording precedes
    // the handler, so a client that has its answer can count on finding the request in the log.
    auto decision = decide(s, r, websocket::is_upgrade(req));
    s.record(r);

    if (decision.kind == Routed::websocket && decision.ws->admit) {
      // Plain statements around co_await, as below.
      auto refused = std::make_shared<bool>(false);
      // The check runs on the pool like a handler, but a Response alone cannot say "admitted". The
      // shared flag carries that, and it stays reachable through copies of the function object.
      Handler admit = [refused, admit = decision.ws->admit](const Request& request) {
        *refused = true;  // a throwing check refuses with the 500 answer
        std::optional<Response> answer = admit(request);
        if (!answer) {
          *refused = false;
          return Response{};
        }
        return std::move(*answer);
      };
      Response refusal = co_await run_on_pool(s, std::move(admit), r);
      // A refusal takes the ordinary HTTP path from here, so a delay or a drop in it works as for
      // other answers.
      if (*refused) {
        decision.kind = Routed::fixed;
        decision.fixed = std::move(refusal);
      }
    }
    if (decision.kind == Routed::websocket) {
      // The stream moves into the session, so this function must not touch it again and returns
      // once the session ends.
      auto session = std::make_shared<WsSession<Stream>>(s, std::move(stream), std::move(decision.ws));
      co_await session->run(std::move(req), std::move(r));
      co_return;
    }

    // Plain statements around co_await: g++ 12 mishandles it inside ?: expressions.
    Response resp;
    if (decision.kind == Routed::handler) {
      resp = co_await run_on_pool(s, std::move(decision.handler), r);
    } else {
      resp = std::move(decision.fixed);
    }
    // Waited out before the drop is looked at, so a drop can come late too.
    if (resp.delay > std::chrono::milliseconds::zero()) {
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, resp.delay);
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (resp.drop) {
      s.log(printable(r.method) + " " + printable(r.path) + " dropped without an answer");
      beast::get_lowest_layer(stream).socket().close(ec);
      co_return;
    }
    // Checked before the cut, because a streamed reply carries out its own cut.
    if (resp.stream_source) {
      const bool again = co_await send_streamed_reply(s, stream, r, std::move(resp), req.version(), req.keep_alive());
      if (!again) {
        // A cut reply has closed its socket already; one that simply does not keep the connection
        // still needs the orderly close.
        if (beast::get_lowest_layer(stream).socket().is_open()) co_await close_gracefully(s, stream);
        co_return;
      }
      continue;
    }
    if (resp.cut_body_after) {
      co_await send_cut_reply(s, stream, r, std::move(resp), req.version());
      co_return;
    }
    bool keep_alive = req.keep_alive();
    const int status = resp.status;
    // May turn keep_alive off, for instance when the handler sent "Connection: close", so the
    // variable is tested after this call.
    auto res = to_wire(s, std::move(resp), req.version(), keep_alive);
    s.log(printable(r.method) + " " + printable(r.path) + " " + std::to_string(status));
    const bool written = co_await write_response(s, stream, res);
    if (!written) co_return;
    if (!keep_alive) {
      co_await close_gracefully(s, stream);
      co_return;
    }
  }
}

awaitable<void> run_connection(ServerState& s, tcp::socket socket) {
  // Declared first and so released last, after the stream and its socket are gone.
  ConnectionSlot slot(s.active_connections);
  try {
    PlainStream stream(std::move(socket));
    beast::flat_buffer buffer;
    if (s.ssl_ctx) {
      TlsStream tls(std::move(stream), *s.ssl_ctx);
      // Limits the handshake, so a client that connects and stays silent does not hold its slot.
      tls.next_layer().expires_after(s.opts.read_timeout);
      error_code ec;
      co_await tls.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        s.log("TLS handshake failed: " + ec.message());
        co_return;
      }
      co_await serve_http(s, tls, buffer);
    } else {
      co_await serve_http(s, stream, buffer);
    }
  } catch (const std::exception& e) {
    s.log(std::string("connection failed: ") + e.what());
  }
}

awaitable<void> accept_loop(ServerState& s) {
  for (;;) {
    // Each connection gets its own strand, so its coroutine and its WebSocket writes do not run at
    // the same time even with several I/O threads.
    tcp::socket socket(asio::make_strand(*s.ioc));
    // Closed in programs this process starts (its host may start a game or an application):
    // one that held the connection would keep it open after the server closed it.
    error_code ec = co_await runtime::accept_connection(*s.acceptor, socket);
    if (ec == asio::error::operation_aborted || !s.acceptor->is_open()) co_return;
    if (ec) {
      // Typically out of file descriptors: back off briefly instead of spinning.
      s.log("accept failed: " + ec.message());
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer pause(executor, 50ms);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // fetch_add returns the count before the addition: with a limit of 2, the third connection
    // sees 2, takes its addition back and is closed without an answer.
    if (s.active_connections.fetch_add(1) >= s.opts.max_connections) {
      s.active_connections.fetch_sub(1);
      s.log("connection limit reached; closing a new connection");
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);  // a reply of many small writes is not held for ACKs
    // Fetched before the socket is moved into the coroutine.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_connection(s, std::move(socket)), asio::detached);
  }
}

void echo_message(const std::shared_ptr<WsConnection>& conn, WsMessage message) { conn->send(std::move(message)); }

std::expected<void, ServerError> check_options(const ServerOptions& o) {
  auto bad = [](std::string what) { return std::unexpected(ServerError{ServerErrc::invalid_option, std::move(what)}); };
  // The upper bound exists because the parser takes this limit as a 32-bit number.
  if (o.header_limit < 256 || o.header_limit > 0xffffffffu) return bad("header_limit must be 256 bytes or more");
  if (o.body_limit == 0) return bad("body_limit must be positive");
  if (o.read_timeout <= std::chrono::milliseconds::zero()) return bad("read_timeout must be positive");
  if (o.write_timeout <= std::chrono::milliseconds::zero()) return bad("write_timeout must be positive");
  if (o.max_connections == 0) return bad("max_connections must be positive");
  if (o.io_threads == 0 || o.io_threads > 64) return bad("io_threads must be 1 to 64");
  if (o.handler_threads == 0 || o.handler_threads > 64) return bad("handler_threads must be 1 to 64");
  if (o.voice_ms_per_point == 0 || o.voice_ms_per_point > voice_gateway::kMaxMsPerPoint)
    return bad("voice_ms_per_point must be 1 to " + std::to_string(voice_gateway::kMaxMsPerPoint));
  return {};
}

}  // namespace

struct Server::Impl {
  ServerState state;
  // Covers a start that fails halfway, where no Server exists yet to call stop(). After an
  // ordinary stop the second call returns at once.
  ~Impl() { state.stop(); }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { stop(); }

void Server::stop() { impl_->state.stop(); }

std::uint16_t Server::port() const { return impl_->state.port; }
bool Server::tls() const { return impl_->state.opts.tls.has_value(); }

// Set during start and not changed afterwards, so it is read without a lock.
std::optional<std::vector<std::pair<std::string, std::string>>> Server::translation_pairs() const {
  return impl_->state.translation_pairs;
}

std::string Server::base_url() const {
  return std::string(tls() ? "https://" : "http://") + impl_->state.url_host + ":" + std::to_string(port());
}

std::string Server::ws_base_url() const {
  return std::string(tls() ? "wss://" : "ws://") + impl_->state.url_host + ":" + std::to_string(port());
}

void Server::route(std::string method, std::string path_pattern, Handler handler) {
  // Waits for lookups in progress, not for running handlers, so a handler may itself add or
  // replace routes. Requests already decided finish with the old one.
  std::unique_lock lock(impl_->state.routes_mutex);
  impl_->state.http_routes.add(std::move(method), path_pattern, std::move(handler));
}

void Server::websocket(std::string path_pattern, WsHandler handler) {
  std::unique_lock lock(impl_->state.routes_mutex);
  impl_->state.ws_routes.add("GET", path_pattern, std::make_shared<const WsHandler>(std::move(handler)));
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(impl_->state.log_mutex);
  return {impl_->state.request_log.begin(), impl_->state.request_log.end()};
}

void Server::clear_requests() {
  std::lock_guard lock(impl_->state.log_mutex);
  impl_->state.request_log.clear();
}

// Works in the order options, address, models, TLS, routes, socket, threads. A failure on the way
// returns an error, and the destructor of Impl takes down what was already set up.
std::expected<std::unique_ptr<Server>, ServerError> Server::start(ServerOptions options) {
  try {
    if (auto ok = check_options(options); !ok) return std::unexpected(ok.error());

    error_code ec;
    // The text is parsed, not looked up, so a host name other than "localhost" is an error.
    const auto address = asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host, ec);
    if (ec) return std::unexpected(ServerError{ServerErrc::invalid_option, "host \"" + options.host + "\" is not an IP address"});
    if (!address.is_loopback()) return std::unexpected(ServerError{ServerErrc::not_loopback, options.host});

    auto impl = std::make_unique<Impl>();
    // Impl lives on the heap, so this reference and those given to the threads stay valid when its
    // pointer moves into the Server.
    ServerState& s = impl->state;
    s.opts = std::move(options);
    // The voice model loads before anything listens: a folder that cannot load stops the start.
    voice_gateway::Speaker voice_speaker = voice_gateway::tone_speaker(s.opts.voice_ms_per_point);
    if (s.opts.voice_model) {
      const auto began = std::chrono::steady_clock::now();
      auto voice = sherpa_voice::Voice::load(*s.opts.voice_model);
      if (!voice) return std::unexpected(ServerError{ServerErrc::voice_model_invalid, voice.error()});
      s.log("voice model " + (*voice)->description() + " loaded in " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()) +
            " ms");
      // The model's first sentence pays for its first run (the runtime's buffers, the phonemizer):
      // one sentence spoken now, so that no client's first sentence waits for it.
      const auto warming = std::chrono::steady_clock::now();
      // A failed warm-up is logged and does not stop the start.
      if (auto warmed = (*voice)->speak(kVoiceWarmUp, voice_gateway::kRate); warmed) {
        s.log("voice model warmed up in " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - warming).count()) +
              " ms");
      } else {
        s.log("voice model warm-up failed: " + warmed.error());
      }
      // Takes the place of the tone speaker chosen above, which remains when no model is
      // configured.
      voice_speaker = voice_gateway::model_speaker(std::move(*voice), s.opts.log);
    }
    // An IPv6 address needs brackets in a URL to set its colons apart from the port's.
    s.url_host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();

    if (s.opts.tls) {
      auto& ctx = s.ssl_ctx.emplace(ssl::context::tls_server);
      // Leaves TLS 1.2 and later.
      ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      const auto& files = *s.opts.tls;
      ctx.use_certificate_chain_file(files.certificate_chain.string(), ec);
      if (ec) {
        return std::unexpected(ServerError{ServerErrc::tls_setup_failed,
                                           "certificate chain " + files.certificate_chain.string() + ": " + ec.message()});
      }
      ctx.use_private_key_file(files.private_key.string(), ssl::context::pem, ec);
      if (ec) {
        return std::unexpected(
            ServerError{ServerErrc::tls_setup_failed, "private key " + files.private_key.string() + ": " + ec.message()});
      }
      // Checked here so that a mismatched pair fails the start and not the handshakes of later
      // clients.
      if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
        return std::unexpected(ServerError{ServerErrc::tls_setup_failed, "the private key does not match the certificate"});
      }
    }

    // Routes are added to the tables without the lock up to the end of start, since no I/O thread
    // is running yet.
    s.http_routes.add("GET", health::kPath, [](const Request&) { return health::answer(200); });
    // The engine's sign-in exchange.
    s.http_routes.add("POST", sdk_session::kPath, sdk_session::default_handler());
    // The translation model loads before anything listens: a folder that cannot load stops the start.
    std::shared_ptr<const t5::Translator> translator;
    if (!s.opts.translator_dirs.empty()) {
      const auto began = std::chrono::steady_clock::now();
      auto loaded = t5::Translator::load(s.opts.translator_dirs, s.opts.log);
      if (!loaded) return std::unexpected(ServerError{ServerErrc::translator_invalid, loaded.error()});
      translator = std::move(*loaded);
      // With echoing on, the pairs stay unset, which means that no pair is refused.
      if (!s.opts.echo_untranslated) s.translation_pairs = translator->offered_pairs();
      s.log("translation models (" + translator->pairs() + ") loaded in " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()) +
            " ms");
    }
    // So does the upgrader's model.
    std::shared_ptr<const upgrader::Upgrader> better;
    if (s.opts.upgrader_dir) {
      const auto began = std::chrono::steady_clock::now();
      auto loaded = upgrader::Upgrader::load(*s.opts.upgrader_dir, {}, s.opts.log);
      if (!loaded) return std::unexpected(ServerError{ServerErrc::upgrader_invalid, loaded.error()});
      better = std::move(*loaded);
      if (!s.opts.echo_untranslated) {
        // Joins the upgrader's pairs to the translator's, or starts an empty list without a
        // translator. A pair that both offer is listed once.
        auto pairs = s.translation_pairs.value_or(std::vector<std::pair<std::string, std::string>>{});
        for (auto& pair : upgrader::Upgrader::offered_pairs())
          if (std::ranges::find(pairs, pair) == pairs.end()) pairs.push_back(std::move(pair));
        s.translation_pairs = std::move(pairs);
      }
      s.log("upgrader model " + (*s.opts.upgrader_dir / upgrader::kModelFile).string() + " loaded in " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()) +
            " ms");
    }
    translate_routes::add_routes([&](std::string m, std::string p, Handler h) { s.http_routes.add(std::move(m), p, std::move(h)); },
                                 translator, s.opts.echo_untranslated, better);
    account_routes::add_routes([&](std::string m, std::string p, Handler h) { s.http_routes.add(std::move(m), p, std::move(h)); });
    upload_routes::add_routes([&](std::string m, std::string p, Handler h) { s.http_routes.add(std::move(m), p, std::move(h)); },
                              s.ssl_ctx.has_value());
    training_routes::add_routes([&](std::string m, std::string p, Handler h) { s.http_routes.add(std::move(m), p, std::move(h)); });
    ocr_sample_routes::add_routes([&](std::string m, std::string p, Handler h) { s.http_routes.add(std::move(m), p, std::move(h)); });
    s.ws_routes.add("GET", translation_ws::kPath, std::make_shared<const WsHandler>(translation_ws::default_handler(translator, s.opts.echo_untranslated)));
    // The cloud synthesis gateway.
    s.ws_routes.add("GET", tts_gateway::kPath, std::make_shared<const WsHandler>(tts_gateway::default_handler()));
    // The cloud voice.
    s.ws_routes.add("GET", voice_gateway::kPath, std::make_shared<const WsHandler>(voice_gateway::default_handler(std::move(voice_speaker))));
    // The speech gateway's recognition and audio streams.
    for (const char* path : {asr_gateway::kStreamPath, asr_gateway::kStreamLargePath, asr_gateway::kAudioPath,
                             asr_gateway::kAudioLargePath})
      s.ws_routes.add("GET", path, std::make_shared<const WsHandler>(asr_gateway::default_handler(path)));
    // Quality feedback: a signed report gets the next feedback id.
    s.http_routes.add("POST", "/api/v1/feedback/quality-feedback", [next = std::make_shared<std::atomic<std::int64_t>>(0)](
                                                                        const Request& r) {
      const auto auth = r.header("authorization");
      if (!auth || !auth->starts_with("Bearer ") || auth->size() <= 7)
        return Response{401, {{"Content-Type", "application/json"}}, R"({"detail":"not authenticated"})"};
      // The first id is 1. The counter sits behind a shared pointer because the handler is copied
      // for each request, and the copies have to count together.
      return Response{201, {{"Content-Type", "application/json"}}, "{\"id\":" + std::to_string(++*next) + "}"};
    });
    // A game's content packs: a signed-in request gets the game's pack list, empty by default
    // (tests route the path to list packs of their own).
    s.http_routes.add("GET", "/api/v1/packs/{game}", [](const Request& r) {
      const auto auth = r.header("authorization");
      if (!auth || !auth->starts_with("Bearer ") || auth->size() <= 7)
        return Response{401, {{"Content-Type", "application/json"}}, R"({"detail":"not authenticated"})"};
      const auto game = r.params.at("game");
      // Letters, digits and '_' need no escaping, so the name can go into the JSON below as it is.
      const bool plain = std::ranges::all_of(game, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
      if (game.empty() || !plain) return Response{404, {{"Content-Type", "application/json"}}, R"({"detail":"no such game"})"};
      return Response{200, {{"Content-Type", "application/json"}}, "{\"game_id\":\"" + game + "\",\"packs\":[]}"};
    });
    // The crash telemetry endpoint (tests that read what arrived install a CrashIntake).
    s.http_routes.add("POST", crash_intake::kPath, crash_intake::default_handler());
    s.http_routes.add("POST", update_event_intake::kPath, update_event_intake::default_handler());
    s.http_routes.add("POST", acquisition_intake::kPath, update_event_intake::default_handler());
    s.http_routes.add("POST", session_intake::kPath, session_intake::default_handler());
    s.http_routes.add("POST", ocr_session_intake::kPath, ocr_session_intake::default_handler());
    // The service's answer to a client below the minimum version.
    s.http_routes.add("GET", "/api/upgrade-required",
                      respond(426, {{"Content-Type", "application/json"}}, R"({"error":"upgrade required"})"));
    // The DNS-over-HTTPS providers of the fallback resolver.
    for (const char* path : {"/dns-query", "/resolve"})
      s.http_routes.add("GET", path, [](const Request& r) { return answer_dns_query(r, default_dns_records()); });
    auto echo = std::make_shared<WsHandler>();
    echo->on_message = echo_message;
    s.ws_routes.add("GET", "/ws/echo", std::shared_ptr<const WsHandler>(std::move(echo)));
    if (s.opts.data_dir) {
      auto answers = load_answer_table(*s.opts.data_dir);
      if (!answers) return std::unexpected(ServerError{ServerErrc::data_invalid, answers.error()});
      // Added last, so a canned answer replaces a built-in route with the same method and path.
      for (auto& a : *answers) {
        Response canned = std::move(a.response);
        s.http_routes.add(std::move(a.method), a.path, [canned](const Request&) { return canned; });
      }
    }

    s.ioc.emplace(static_cast<int>(s.opts.io_threads));
    // Port 0 leaves the choice to the system; the number chosen is read back after listening.
    const tcp::endpoint endpoint(address, s.opts.port);
    auto& acceptor = s.acceptor.emplace(*s.ioc);
    const auto where = s.url_host + ":" + std::to_string(s.opts.port);
    auto listen_error = [&](const error_code& e) {
      return std::unexpected(ServerError{ServerErrc::listen_failed, where + ": " + e.message()});
    };
    if (ec = runtime::open_listener(acceptor, endpoint); ec) return listen_error(ec);
    // Has to be set before bind. It lets a restarted server take its port again while old
    // connections are still timing out.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return listen_error(ec);
    if (acceptor.bind(endpoint, ec); ec) return listen_error(ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return listen_error(ec);
    s.port = acceptor.local_endpoint(ec).port();
    if (ec) return listen_error(ec);

    s.pool.emplace(s.opts.handler_threads);
    // Made before the threads start, so that run() has a reason to stay.
    s.work.emplace(s.ioc->get_executor());
    // The coroutine is queued here and begins when the first I/O thread enters run().
    asio::co_spawn(*s.ioc, accept_loop(s), asio::detached);
    for (unsigned i = 0; i < s.opts.io_threads; ++i) {
      s.io_threads.emplace_back([&s] {
        pthread_setname_np(pthread_self(), "devcloud-io");
        // An exception that escapes a completion handler leaves run() but not the context, so the
        // thread goes back in. A normal return comes from stop().
        for (;;) {
          try {
            s.ioc->run();
            return;
          } catch (const std::exception& e) {
            s.log(std::string("I/O thread caught: ") + e.what());
          }
        }
      });
    }
    s.log("listening on " + std::string(s.opts.tls ? "https://" : "http://") + s.url_host + ":" + std::to_string(s.port));
    // The constructor is not open to make_unique, hence the plain new.
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  } catch (const std::exception& e) {
    return std::unexpected(ServerError{ServerErrc::internal, e.what()});
  }
}

}  // namespace kavrel::devcloud
