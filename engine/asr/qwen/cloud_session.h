#pragma once
// Helpers of the cloud recognition session and the audio routing: the model a speech-gateway URL
// serves, a short wait for a cloud session to connect, and the abortive close of a session's
// WebSocket connection.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "engine/asr/qwen/slots.h"

namespace kavrel::asr::qwen::cloud {

// The 1.7B model when the URL's path ends with "/v1/stream-17b" or "/v1/audio-17b"; otherwise (also
// for a text that is no URL) the 0.6B model. Query and fragment take no part.
const QwenModelSpec& model_for_gateway_url(std::string_view url);

// What a cloud session shows this wait: whether it is connected, the wall-clock time (ms since the
// Unix epoch) from which a nudge is due, and its command channel.
class SessionState {
 public:
  virtual ~SessionState() = default;
  virtual bool connected() const = 0;
  virtual std::int64_t nudge_due_ms() const = 0;
  // False when the command could not be sent.
  virtual bool send_command(std::uint8_t command) = 0;
};

// The command that nudges a session waiting to reconnect.
inline constexpr std::uint8_t kNudgeCommand = 3;
inline constexpr std::chrono::milliseconds kConnectPoll{50};

// True once the session reports itself connected, false when the timeout passed first. A session
// not connected whose nudge is due gets the nudge command first (a failed send is ignored). Polls
// every 50 ms holding no lock; blocks at most the timeout plus one poll.
bool wait_connected(SessionState& session, std::chrono::milliseconds timeout);

// SO_LINGER on with a zero timeout: closing the socket then resets the connection at once instead of
// leaving it in TIME_WAIT. A failure is ignored.
void set_abortive_linger(boost::asio::ip::tcp::socket& socket) noexcept;

// Drops a WebSocket connection (plain or TLS: the TCP socket is the stream's lowest layer) with a
// reset: no close frame, no TLS shutdown, nothing buffered is sent. The stream is unusable after.
template <typename WebSocketStream>
void close_abortively(WebSocketStream& ws) noexcept {
  auto& socket = boost::beast::get_lowest_layer(ws).socket();
  set_abortive_linger(socket);
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace kavrel::asr::qwen::cloud
