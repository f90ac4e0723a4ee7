// The Beast side of the client WebSocket connections: the only unit of the engine that
// compiles Beast.
#include "network/ws/transport.h"

#include "core/url/url.h"

#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kavrel::network::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A message larger than this ends the connection with a read error.
constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

// kTls picks at compile time whether a TLS layer sits between the WebSocket and TCP streams. Each
// public operation spawns its private counterpart on the strand, so the socket and the abort flag
// are touched there only and need no mutex. An object serves one connection: open_here builds the
// socket, and the other operations answer with an error until it has.
template <bool kTls>
class BeastTransport final : public Transport, public std::enable_shared_from_this<BeastTransport<kTls>> {
  using Next = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Socket = websocket::stream<Next>;

 public:
  explicit BeastTransport(asio::any_io_executor executor)
      : strand_(asio::make_strand(std::move(executor))), resolver_(strand_) {}

  // Each operation runs as its own coroutine on the strand; the caller resumes on its executor.
  asio::awaitable<std::expected<void, std::string>> open(HandshakeTarget target) override {
    // Held in this coroutine's frame until the spawned operation ends, so the socket outlives a
    // caller that drops its last pointer meanwhile. The operation itself starts only when co_spawn
    // runs it on the strand.
    auto self = this->shared_from_this();
    auto op = open_here(std::move(target));
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<Frame> read() override {
    auto self = this->shared_from_this();
    auto op = read_here();
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<std::expected<void, std::string>> write_text(std::string text) override {
    auto self = this->shared_from_this();
    // The text moves into the operation's own frame, because the write refers to its bytes until
    // it completes.
    auto op = write_here(std::move(text), false);
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<std::expected<void, std::string>> write_binary(std::string bytes) override {
    auto self = this->shared_from_this();
    auto op = write_here(std::move(bytes), false, true);
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<std::expected<void, std::string>> ping() override {
    auto self = this->shared_from_this();
    auto op = write_here(std::string(), true);
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<std::expected<void, std::string>> close() override {
    auto self = this->shared_from_this();
    auto op = close_here();
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  std::optional<UpgradeRefusal> refusal() const override { return refusal_; }

  void abort() override {
    // Posted rather than run here, so the call returns before the socket is closed and never
    // touches it from a foreign thread.
    asio::post(strand_, [self = this->shared_from_this()] {
      // Cancelling and closing reach only operations that are pending; the flag stops an open that
      // is between two steps, and later writes.
      self->aborted_ = true;
      self->resolver_.cancel();
      // Before the open has built the socket there is only the resolver to cancel.
      if (self->ws_) beast::get_lowest_layer(*self->ws_).close();
    });
  }

 private:
  asio::awaitable<std::expected<void, std::string>> open_here(HandshakeTarget t) {
    error_code ec;
    // The socket stays set after a failed open too, so a retry needs a new transport.
    if (aborted_ || ws_) co_return std::unexpected(std::string("the connection was closed"));
    if constexpr (kTls) {
      ctx_.emplace(ssl::context::tls_client);
      ctx_->set_verify_mode(ssl::verify_peer);
      if (t.ca_file) {
        ctx_->load_verify_file(t.ca_file->string(), ec);
      } else {
        ctx_->set_default_verify_paths(ec);
      }
      if (ec) co_return std::unexpected("TLS set-up failed: " + ec.message());
      // The TLS stream is made from the context, which therefore has to be configured first and
      // stay in place as long as the socket.
      ws_ = std::make_unique<Socket>(strand_, *ctx_);
    } else {
      ws_ = std::make_unique<Socket>(strand_);
    }

    const std::string service = std::to_string(t.port);
    auto found = co_await resolver_.async_resolve(t.host, service, asio::redirect_error(asio::use_awaitable, ec));
    // The lookup may have finished just before the abort ran, with this coroutine still waiting
    // for its turn on the strand. Cancelling then changes nothing, so the flag is turned into an
    // error here; otherwise the connect below would go ahead on an aborted transport.
    if (!ec && aborted_) ec = asio::error::operation_aborted;
    if (ec) co_return std::unexpected("cannot resolve " + t.host + ": " + ec.message());

    auto& tcp_layer = beast::get_lowest_layer(*ws_);
    co_await tcp_layer.async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
    // The same race as after the lookup: a connect that already succeeded must not carry on into
    // the handshakes.
    if (!ec && aborted_) ec = asio::error::operation_aborted;
    if (ec) co_return std::unexpected("cannot connect to " + t.host + ": " + ec.message());
    // The TCP stream's own timer would compete with the WebSocket timeouts set further down, so it
    // is switched off first.
    tcp_layer.expires_never();
    // Messages are small and answered one by one: none waits for the peer's acknowledgement of the
    // one before. A failure only costs latency.
    error_code nodelay_ec;
    tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);

    if constexpr (kTls) {
      auto& tls = ws_->next_layer();
      // Parsing serves only as a test: an error means the host is a name such as example.com,
      // which is then announced to the server; an IP literal parses and skips that step.
      error_code ip_ec;
      (void)asio::ip::make_address(t.host, ip_ec);
      // Server name indication is for names only.
      if (ip_ec && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()))
        co_return std::unexpected(std::string("TLS set-up failed: server name"));
      // Peer verification alone accepts a valid certificate issued for another host. This ties it
      // to the requested one and has to be set before the handshake.
      tls.set_verify_callback(ssl::host_name_verification(t.host));
      co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected("TLS handshake failed: " + ec.message());
    }

    ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // The stream keeps this function and calls it while building the upgrade request, hence the
    // copy of the headers. insert() adds a field without replacing, so a name listed twice is sent
    // twice.
    ws_->set_option(websocket::stream_base::decorator([headers = t.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    ws_->read_message_max(kMaxMessageBytes);
    const std::string host = t.host + ":" + std::to_string(t.port);
    websocket::response_type answer;
    co_await ws_->async_handshake(answer, host, t.target, asio::redirect_error(asio::use_awaitable, ec));
    // A 403, for example, is recorded with its headers for refusal(), and the open still fails
    // below with the handshake error.
    if (ec == websocket::error::upgrade_declined && answer.result_int() != 101) {
      UpgradeRefusal refused;
      refused.status = static_cast<int>(answer.result_int());
      // Fields are copied one by one in order, so a repeated header keeps each of its values.
      for (const auto& field : answer) refused.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      refusal_ = std::move(refused);
    }
    if (ec) co_return std::unexpected("WebSocket handshake failed: " + ec.message());
    co_return std::expected<void, std::string>{};
  }

  // One call yields one whole message, with fragments already joined, in a buffer of its own.
  // Beast also handles incoming pings and close frames while a read is pending, so the caller
  // should keep one running.
  asio::awaitable<Frame> read_here() {
    if (!ws_) co_return Frame{Frame::Kind::Failed, "the connection is not open"};
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) co_return Frame{Frame::Kind::Closed, std::string(ws_->reason().reason)};
    // These are the ways a peer can vanish without a close frame, the last one being a TLS stream
    // cut short. They must be tested before the general error, or each would be reported as
    // Failed.
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated)
      co_return Frame{Frame::Kind::Ended, {}};
    if (ec) co_return Frame{Frame::Kind::Failed, ec.message()};
    co_return Frame{ws_->got_text() ? Frame::Kind::Text : Frame::Kind::Binary, beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<std::expected<void, std::string>> close_here() {
    if (!ws_ || aborted_) co_return std::unexpected(std::string("the connection is not open"));
    error_code ec;
    co_await ws_->async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  // A text or binary frame, or a ping.
  asio::awaitable<std::expected<void, std::string>> write_here(std::string text, bool ping, bool binary = false) {
    if (!ws_ || aborted_) co_return std::unexpected(std::string("the connection is not open"));
    error_code ec;
    if (!ping) {
      // The mode sticks to the stream, so it is set before each message; a text written after a
      // binary one would otherwise go out as binary.
      ws_->text(!binary);
      co_await ws_->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      const websocket::ping_data empty;
      co_await ws_->async_ping(empty, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  // Declared before the resolver, which is constructed from it.
  asio::strand<asio::any_io_executor> strand_;
  tcp::resolver resolver_;
  std::optional<ssl::context> ctx_;  // TLS only; outlives the socket below
  // Null until open_here creates it; an abort closes it but leaves it in place, so pending
  // operations still have a valid stream.
  std::unique_ptr<Socket> ws_;
  bool aborted_ = false;  // touched on the strand only
  std::optional<UpgradeRefusal> refusal_;  // written by the open, read after it returned
};

}  // namespace

// The steps run from parsing to scheme to host and port, and the first that fails supplies the
// error. Headers and the trust anchor stay empty for the caller to fill in.
std::expected<HandshakeTarget, std::string> handshake_target(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return std::unexpected(std::string(url::message(parsed.error())));
  const bool tls = parsed->scheme() == "wss";
  if (!tls && parsed->scheme() != "ws") return std::unexpected(std::string("the scheme is not ws or wss"));
  if (parsed->host().empty() || !parsed->port_or_default()) return std::unexpected(std::string("no host"));
  HandshakeTarget target;
  target.tls = tls;
  target.host = std::string(parsed->host());
  // The resolver and the IP test take the bare form: [::1] has 5 characters, and the 3 from index
  // 1 give ::1.
  if (target.host.size() > 2 && target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
  target.port = *parsed->port_or_default();
  target.target = std::string(parsed->path());
  // Path /chat with query v=1 becomes /chat?v=1; without a query no question mark is added.
  if (auto query = parsed->query()) target.target += "?" + std::string(*query);
  return target;
}

// The open does not look at the target's tls field, so the flag given here must match it. Shared
// ownership is required, since the operations call shared_from_this().
std::shared_ptr<Transport> Transport::create(asio::any_io_executor executor, bool tls) {
  if (tls) return std::make_shared<BeastTransport<true>>(std::move(executor));
  return std::make_shared<BeastTransport<false>>(std::move(executor));
}

}  // namespace kavrel::network::ws
