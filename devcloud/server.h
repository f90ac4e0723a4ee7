// kavrel-devcloud: the local stand-in of the maker's cloud, usable in-process.
//
// An HTTP/1.1 + WebSocket server on a loopback address, plain or TLS. Requests are
// answered from a route table (method + path pattern -> handler) that tests may
// extend at run time; every request is kept in a bounded log that tests inspect.
// This header stays free of Boost and JSON headers; the networking lives in server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devcloud/byte_source.h"

namespace kavrel::devcloud {

// Header fields in the order they were sent or are to be sent; names keep their case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // request target as sent: path plus query
  std::string path;    // target up to the first '?'
  std::string query;   // text after the first '?', empty when there is none
  Headers headers;
  std::string body;
  // Values of the "{name}" segments of the route pattern that matched.
  std::map<std::string, std::string> params;

  // First value of the header `name` (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the header `name`, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// What a handler answers. `delay` holds the answer back on a timer (never on a
// handler thread) before it is written.
struct Response {
  int status = 200;  // 200..999; anything else is answered as 500
  Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  // Sent in chunked transfer encoding, without a declared length (HTTP/1.1 only).
  bool chunked = false;
  // Closes the connection without answering (after `delay`).
  bool drop = false;
  // Sends the status line, the headers (declaring the whole body) and only this
  // many bytes of the body, then cuts the connection: a reply broken off mid-body.
  std::optional<std::size_t> cut_body_after = std::nullopt;
  // With cut_body_after: how long the half-sent reply hangs before the cut.
  std::chrono::milliseconds hang_before_cut{0};

  // A body read piece by piece from shared bytes or an open file, never copied whole, in
  // place of `body`: `stream_length` bytes from `stream_offset` (both clamped to the
  // source), with a Content-Length of stream_length unless `chunked`. `cut_body_after`
  // cuts it too (counted from stream_offset), after `hang_before_cut`; a source that
  // cannot be read to the end cuts the connection where its bytes stop.
  std::shared_ptr<const ByteSource> stream_source = nullptr;
  std::uint64_t stream_offset = 0;
  std::uint64_t stream_length = 0;
  // After this many body bytes the rest is held back for `stall_for`, then sent.
  std::optional<std::uint64_t> stall_after = std::nullopt;
  std::chrono::milliseconds stall_for{0};
  // Called once the streamed body is over, with the body bytes written to the
  // connection (the bytes of a cut or abandoned reply included).
  std::function<void(std::uint64_t bytes_written)> on_body_sent = nullptr;
};

// A response with "Content-Type: application/json" and the given JSON text.
Response json_response(int status, std::string json_text);

// Handlers run on the server's handler threads, never on its I/O threads, and may
// block. An exception escaping a handler becomes a 500 answer.
using Handler = std::function<Response(const Request&)>;

// A canned answer: the same status, headers, body and delay for every request.
Handler respond(int status, Headers headers, std::string body,
                std::chrono::milliseconds delay = std::chrono::milliseconds{0});

struct WsMessage {
  bool binary = false;
  std::string data;
};

// The server side of one WebSocket connection. Thread-safe; calls made after the
// connection or the server is gone do nothing.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The upgrade request (also in the request log).
  virtual const Request& request() const = 0;
  // Queues a message; messages go out in the order they were queued.
  virtual void send(WsMessage message) = 0;
  // Queues a close frame after the messages already queued.
  virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  // Queues cutting the connection without a closing handshake.
  virtual void drop() = 0;
  // Ping frames received from the client so far.
  virtual std::size_t pings_received() const = 0;
  // Waits `d` before the handler goes on, less when the server stops first (nothing
  // queued after that goes out), so that a stop does not wait a held answer out.
  virtual void hold(std::chrono::milliseconds d) = 0;
};

// Callbacks of a WebSocket route. They run on the handler threads, one at a time per
// connection and in order: on_open, every on_message, then on_close with the code of
// the closing handshake (the peer's, or this side's when it closed first; 1006 when
// the connection dropped without one). Any may be empty.
struct WsHandler {
  std::function<void(const std::shared_ptr<WsConnection>&)> on_open;
  std::function<void(const std::shared_ptr<WsConnection>&, WsMessage)> on_message;
  std::function<void(const std::shared_ptr<WsConnection>&, std::uint16_t code)> on_close;
  // Runs before the upgrade is accepted, on a handler thread: an answer refuses the upgrade
  // with that HTTP response (status, headers, body); none accepts it.
  std::function<std::optional<Response>(const Request&)> admit;
  // The sub-protocol the route speaks: echoed in the handshake answer when the request's
  // "Sec-WebSocket-Protocol" offers it.
  std::string subprotocol;
};

struct TlsFiles {
  std::filesystem::path certificate_chain;  // PEM, leaf first
  std::filesystem::path private_key;        // PEM
};

// A real voice model for the cloud voice in place of its tone (see sherpa_voice.h).
struct VoiceModelOptions {
  // Folder with "model.onnx" and "tokens.txt" (scripts/model_convert/piper_sherpa.py).
  std::filesystem::path model_dir;
  // espeak-ng's data folder, for the phonemes.
  std::filesystem::path espeak_data = "/usr/lib/x86_64-linux-gnu/espeak-ng-data";
  // libsherpa-onnx-c-api.so; empty for the build's own (sherpa_voice::default_library()).
  std::filesystem::path sherpa_library;
  unsigned threads = 2;  // ONNX Runtime threads of the model, 1 to 16
};

struct ServerOptions {
  std::string host = "127.0.0.1";  // loopback addresses only
  std::uint16_t port = 0;          // 0 picks a free port
  std::optional<TlsFiles> tls;     // serve HTTPS/WSS instead of HTTP/WS
  // Folder with "routes.json" (see answer_table.h); its answers are added at start.
  std::optional<std::filesystem::path> data_dir;

  std::size_t header_limit = 16 * 1024;       // request line + header fields
  std::size_t body_limit = 8 * 1024 * 1024;   // request body, and WebSocket messages
  // Bound on receiving one whole request (and on a TLS or WebSocket handshake),
  // and on how long an idle keep-alive connection is kept.
  std::chrono::milliseconds read_timeout{15000};
  std::chrono::milliseconds write_timeout{15000};
  std::size_t max_connections = 512;  // connections beyond this are closed at once
  std::size_t request_log_limit = 1000;  // oldest entries are dropped beyond this
  unsigned io_threads = 2;
  unsigned handler_threads = 4;
  // The cloud voice's pace: milliseconds of its stand-in audio per code point of a text
  // (see voice_gateway.h: kMsPerPoint by default, at most kMaxMsPerPoint).
  std::uint32_t voice_ms_per_point = 10;
  // With a model, the cloud voice speaks its sentences with it instead of the tone (same
  // rate, format and framing); a model that cannot load stops the start.
  std::optional<VoiceModelOptions> voice_model;
  // T5 model folders (see t5_translator.h): with them the translation routes and WebSocket
  // answer the models' translations (pairs none translates keep the stand-in's); a folder
  // that cannot load stops the start.
  std::vector<std::filesystem::path> translator_dirs;
  // A SmolLM3 GGUF folder (see upgrader.h): with it the upgrade route answers the model's better
  // translation, and the pairs among its languages that no translator serves are translated by it
  // for the first answer too; a folder that cannot load stops the start.
  std::optional<std::filesystem::path> upgrader_dir;
  // False: the translation routes and WebSocket refuse a text that no model translates
  // instead of echoing it in upper case (see translate_routes.h); what a player's build runs
  // against, where an echo would pass for a translation.
  bool echo_untranslated = true;

  // Receives one line per notable event (listening, answers, refusals), from several
  // threads at once; may be empty. Lines carry methods and paths, never bodies.
  std::function<void(std::string_view)> log;
};

enum class ServerErrc {
  invalid_option,    // an option is out of range
  not_loopback,      // the host is not a loopback address
  tls_setup_failed,  // the certificate or key could not be loaded
  data_invalid,      // the answer files could not be read
  voice_model_invalid,  // the voice model could not be loaded
  translator_invalid,   // the translation model could not be loaded
  upgrader_invalid,     // the upgrader's model could not be loaded
  listen_failed,     // the address could not be bound
  internal,          // resource exhaustion while starting
};

struct ServerError {
  ServerErrc code;
  std::string detail;
  // A one-line description, e.g. "cannot listen on 127.0.0.1:80: Permission denied".
  std::string message() const;
};

class Server {
 public:
  // Binds, starts the I/O and handler threads and returns a running server with the
  // routes "GET /api/health", "POST /api/v1/sdk/session" (see sdk_session.h), the translation
  // routes (see translate_routes.h), the account routes (see account_routes.h), the clip
  // upload routes (see upload_routes.h), the translation WebSocket (see translation_ws.h),
  // the synthesis gateway "/v1/tts" (see tts_gateway.h), the cloud voice "/v1/voice"
  // (see voice_gateway.h), the speech gateway "/v1/stream", "/v1/stream-17b", "/v1/audio" and
  // "/v1/audio-17b" (see asr_gateway.h),
  // "POST /api/v1/telemetry/crash" (see crash_intake.h), "POST /api/v1/telemetry/ocr-sessions"
  // (see ocr_session_intake.h), "GET /api/upgrade-required" (a 426 answer), the
  // DNS-over-HTTPS providers "GET /dns-query" and "GET /resolve" (see
  // dns_answers.h) and the WebSocket echo "/ws/echo".
  static std::expected<std::unique_ptr<Server>, ServerError> start(ServerOptions options);

  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes every connection and joins the threads. Waits for handlers that are
  // running, so it must not be called from a handler. Idempotent.
  void stop();

  std::uint16_t port() const;
  bool tls() const;
  std::string base_url() const;     // "http://127.0.0.1:PORT" or "https://..."
  // The pairs the translation routes translate, when they translate with models and refuse every
  // other pair; none when they answer every pair (the stand-in's own answer).
  std::optional<std::vector<std::pair<std::string, std::string>>> translation_pairs() const;
  std::string ws_base_url() const;  // "ws://127.0.0.1:PORT" or "wss://..."

  // Adds or replaces the handler for `method` on `path_pattern`. A pattern is a path
  // whose segments may be "{name}" placeholders matching one non-empty segment.
  void route(std::string method, std::string path_pattern, Handler handler);
  // Adds or replaces a WebSocket route.
  void websocket(std::string path_pattern, WsHandler handler);

  // Requests received so far (WebSocket upgrades included), oldest first.
  std::vector<Request> requests() const;
  void clear_requests();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel::devcloud
