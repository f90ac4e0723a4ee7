/*
 * Blocking HTTP and WebSocket clients built on asynchronous Beast operations. Both connect
 * functions parse the URL, open a TCP connection to an IP address and, for https or wss, verify
 * the server in a TLS handshake; the WebSocket client then adds the upgrade. run_op turns an
 * asynchronous call into a blocking one, after the caller has set a deadline on the TCP stream. A
 * client keeps its I/O context, streams and read buffer in a heap-allocated Impl, so moving the
 * client leaves their addresses unchanged.
 */
#include "tests/support/devcloud/test_client.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kavrel::devcloud::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string target = "/";
};

std::expected<Url, std::string> parse_url(std::string_view url, std::string_view plain, std::string_view secure) {
  Url u;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("no scheme in \"" + std::string(url) + "\"");
  const auto scheme = url.substr(0, scheme_end);
  if (scheme == secure) {
    u.tls = true;
  } else if (scheme != plain) {
    return std::unexpected("unsupported scheme in \"" + std::string(url) + "\"");
  }
  auto rest = url.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    u.target = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("bad host in \"" + std::string(url) + "\"");
    u.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (rest.starts_with(':')) port_text = rest.substr(1);
  } else {
    const auto colon = rest.rfind(':');
    u.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  unsigned port = u.tls ? 443 : 80;
  if (!port_text.empty()) {
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // `end` must reach the last character, so "80x" fails; the range check keeps 65536 from
    // wrapping to 0 in the cast below.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
      return std::unexpected("bad port in \"" + std::string(url) + "\"");
    }
  }
  u.port = static_cast<std::uint16_t>(port);
  return u;
}

// Puts back the brackets that parse_url removed, and names the port even when it is the default
// one.
std::string host_header(const Url& u) {
  const bool v6 = u.host.find(':') != std::string::npos;
  return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

// Runs one asynchronous operation to completion on a private I/O context. The
// operations are bounded by the stream's expiry, so this cannot hang.
template <class Start>
error_code run_op(asio::io_context& ioc, Start&& start) {
  // Stays would_block unless the handler runs. Handlers and buffers may refer to locals here and
  // in the callers, because run() returns only when the operation has finished.
  error_code result = asio::error::would_block;
  start([&result](error_code ec, auto&&...) { result = ec; });
  // run() leaves the context stopped once it is out of work; without restart() the next operation
  // would return at once without running.
  ioc.restart();
  ioc.run();
  return result;
}

std::expected<void, std::string> tcp_connect(asio::io_context& ioc, beast::tcp_stream& stream, const Url& u,
                                             std::chrono::milliseconds timeout) {
  error_code ec;
  const auto address = asio::ip::make_address(u.host == "localhost" ? "127.0.0.1" : u.host, ec);
  if (ec) return std::unexpected("the test client takes IP hosts only, not \"" + u.host + "\"");
  stream.expires_after(timeout);
  ec = run_op(ioc, [&](auto handler) { stream.async_connect(tcp::endpoint(address, u.port), std::move(handler)); });
  if (ec) return std::unexpected("connect to " + host_header(u) + ": " + ec.message());
  return {};
}

std::expected<void, std::string> setup_tls(ssl::context& ctx, SSL* ssl_handle, const Url& u, const ClientOptions& o) {
  error_code ec;
  ctx.set_verify_mode(ssl::verify_peer, ec);
  // The SSL object already exists, but it reads the trust store through the context at
  // verification time, so loading it here still takes effect. The verify mode, by contrast, was
  // copied when the object was made, hence the SSL_set_verify at the end.
  if (o.ca_file) {
    ctx.load_verify_file(o.ca_file->string(), ec);
  } else {
    ctx.set_default_verify_paths(ec);
  }
  if (ec) return std::unexpected("trust store: " + ec.message());
  const std::string name = o.verify_name.empty() ? u.host : o.verify_name;
  asio::ip::make_address(name, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), name.c_str()) != 1) {
      return std::unexpected("cannot verify against " + name);
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl_handle, name.c_str()) != 1 || SSL_set1_host(ssl_handle, name.c_str()) != 1) {
      return std::unexpected("cannot verify against " + name);
    }
  }
  SSL_set_verify(ssl_handle, SSL_VERIFY_PEER, nullptr);
  return {};
}

Headers to_headers(const http::fields& fields) {
  Headers out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// A timeout is not in this list, so a silent but open connection does not count as closed.
// stream_truncated covers a peer that drops TCP without a TLS close_notify.
bool is_peer_close(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == ssl::error::stream_truncated || ec == asio::error::broken_pipe;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // Names compare without regard to case and the first match wins; repeated fields can be read
  // from `headers`.
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------

struct HttpTestClient::Impl {
  // Declared first, so destroyed last: the streams below refer to it.
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  Url url;
  ClientOptions opts;

  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }
};

HttpTestClient::HttpTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpTestClient::HttpTestClient(HttpTestClient&&) noexcept = default;
HttpTestClient& HttpTestClient::operator=(HttpTestClient&&) noexcept = default;
HttpTestClient::~HttpTestClient() = default;

std::expected<HttpTestClient, std::string> HttpTestClient::connect(std::string_view base_url, ClientOptions options) {
  auto url = parse_url(base_url, "http", "https");
  if (!url) return std::unexpected(url.error());
  auto impl = std::make_unique<Impl>();
  impl->url = *url;
  impl->opts = std::move(options);
  beast::tcp_stream tcp_stream(impl->ioc);
  if (auto c = tcp_connect(impl->ioc, tcp_stream, impl->url, impl->opts.timeout); !c) return std::unexpected(c.error());
  if (!url->tls) {
    impl->plain.emplace(std::move(tcp_stream));
  } else {
    auto& tls = impl->tls.emplace(std::move(tcp_stream), impl->ctx);
    if (auto t = setup_tls(impl->ctx, tls.native_handle(), impl->url, impl->opts); !t) return std::unexpected(t.error());
    tls.next_layer().expires_after(impl->opts.timeout);
    const auto ec = run_op(impl->ioc, [&](auto h) { tls.async_handshake(ssl::stream_base::client, std::move(h)); });
    if (ec) return std::unexpected("TLS handshake: " + ec.message());
  }
  return HttpTestClient(std::move(impl));
}

std::expected<HttpReply, std::string> HttpTestClient::request(std::string_view method, std::string_view target,
                                                              const Headers& headers, std::string_view body) {
  auto& d = *impl_;
  http::request<http::string_body> req;
  req.version(11);
  if (const auto verb = http::string_to_verb(method); verb != http::verb::unknown) {
    req.method(verb);
  } else {
    req.method_string(method);
  }
  req.target(target);
  req.set(http::field::host, host_header(d.url));
  // insert() adds instead of replacing, so repeated headers are all sent, and a "Host" from the
  // caller follows the one set above.
  for (const auto& [n, v] : headers) req.insert(n, v);
  // prepare_payload sets Content-Length, so an empty POST or PUT still announces a length of 0.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = std::string(body);
    req.prepare_payload();
  }
  d.lowest().expires_after(d.opts.timeout);
  auto ec = run_op(d.ioc, [&](auto h) {
    if (d.tls) {
      http::async_write(*d.tls, req, std::move(h));
    } else {
      http::async_write(*d.plain, req, std::move(h));
    }
  });
  if (ec) return std::unexpected("write: " + ec.message());

  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // The read gets a fresh deadline, so a request can take up to twice the timeout. Bytes read past
  // this reply stay in d.buffer for the next one.
  d.lowest().expires_after(d.opts.timeout);
  ec = run_op(d.ioc, [&](auto h) {
    if (d.tls) {
      http::async_read(*d.tls, d.buffer, parser, std::move(h));
    } else {
      http::async_read(*d.plain, d.buffer, parser, std::move(h));
    }
  });
  if (ec) return std::unexpected("read: " + ec.message());
  const auto& res = parser.get();
  return HttpReply{static_cast<int>(res.result_int()), to_headers(res), res.body(), res.keep_alive()};
}

// Does a single read. An end of stream or a reset gives true; data, or nothing within `wait`,
// gives false. Bytes read here are dropped and a timeout closes the socket, so call it when no
// further request is to follow on this connection.
bool HttpTestClient::closed_by_peer(std::chrono::milliseconds wait) {
  auto& d = *impl_;
  std::array<char, 512> scratch;
  d.lowest().expires_after(wait);
  const auto ec = run_op(d.ioc, [&](auto h) {
    if (d.tls) {
      d.tls->async_read_some(asio::buffer(scratch), std::move(h));
    } else {
      d.plain->async_read_some(asio::buffer(scratch), std::move(h));
    }
  });
  return is_peer_close(ec);
}

std::expected<HttpReply, std::string> http_fetch(std::string_view base_url, std::string_view method,
                                                 std::string_view target, const Headers& headers,
                                                 std::string_view body, ClientOptions options) {
  // The client is local, so each call opens its own connection and closes it on return.
  auto client = HttpTestClient::connect(base_url, std::move(options));
  if (!client) return std::unexpected(client.error());
  return client->request(method, target, headers, body);
}

// ---------------------------------------------------------------------------------

struct WsTestClient::Impl {
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tls;
  beast::flat_buffer buffer;
  ClientOptions opts;
  std::uint16_t close_code = 0;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }

  // `start` must be a generic callable, since the two streams have different types. The deadline
  // is renewed on each call, so it bounds single operations and not a whole exchange.
  template <class F>
  error_code run(F&& start) {
    lowest().expires_after(opts.timeout);
    return run_op(ioc, [&](auto h) {
      if (tls) {
        start(*tls, std::move(h));
      } else {
        start(*plain, std::move(h));
      }
    });
  }
};

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsTestClient::WsTestClient(WsTestClient&&) noexcept = default;
WsTestClient& WsTestClient::operator=(WsTestClient&&) noexcept = default;
WsTestClient::~WsTestClient() = default;

std::expected<WsTestClient, std::string> WsTestClient::connect(std::string_view url_text, ClientOptions options,
                                                               const Headers& headers) {
  auto url = parse_url(url_text, "ws", "wss");
  if (!url) return std::unexpected(url.error());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  auto& d = *impl;
  if (!url->tls) {
    d.plain.emplace(d.ioc);
  } else {
    d.tls.emplace(d.ioc, d.ctx);
    if (auto t = setup_tls(d.ctx, d.tls->next_layer().native_handle(), *url, d.opts); !t) {
      return std::unexpected(t.error());
    }
  }
  if (auto c = tcp_connect(d.ioc, d.lowest(), *url, d.opts.timeout); !c) return std::unexpected(c.error());
  if (d.tls) {
    d.lowest().expires_after(d.opts.timeout);
    const auto ec = run_op(d.ioc, [&](auto h) { d.tls->next_layer().async_handshake(ssl::stream_base::client, std::move(h)); });
    if (ec) return std::unexpected("TLS handshake: " + ec.message());
  }
  // Headers are captured by value, because the stream keeps the decorator as an option and calls
  // it while building the upgrade request.
  auto decorate = [headers](websocket::request_type& req) {
    for (const auto& [n, v] : headers) req.insert(n, v);
  };
  if (d.tls) {
    d.tls->set_option(websocket::stream_base::decorator(decorate));
  } else {
    d.plain->set_option(websocket::stream_base::decorator(decorate));
  }
  const auto host = host_header(*url);
  const auto ec = d.run([&](auto& ws, auto h) { ws.async_handshake(host, url->target, std::move(h)); });
  // Also reached when the server answers the upgrade with an ordinary status such as 503.
  if (ec) return std::unexpected("WebSocket handshake: " + ec.message());
  return WsTestClient(std::move(impl));
}

std::expected<void, std::string> WsTestClient::send(const WsMessage& message) {
  const auto ec = impl_->run([&](auto& ws, auto h) {
    ws.binary(message.binary);
    ws.async_write(asio::buffer(message.data), std::move(h));
  });
  if (ec) return std::unexpected("send: " + ec.message());
  return {};
}

std::expected<WsMessage, std::string> WsTestClient::receive() {
  auto& d = *impl_;
  bool text = true;
  const auto ec = d.run([&](auto& ws, auto h) {
    // got_text() describes the message just read, so it is saved on completion, before the result
    // is passed on to run_op's handler.
    ws.async_read(d.buffer, [&ws, &text, h = std::move(h)](error_code e, std::size_t n) mutable {
      text = ws.got_text();
      h(e, n);
    });
  });
  if (ec) {
    if (ec == websocket::error::closed) {
      // Only this path records the code; a timeout or a dropped connection leaves the earlier
      // value, 0 at first.
      d.close_code = d.tls ? d.tls->reason().code : d.plain->reason().code;
      return std::unexpected("closed by the server");
    }
    return std::unexpected("receive: " + ec.message());
  }
  WsMessage m{!text, beast::buffers_to_string(d.buffer.data())};
  // async_read appends to the buffer; without this, "ab" followed by "cd" would come back as
  // "abcd".
  d.buffer.consume(d.buffer.size());
  return m;
}

std::expected<void, std::string> WsTestClient::close(std::uint16_t code) {
  // Sends the close frame and waits for the peer's, discarding messages that arrive meanwhile.
  // close_code() is not changed here.
  const auto ec = impl_->run([&](auto& ws, auto h) {
    ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), std::move(h));
  });
  if (ec) return std::unexpected("close: " + ec.message());
  return {};
}

std::uint16_t WsTestClient::close_code() const { return impl_->close_code; }

}  // namespace kavrel::devcloud::testing
