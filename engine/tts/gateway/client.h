#pragma once
// The client side of the cloud synthesis gateway.
//
// Connection primitives (tasks of the engine's runtime): `connect` opens a
// signed-in WebSocket to a node service, `send_msg` and `read_msg` write and
// read one message. `GatewayClient` (blocking) keeps at most one link to a
// synthesis node, speaks one sentence at a time and hands each speech token to
// the caller as it arrives. Every failure carries a wait: how long the caller
// should leave the node service alone.
//
// Logs lines prefixed "[TTS]"; the service token never appears in a log or an
// error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "core/runtime/channel.h"
#include "engine/host/time_source.h"
#include "engine/tts/gateway/protocol.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::tts::gateway {

struct ConnectParams {
  std::string url;
  std::string protocol{kSynthesisProtocol};
  // The wait of a refusal that neither "Retry-After" nor a 401 decides.
  std::uint64_t default_wait_seconds = 30;
};

struct GatewayError {
  std::string message;
  RetryWait retry_after;
};

// One open WebSocket to a node service. Dropping it ends the connection.
class Socket {
 public:
  struct Core;
  explicit Socket(std::shared_ptr<Core> core);
  ~Socket();
  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Core& core() const { return *core_; }

 private:
  std::shared_ptr<Core> core_;
};

// The outcome of reading: a message, the end of the conversation, or a failure text
// ("read: ...", "bad frame: ...").
struct Closed {};
struct ReadFailure {
  std::string message;
};
// Only a read with a deadline ends this way.
struct ReadTimedOut {};
using ReadOutcome = std::variant<TtsServerMsg, Closed, ReadFailure, ReadTimedOut>;
// One data frame as it arrived: a text frame's text or a binary frame's bytes.
struct RawFrame {
  bool binary = false;
  std::string data;
};
using FrameOutcome = std::variant<RawFrame, Closed, ReadFailure, ReadTimedOut>;

// Opens an authenticated WebSocket: "not signed in" (60 s) without a service token, "bad url: "
// (300 s), "connect timed out" after 10 s (15 s), the refusal of an HTTP answer, or "connect: "
// and the failure (15 s). Sockets run on `runtime`; deadlines on `time`.
boost::asio::awaitable<std::expected<Socket, GatewayError>> connect(ConnectParams params, runtime::Runtime& runtime,
                                                                    std::shared_ptr<host::TimeSource> time);
// The error of an HTTP answer in place of the upgrade.
GatewayError refusal(int status, const HeaderList& headers, std::uint64_t default_wait_seconds);
// One message as one text frame within 5 s: "send timed out" or "send: " + the failure.
boost::asio::awaitable<std::expected<void, std::string>> send_msg(Socket& socket, const TtsClientMsg& message,
                                                                  runtime::Runtime& runtime,
                                                                  std::shared_ptr<host::TimeSource> time);
// One text frame within 5 s: "send timed out" or "send: " + the failure.
boost::asio::awaitable<std::expected<void, std::string>> send_text(Socket& socket, std::string text,
                                                                   runtime::Runtime& runtime,
                                                                   std::shared_ptr<host::TimeSource> time);
// The next text or binary frame (pings and pongs are the transport's business); a close frame or
// the end of the stream is Closed, a failed read "read: " + the failure. `until` as for read_msg.
boost::asio::awaitable<FrameOutcome> read_frame(Socket& socket, std::optional<runtime::CancellationToken> until);
// The next message. Without time limit; `until` (a token with a deadline, or one the caller
// cancels) ends the wait with ReadTimedOut, leaving the socket usable.
boost::asio::awaitable<ReadOutcome> read_msg(Socket& socket);
boost::asio::awaitable<ReadOutcome> read_msg(Socket& socket, runtime::CancellationToken until);

// One open link to a synthesis node.
struct GatewayLink {
  std::unique_ptr<Socket> socket;
  std::string node;
  bool anchored = false;
  host::TimeSource::Duration last_used{0};  // on the client's time source
  bool draining = false;
};

struct RemoteSentence {
  std::vector<std::int32_t> tokens;
  std::uint64_t text_tokens = 0;
  double first_token_ms = 0;
  double total_ms = 0;
  std::uint32_t queue_ms = 0;
  bool anchored = false;
};

// The caller's callback: one accepted speech token (below 6561), in arrival order, on the thread
// that called speak_sentence, as each "tokens" message is read.
using OnToken = std::function<void(std::uint32_t)>;

class GatewayClient {
 public:
  static constexpr std::size_t kMaxTextChars = 400;

  // `url` is the synthesis gateway's (tts_url); the work runs on `runtime`, every wait on `time`.
  GatewayClient(std::string url, runtime::Runtime& runtime,
                std::shared_ptr<host::TimeSource> time = host::system_time());
  ~GatewayClient();
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  // Blocking: the work runs on the runtime while the calling thread waits (and, for a sentence,
  // calls on_token). Never from a thread that runs tasks of the runtime.
  std::expected<GatewayLink, GatewayError> open(const std::string& url);
  // Opens a link ahead of the first sentence; on failure a current link stays.
  std::expected<void, GatewayError> connect_now();
  std::expected<RemoteSentence, GatewayError> speak_sentence(std::string_view text, std::uint32_t seed,
                                                             std::optional<std::string> lang, const OnToken& on_token);

  const std::optional<GatewayLink>& link() const { return link_; }
  const std::string& url() const { return url_; }
  // The id the next sentence attempt takes (its owner starts it at 1).
  std::uint64_t next_id = 1;

 private:
  boost::asio::awaitable<std::expected<GatewayLink, GatewayError>> open_task(std::string url);
  // Hands each accepted token to `accepted`, which the calling thread drains into on_token.
  boost::asio::awaitable<std::expected<RemoteSentence, GatewayError>> speak_task(
      std::string text, std::uint32_t seed, std::optional<std::string> lang,
      std::shared_ptr<runtime::UnboundedSender<std::uint32_t>> accepted);

  std::optional<GatewayLink> link_;
  const std::string url_;
  runtime::Runtime& runtime_;
  const std::shared_ptr<host::TimeSource> time_;
};

}  // namespace kavrel::tts::gateway
