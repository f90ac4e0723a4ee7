#pragma once
// One client WebSocket connection (ws or wss): the translation session, the synthesis and speech
// gateways and the cloud voice speak over it.
// Beast stays in transport.cpp; every socket operation runs on the
// connection's own strand, so the reading task and the writers may call in
// from any worker thread. One read and one write (text frame or ping) may be
// outstanding at a time: the caller serialises writes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kavrel::network::ws {

struct Frame {
  enum class Kind : std::uint8_t {
    Text,
    Binary,  // also anything else that carries no protocol message
    Closed,  // a close frame arrived; `data` is its reason text
    Ended,   // the stream ended without a close frame
    Failed,  // the read failed; `data` is the error text
  };
  Kind kind = Kind::Ended;
  std::string data;
};

struct HandshakeTarget {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string target;  // path and query, as sent in the request line
  std::vector<std::pair<std::string, std::string>> headers;
  // An extra trust anchor (PEM) in place of the system's trust store, as the
  // HTTP client takes it.
  std::optional<std::filesystem::path> ca_file;
};

// The target of a "ws" or "wss" URL: TLS for "wss", the host (IPv6 brackets removed), the port or
// the scheme's default, the path and query. The error says why the URL makes no upgrade request.
std::expected<HandshakeTarget, std::string> handshake_target(std::string_view url);

// The HTTP answer of a server that declined the upgrade.
struct UpgradeRefusal {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Transport {
 public:
  static std::shared_ptr<Transport> create(boost::asio::any_io_executor executor, bool tls);
  virtual ~Transport() = default;

  // Resolves, connects, runs TLS and the upgrade. The error is the failing
  // step's text; it never contains the request target.
  virtual boost::asio::awaitable<std::expected<void, std::string>> open(HandshakeTarget target) = 0;
  // After an open that failed because the server answered with an HTTP status instead of
  // switching protocols: that answer's status and headers. Read once the open has returned.
  virtual std::optional<UpgradeRefusal> refusal() const = 0;
  virtual boost::asio::awaitable<Frame> read() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string text) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> write_binary(std::string bytes) = 0;
  // A ping control frame with an empty payload.
  virtual boost::asio::awaitable<std::expected<void, std::string>> ping() = 0;
  // The closing handshake: a close frame without a reason, then the peer's close frame is awaited
  // (a read in flight ends with Closed). No time limit: give it a deadline that aborts.
  virtual boost::asio::awaitable<std::expected<void, std::string>> close() = 0;
  // Closes the socket at once; operations in flight end with an error. Any thread.
  virtual void abort() = 0;
};

}  // namespace kavrel::network::ws
