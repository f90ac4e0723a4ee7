#pragma once
// MtWebSocket: the engine's long-lived WebSocket session with the translation
// service. It opens the session (network and sign-in checks, handshake,
// wait for "session_init"), keeps the connection state and the session record,
// runs a sender task (outgoing queue -> text frames) and a reader task (frames
// -> session record, pending requests, host events; heartbeat pings; time-out
// sweep), matches translation replies to their requests, and, when the
// connection ends without being asked to, reconnects with a growing pause.
//
// Every wait the client owns (handshake, session_init, heartbeat, request
// deadlines, reconnect pauses) runs on the configured TimeSource, so tests
// drive it with a ManualTime.
//
// Nothing a user typed or the service translated, no frame text and no token
// reaches a log line or an error text; the connection URL carries the token
// percent-encoded and is never logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "engine/host/event_sink.h"
#include "engine/host/network_monitor.h"
#include "engine/host/time_source.h"
#include "engine/mt/errors.h"
#include "engine/mt/router/service_health.h"
#include "engine/mt/ws/protocol.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::mt::ws {

enum class ConnectionState : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2, Reconnecting = 3 };

// "disconnected", "connecting", "connected", "reconnecting".
std::string_view name_of(ConnectionState state) noexcept;

// What a translation request receives.
struct WsTranslationResult {
  std::string translation;
  std::optional<std::string> source_lang_detected;
  std::optional<float> confidence;
  std::optional<std::string> processing_mode;
  std::optional<std::string> domain_used;
  std::uint32_t tokens_used = 0;
  std::uint64_t tokens_remaining = 0;
  std::uint64_t latency_ms = 0;
};

// The timing of one answered request, for the engine's translation metrics.
struct WsRoundTrip {
  std::uint32_t elapsed_ms = 0;  // registration to answer, on the monotonic clock
  std::uint32_t server_latency_ms = 0;
};

// No end to the reconnect attempts.
inline constexpr std::uint32_t kReconnectWithoutEnd = std::numeric_limits<std::uint32_t>::max();
// The longest pause between two reconnects while the service does not answer.
inline constexpr std::chrono::milliseconds kReconnectWaitingMax{5'000};

struct MtWebSocketConfig {
  // The translation WebSocket endpoint without query ("ws://" or "wss://").
  std::string base_url;
  std::uint64_t request_timeout_ms = 30'000;
  std::uint64_t heartbeat_interval_s = 30;  // 0 counts as 1
  // Yields the current access token, or none.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> token_source;
  // True when the engine signed in with an API key: the session then has no token.
  std::function<bool()> api_key_sign_in;
  // "X-Client-Version"; unset: the value the engine's API requests send.
  std::optional<std::string> client_version;
  std::shared_ptr<host::NetworkMonitor> network;
  std::shared_ptr<host::EventSink> event_sink;
  std::function<void(const WsRoundTrip&)> on_round_trip;
  // An extra trust anchor (PEM) in place of the system's trust store.
  std::optional<std::filesystem::path> ca_file;
  std::shared_ptr<host::TimeSource> time = host::system_time();
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds session_init_timeout{5'000};
  // Reconnecting after an unexpected end: pauses of first, 2*first, ... up to max (up to
  // kReconnectWaitingMax while `health` says the service does not answer, and cut short once it
  // says it answers again), at most `reconnect_max_attempts` connects in a row; 0 attempts: never;
  // kReconnectWithoutEnd (the default): for as long as the client lives, as the session's does.
  std::uint32_t reconnect_max_attempts = kReconnectWithoutEnd;
  std::chrono::milliseconds reconnect_first_delay{1'000};
  std::chrono::milliseconds reconnect_max_delay{30'000};
  // The service's one memory of whether it answers (ServiceHealth::of its translation URL): the
  // session that opens tells it that the service answers. Null: none.
  std::shared_ptr<ServiceHealth> health;
};

// One text to translate over the session.
struct WsTranslateRequest {
  std::string text;
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::uint32_t estimated_tokens = 0;
  std::optional<TranslationContext> context;
  std::optional<Hotwords> hotwords;
  std::optional<std::string> collection_metadata;  // compact JSON text of the record
};

class MtWebSocket : public std::enable_shared_from_this<MtWebSocket> {
 public:
  // Runs its tasks on `runtime`, which must outlive the client's tasks.
  static std::shared_ptr<MtWebSocket> create(MtWebSocketConfig config, runtime::Runtime& runtime);
  ~MtWebSocket();
  MtWebSocket(const MtWebSocket&) = delete;
  MtWebSocket& operator=(const MtWebSocket&) = delete;

  // Opens the session; success at once when already connected. Never retries.
  boost::asio::awaitable<std::expected<void, WebSocketError>> connect();
  // Stops the tasks (and the reconnect loop) and closes the socket; cannot fail.
  boost::asio::awaitable<void> disconnect();
  // disconnect, then connect.
  boost::asio::awaitable<std::expected<void, WebSocketError>> reconnect();

  ConnectionState state() const;
  std::string_view state_name() const { return name_of(state()); }
  bool is_connected() const { return state() == ConnectionState::Connected; }
  // A copy of the session record, or none before session_init, once a new
  // connect has begun and after disconnect.
  std::optional<SessionInfo> session_info() const;
  // Connects made in a row by the reconnect loop since the last session_init.
  std::uint64_t reconnect_attempts() const;

  // Sends one translate message and waits for its answer, at most the request
  // time-out. Cancelling `token` withdraws the request: a "cancel" goes to the
  // service, the caller gets "Server error: Request cancelled: withdrawn by the
  // client", and an answer that still arrives is dropped.
  boost::asio::awaitable<std::expected<WsTranslationResult, WebSocketError>> translate(
      WsTranslateRequest request, runtime::CancellationToken token = {});
  // Asks the service for a usage report (answered with "usage_update").
  boost::asio::awaitable<std::expected<void, WebSocketError>> query_usage();

  struct Shared;

 private:
  MtWebSocket(MtWebSocketConfig config, runtime::Runtime& runtime);
  boost::asio::awaitable<std::expected<void, WebSocketError>> enqueue(ClientMessage message);
  void start_reconnect_loop();

  const MtWebSocketConfig config_;
  runtime::Runtime& runtime_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kavrel::mt::ws
