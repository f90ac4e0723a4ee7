// Networking of the OBS bridge. Every connection runs as one coroutine on its
// own strand; a WebSocket session reads and writes on that strand at the same
// time (Beast allows one read and one write in flight, and answers pings with
// pongs while reading).
#include "client/obs_bridge/server.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "client/context/asset_table.h"
#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/listener.h"
#include "core/runtime/runtime.h"

namespace kavrel::client::obs_bridge::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;

// The executor member comes before the acceptor because the acceptor is constructed from it.
// router turns the owning pointer into a shared one, so that the accept loop and the watcher's
// posted close can both hold the acceptor.
struct Listener::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(std::move(ex)), acceptor(executor) {}
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  // Stays 0 until bind has read the real port back from the system.
  std::uint16_t port = 0;
};

// The constructor, moves and destructor are defined here, after Impl, because unique_ptr needs the
// complete type to destroy it and the header only declares it.
Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;
// A listener that has been moved from holds no Impl and reports port 0.
std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }

std::expected<Listener, std::string> Listener::bind(runtime::Runtime& rt, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(rt.executor());
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  error_code ec;
  auto& acc = impl->acceptor;
  // Closed in programs the application starts (a browser opened for a link): one that held the
  // listener would keep the port bound, and the next start could not have it back.
  if (ec = runtime::open_listener(acc, endpoint); ec) return std::unexpected(ec.message());
  // Lets a restart bind the same port while connections of the last server linger.
  if (acc.set_option(tcp::acceptor::reuse_address(true), ec); ec) return std::unexpected(ec.message());
  if (acc.bind(endpoint, ec); ec) return std::unexpected(ec.message());
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(ec.message());
  // With a requested port of 0 the system picks one during bind, so the number is read back
  // instead of copied from the argument. The server's own origin and the address shown to the user
  // are built from it.
  const auto local = acc.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  impl->port = local.port();
  return Listener(std::move(impl));
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty tokens are equal. This returns before the comparison because an empty view may carry
  // a null data pointer.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Gives 0 to 15, or -1 for a character that is not a hex digit: 'b' and 'B' both give 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded (and "+" as a space in form data); nothing for a malformed escape.
std::optional<std::string> decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input. "%4" has size 2, so at i = 0 the test 2 >= 2
      // refuses it; "%41" has size 3, passes, and becomes 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = hex_digit(in[i + 1]);
      const int lo = hex_digit(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment then steps past the percent sign.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The query is split at "&" and "=" before anything is decoded, so an escaped "%26" or "%3D" stays
// part of its key or value. A key without "=" counts as present with an empty value.
std::expected<std::optional<std::string>, std::string> query_value(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Doubled, leading or trailing "&" leave empty pairs, which count for nothing.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto k = decode(pair.substr(0, eq), true);
    auto v = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    // A bad escape in a pair fails the whole query, even when that pair has nothing to do with the
    // key asked for.
    if (!k || !v) return std::unexpected(std::string("Failed to deserialize query string: invalid percent escape"));
    if (*k == key) found = std::move(*v);
  }
  return found;
}

bool token_in_query(std::string_view query, std::string_view token) {
  auto value = query_value(query, "token");
  // A malformed query, an absent token and an empty one all end here as false. A caller that has
  // to tell a malformed query apart calls query_value itself first.
  if (!value || !*value || (*value)->empty()) return false;
  return same_token(**value, token);
}

bool token_in_cookie(std::optional<std::string_view> header, std::string_view token) {
  if (!header) return false;
  // Read as unsigned, so that bytes from 0x80 up compare as large numbers and not as negative
  // ones. One bad byte refuses the whole header, even if it belongs to another cookie.
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  bool matched = false;
  std::string_view rest = *header;
  for (;;) {
    const auto semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    // The size test comes first so that the index below it is in range. The name has 16
    // characters, so "=" must be at index 16 and the value starts at 17; a longer name such as
    // "kavrel_obs_token2" fails at the "=".
    if (piece.size() > kTokenCookie.size() && piece.starts_with(kTokenCookie) && piece[kTokenCookie.size()] == '=') {
      // Every piece is examined, so the time taken does not tell where a match was.
      if (same_token(piece.substr(kTokenCookie.size() + 1), token)) matched = true;
    }
    // The last piece has no semicolon after it, so the loop may end only after that piece has been
    // examined.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return matched;
}

// Path=/ lets the cookie set by /obs go out with requests under /assets/, HttpOnly keeps it from
// page scripts, and SameSite=Strict keeps the browser from attaching it to requests that other
// sites start.
std::string cookie_text(std::string_view token) {
  std::string out(kTokenCookie);
  out += '=';
  out += token;
  out += "; Path=/; HttpOnly; SameSite=Strict";
  return out;
}

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHello = "{\"event\":\"obs-hello\",\"payload\":null}";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using WsStream = websocket::stream<beast::tcp_stream>;

// What the connections of one server share. They run on different strands, possibly at the same
// time: the token and the origin stay unchanged after construction, and the counter is atomic.
struct ServerState {
  ServerState(std::shared_ptr<const std::string> t, runtime::BroadcastSender<BrokerEvent> e, std::string origin)
      : token(std::move(t)), events(std::move(e)), own_origin(std::move(origin)) {}
  std::shared_ptr<const std::string> token;
  runtime::BroadcastSender<BrokerEvent> events;
  // Compared byte for byte with the Origin header, so a page loaded through another name for the
  // same machine does not match.
  std::string own_origin;  // "http://127.0.0.1:{port}"
  runtime::CancellationToken stopping;
  // Counts running serve_connection coroutines. serve waits for it to reach zero before it
  // returns; WebSocket sessions are not included.
  std::atomic<int> http_connections{0};
};

// Counts by lifetime, so the number drops again however the connection's coroutine ends, an
// exception included.
struct ConnectionCount {
  explicit ConnectionCount(ServerState& s) : s(s) { s.http_connections.fetch_add(1); }
  ~ConnectionCount() { s.http_connections.fetch_sub(1); }
  ServerState& s;
};

Response plain(http::status status, unsigned version, std::string body, std::string_view type = kPlainText) {
  Response res(status, version);
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

Response not_found(unsigned version) { return plain(http::status::not_found, version, ""); }

// Control characters are refused because a carriage return or line feed would end the header line
// early. Tab and bytes from 0x80 up pass.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view content_type_of(std::string_view path) {
  // Only the last path segment decides the type: in "assets/v1.2/app" the dot belongs to a folder,
  // "app" has none, and the answer is the generic binary type. The path must already use forward
  // slashes.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.find('.') == std::string_view::npos) return "application/octet-stream";
  const std::string_view type = context::mime_type_of(name);
  if (type.empty() || !valid_header_value(type)) return "application/octet-stream";
  return type;
}

}  // namespace

namespace embed {

// The front end as the application's windows get it, looked up by a relative
// path ("assets/app.js"); backslashes count as slashes.
std::optional<std::string> get(std::string_view relative) {
  // Asset keys start with a slash, so "assets/app.js" is looked up as "/assets/app.js".
  std::string key = "/";
  key += relative;
  for (char& c : key)
    if (c == '\\') c = '/';
  return context::embedded_assets().get(key);
}

}  // namespace embed

namespace {

Response serve_embedded(std::string_view path, unsigned version) {
  auto bytes = embed::get(path);
  if (!bytes) {
    return plain(http::status::not_found, version,
                 "Asset not bundled: " + std::string(path) +
                     ". Build the front end, then rebuild the application so that it embeds the files.");
  }
  // embed::get converts backslashes in its own copy only, so the path is converted again here for
  // the type lookup.
  std::string normalized(path);
  for (char& c : normalized)
    if (c == '\\') c = '/';
  return plain(http::status::ok, version, std::move(*bytes), content_type_of(normalized));
}

Response serve_index(const ServerState& s, std::string_view query, unsigned version) {
  if (!token_in_query(query, *s.token)) return not_found(version);
  Response res = serve_embedded("index.html", version);
  // The cookie goes out only with a page that was found; a 404 for a missing bundle carries none.
  if (res.result() == http::status::ok) {
    const std::string cookie = cookie_text(*s.token);
    if (valid_header_value(cookie)) res.set(http::field::set_cookie, cookie);
  }
  return res;
}

// The view points into the request, so it may be used only while the request lives unchanged. Of
// repeated headers the first one counts.
std::optional<std::string_view> first_header(const Request& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// ---- WebSocket session ----

awaitable<bool> send_text(WsStream& ws, std::string text) {
  error_code ec;
  // The text is a by-value parameter and so lives in this coroutine's frame until the write is
  // done; the buffer only refers to it.
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// Reads client frames until the connection ends; Beast answers pings while it reads.
awaitable<void> read_until_end(std::shared_ptr<WsStream> ws, runtime::CancellationToken session) {
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    // async_read appends to the buffer, so without this it would grow with each message received.
    buffer.consume(buffer.size());  // data frames of the client are ignored
  }
  // Wakes ws_session, which may be waiting for an event. Without it a closed browser source would
  // go unnoticed until the next event failed to send.
  session.cancel();
}

awaitable<void> ws_session(std::shared_ptr<WsStream> ws, runtime::BroadcastReceiver<BrokerEvent> events,
                           runtime::CancellationToken session) {
  // The connection's own strand. The reader, the writer and the posted close all run on it, so
  // they overlap in time but never touch the stream from two threads at once.
  const auto strand = co_await asio::this_coro::executor;
  // The server's stop (or the reader's end) closes the socket, which ends a write in flight.
  auto closer = session.on_cancel([ws, strand] {
    // The cancellation may come from another thread, so the close is posted instead of done in
    // place. The captured pointer keeps the stream alive until the post has run.
    asio::post(strand, [ws] {


      error_code ignored;
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*ws).socket().close(ignored);
    });
  });
  asio::co_spawn(strand, read_until_end(ws, session), asio::detached);

  // The greeting goes first, then the remembered states, then live events. The flag carries the
  // first failed write past all remaining steps to the close at the end.
  bool ok = co_await send_text(*ws, std::string(kHello));
  if (ok) {
    if (auto overlay = broker::snapshot(events::kOverlayConfigChanged)) {
      KLOG_INFO("[OBS-BRIDGE] WS hello: replaying cached overlay-config-changed");
      ok = co_await send_text(*ws, wire_text(events::kOverlayConfigChanged, *overlay));
    } else {
      KLOG_WARN(
          "[OBS-BRIDGE] WS hello: no cached overlay-config-changed yet — OBS will use bundle defaults until the "
          "user touches a setting");
    }
  }
  if (ok) {
    if (auto state = broker::snapshot(events::kSessionStateChanged)) {
      KLOG_INFO("[OBS-BRIDGE] WS hello: replaying cached session-state-changed");
      ok = co_await send_text(*ws, wire_text(events::kSessionStateChanged, *state));
    }
  }
  if (ok) {
    if (auto language = broker::snapshot(events::kUiLanguageResolved))
      ok = co_await send_text(*ws, wire_text(events::kUiLanguageResolved, *language));
  }
  while (ok && !session.is_cancelled()) {
    // Waits for the next event or for the session's cancellation, whichever comes first.
    auto next = co_await events.recv(session);
    if (!next) {
      // This source fell behind and lost events. The session goes on with the ones that follow
      // instead of disconnecting.
      if (next.error().kind == runtime::BroadcastRecvErrorKind::Lagged) continue;
      break;  // stopped, the client went away, or the channel closed
    }
    std::string text = wire_text(next->event, next->payload);
    if (next->event == events::kOverlayConfigChanged) KLOG_DEBUG("[OBS-BRIDGE] WS -> client: {} bytes", text.size());
    ok = co_await send_text(*ws, std::move(text));
  }
  // Also reached when a write failed while the reader was still waiting, so the session is marked
  // as ended here as well.
  session.cancel();
  // The stop may have woken this frame before the callback above ran, and the
  // callback leaves with the frame: close here as well.
  closer = {};
  error_code ignored;
  beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  // Closing makes a read still in flight fail, which ends read_until_end and releases its hold on
  // the stream. The socket may be closed already, hence the ignored errors.
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

// ---- HTTP ----

struct Routed {
  std::optional<Response> response;  // none: the connection became a WebSocket
};

// Checks and answers the upgrade; on success the stream has moved into a session.
awaitable<Routed> ws_upgrade(std::shared_ptr<ServerState> s, beast::tcp_stream& stream, Request& req,
                             std::string_view query) {
  const unsigned v = req.version();
  // All refusals come before the stream is moved. The caller can therefore send them as ordinary
  // responses and keep the connection for another request.
  if (!websocket::is_upgrade(req))
    co_return Routed{plain(http::status::bad_request, v, "Connection header did not include 'upgrade'")};
  auto version = first_header(req, http::field::sec_websocket_version);
  if (!version || *version != "13") {
    Response res = plain(http::status::upgrade_required, v, "WebSocket version 13 required");
    res.set(http::field::sec_websocket_version, "13");
    co_return Routed{std::move(res)};
  }
  auto key = first_header(req, http::field::sec_websocket_key);
  if (!key || key->empty()) co_return Routed{plain(http::status::bad_request, v, "Sec-WebSocket-Key header missing")};
  // Parsed here only to answer a malformed query with 400; token_in_query would report it as a
  // plain mismatch, which gets 401.
  auto decoded = query_value(query, "token");
  if (!decoded) co_return Routed{plain(http::status::bad_request, v, decoded.error())};
  if (!token_in_query(query, *s->token)) co_return Routed{plain(http::status::unauthorized, v, "invalid token")};
  // A page of another site must not read the event stream through the user's browser.
  if (auto origin = first_header(req, http::field::origin); origin && *origin != s->own_origin)
    co_return Routed{plain(http::status::forbidden, v, "origin not allowed")};

  // Subscribed before ws_session reads the snapshots, so an event sent during the handshake waits
  // in the channel. The other order would leave a gap in which an event reaches neither; this one
  // can at worst repeat a state.
  auto subscription = s->events.subscribe();
  // From here on the caller's stream is moved from, so both remaining exits return no response,
  // even when the handshake fails.
  auto ws = std::make_shared<WsStream>(std::move(stream));
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // A client message above 64 KiB fails the read, and that ends the session.
  ws->read_message_max(64 * 1024);
  ws->text(true);
  ws->auto_fragment(false);  // one message, one frame
  error_code ec;
  // The HTTP parser has already consumed the upgrade request from the socket, so the handshake is
  // given the parsed request instead of reading one.
  co_await ws->async_accept(req, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Routed{};  // the client went away; the subscription goes with this frame
  error_code ignored;
  // Sends small event frames at once instead of holding them back to be merged.
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ignored);
  const auto strand = co_await asio::this_coro::executor;
  // The session runs on as its own coroutine while serve_connection returns and its count drops.
  // The child token lets it end alone, or together with the server.
  asio::co_spawn(strand, ws_session(ws, std::move(subscription), s->stopping.child()), asio::detached);
  co_return Routed{};
}

awaitable<void> serve_connection(std::shared_ptr<ServerState> s, tcp::socket socket) {
  // Declared before the other locals and so destroyed after them: the count falls only once the
  // stream is gone.
  ConnectionCount count(*s);
  beast::tcp_stream stream(std::move(socket));
  // Outlives the loop's rounds because a read may also pick up the start of the next request.
  beast::flat_buffer buffer;
  const auto strand = co_await asio::this_coro::executor;
  // A plain bool is enough, since it is read and written only on this strand.
  bool idle = true;
  // The stop closes a connection that waits for its next request; one that is
  // answering closes after the answer.
  auto closer = s->stopping.on_cancel([&stream, &idle, strand] {
    // Posted because the stop runs elsewhere. If it arrives after the loop's check but before the
    // read, the post runs once the read is waiting, finds the connection idle and cancels the
    // read.
    asio::post(strand, [&stream, &idle] {
      if (idle) stream.cancel();
    });
  });
  // `closer` refers to locals of this frame; the frame outlives every post it
  // made because the strand is drained once more below before returning.
  bool upgraded = false;
  for (;;) {
    if (s->stopping.is_cancelled()) break;
    // A parser handles one message, so each round makes a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(60s);
    error_code ec;
    idle = true;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    idle = false;
    if (ec) {
      // Ordinary ends of a connection: the peer left, the wait ran out or the stop cancelled it.
      // There is nobody to answer. Other errors, such as a header above 16 KiB, get a 400 before
      // the close.
      if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::error::eof)
        break;
      Response bad = plain(http::status::bad_request, 11, "Bad request: " + ec.message());
      bad.keep_alive(false);
      bad.prepare_payload();
      stream.expires_after(5s);
      co_await http::async_write(stream, bad, asio::redirect_error(use_awaitable, ec));
      break;
    }
    // The 60 seconds were for the request alone. The timer must also be off before an upgrade,
    // because the WebSocket stream brings its own timeouts.
    stream.expires_never();
    Request req = parser.release();
    // This view, and the path and query cut from it, point into req, which has to stay unchanged
    // until the answer is chosen. "/obs?token=ab" splits into "/obs" and "token=ab".
    const std::string_view target(req.target().data(), req.target().size());
    const auto qmark = target.find('?');
    const std::string_view path = target.substr(0, qmark);
    const std::string_view query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
    const unsigned v = req.version();
    const bool get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;
    // Decided before the method, so an unknown path answers 404 to any method, while a POST to a
    // known one gets 405.
    const bool routed = path == "/obs" || path == "/health" || path == "/ws" || path.starts_with("/assets/");

    Response res;
    if (!routed) {
      res = not_found(v);
    } else if (!get_or_head) {
      res = plain(http::status::method_not_allowed, v, "");
      res.set(http::field::allow, "GET,HEAD");
    } else if (path == "/health") {
      res = plain(http::status::ok, v, "ok");
    } else if (path == "/obs") {
      // A malformed query is told apart here; serve_index would answer it with the 404 of a wrong
      // token.
      if (auto q = query_value(query, "token"); !q) res = plain(http::status::bad_request, v, q.error());
      else res = serve_index(*s, query, v);
    } else if (path == "/ws") {
      auto routed_ws = co_await ws_upgrade(s, stream, req, query);
      if (!routed_ws.response) {
        upgraded = true;
        // The stream now belongs to the WebSocket side, so the loop is left without touching it,
        // and the flag skips the shutdown below.
        break;
      }
      res = std::move(*routed_ws.response);
    } else {
      // In a path "+" is an ordinary character, so only percent escapes are decoded:
      // "/assets/a%20b+c.js" gives "a b+c.js".
      auto rest = decode(path.substr(std::string_view("/assets/").size()), false);
      if (!rest) {
        res = plain(http::status::bad_request, v, "Invalid URL: cannot decode the path");
      } else if (!token_in_cookie(first_header(req, http::field::cookie), *s->token)) {
        res = not_found(v);
      } else {
        res = serve_embedded("assets/" + *rest, v);
      }
    }

    // A stop that came while the answer was being made finds the connection busy and leaves it
    // alone; this is where it takes effect, after the write.
    const bool keep_alive = req.keep_alive() && !s->stopping.is_cancelled();
    res.keep_alive(keep_alive);
    // Sets Content-Length from the body. A HEAD answer thus states the size GET would send,
    // although only its header is written.
    res.prepare_payload();
    stream.expires_after(30s);
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr(res);
      co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
    } else {
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    }
    if (ec || !keep_alive) break;
  }
  if (!upgraded) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }
  closer = {};
  // A close posted by the stop may still be queued on this strand: let it run
  // while the frame it refers to is alive.
  co_await asio::post(strand, use_awaitable);
}

// Errors that concern a single connection or a shortage that can pass. serve retries after these
// and treats any other as the end of the server.
bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::interrupted || ec == asio::error::try_again;
}

// Waits for the stop signal, then closes the listener on the server's strand
// and tells every connection.
awaitable<void> watch_stop(std::shared_ptr<ServerState> s, runtime::OneshotReceiver<Stop> stop,
                           std::shared_ptr<Listener::Impl> listener, asio::any_io_executor strand) {
  // Returns for a sent value and for a dropped sender alike, so the result is not looked at.
  auto stopped = co_await stop.recv();
  (void)stopped;
  // The acceptor is used by the accept loop on this strand, so the close is posted there. The
  // captured pointer keeps the acceptor alive until then.
  asio::post(strand, [listener] {
    error_code ignored;
    listener->acceptor.close(ignored);
  });
  s->stopping.cancel();
}

// Accepts until a stop or a lasting error, then closes the acceptor and waits for the HTTP
// connections. The watcher runs beside it on the same strand and ends the pending accept by
// closing the acceptor.
awaitable<void> serve(std::shared_ptr<ServerState> s, std::shared_ptr<Listener::Impl> listener,
                      runtime::OneshotReceiver<Stop> stop) {
  const auto strand = co_await asio::this_coro::executor;
  auto& acceptor = listener->acceptor;
  asio::co_spawn(strand, watch_stop(s, std::move(stop), listener, strand), asio::detached);

  std::optional<std::string> failure;
  for (;;) {
    // A strand per socket lets connections run in parallel, while the work within one stays in
    // sequence.
    tcp::socket socket(asio::make_strand(listener->executor));
    error_code ec = co_await runtime::accept_connection(acceptor, socket);
    // Checked before the error, since a stop also makes the accept fail. A socket accepted at that
    // very moment is dropped unserved.
    if (s->stopping.is_cancelled()) break;
    // The posted close can run before the watcher has cancelled the token. An aborted accept on a
    // closed acceptor is therefore a stop too, not a failure.
    if (ec == asio::error::operation_aborted && !acceptor.is_open()) break;
    if (ec) {
      if (transient_accept_error(ec)) {
        // When descriptors run out, accept fails again at once; the pause limits the retries to
        // about 20 a second instead of a busy loop.
        asio::steady_timer pause(strand, 50ms);
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      failure = ec.message();
      break;
    }
    // Taken in its own statement because the next one moves the socket, and the order in which
    // call arguments are evaluated is not fixed.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(s, std::move(socket)), asio::detached);
  }
  if (failure) {
    KLOG_ERROR("[OBS-BRIDGE] server crashed: {}", *failure);
    // A crashed server ends its sessions as a stopped one does.
    s->stopping.cancel();
  }
  {
    error_code ignored;
    acceptor.close(ignored);
  }
  // Open HTTP exchanges finish and close; WebSocket sessions end on their own.
  asio::steady_timer wait(strand);
  // The count has no wake-up of its own, so it is polled every 5 ms.
  while (s->http_connections.load() > 0) {
    wait.expires_after(5ms);
    error_code ignored;
    co_await wait.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  // Let the watcher's posted close run before the acceptor goes.
  co_await asio::post(strand, use_awaitable);
  // Whichever way the accept loop ended, the token is cancelled before serve returns, so no
  // WebSocket session outlives the server unnotified.
  if (!s->stopping.is_cancelled()) s->stopping.cancel();
}

}  // namespace

awaitable<void> router(Listener listener, std::shared_ptr<const std::string> token,
                       runtime::BroadcastSender<BrokerEvent> events, runtime::OneshotReceiver<Stop> stop) {
  std::shared_ptr<Listener::Impl> impl = std::move(listener.impl_);
  // A listener that was moved from has nothing to serve, so the task ends at once.
  if (!impl) co_return;
  auto state = std::make_shared<ServerState>(std::move(token), std::move(events),
                                             "http://127.0.0.1:" + std::to_string(impl->port));
  // The acceptor, its watcher and the accept loop share this strand; connections get their own.
  auto strand = asio::make_strand(impl->executor);
  try {
    // Awaited, so the task finishes only when serve has. An exception thrown inside serve comes
    // out here and is caught below.
    co_await asio::co_spawn(strand, serve(state, std::move(impl), std::move(stop)), use_awaitable);
  } catch (const std::exception& e) {
    KLOG_ERROR("[OBS-BRIDGE] server crashed: {}", e.what());
    // The exception may have skipped serve's own cancel, so the remaining connections and sessions
    // are told here.
    state->stopping.cancel();
  }
}

}  // namespace kavrel::client::obs_bridge::server
