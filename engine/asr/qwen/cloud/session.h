#pragma once
// A cloud recognition session: one long-lived WebSocket connection to the speech gateway, owned by
// a thread of its own ("asr-cloud") and driven by commands. Holders never touch the socket: they
// send `SessionCommand`s (sending never blocks) and read the shared `SessionStatus`.
//
// The session never reconnects by itself: a connection is attempted only on `Connect`, and only
// once `retry_at_ms` has passed. Every failure of an attempt sets `retry_at_ms` (and, where it
// says so, the failure record); holders that want the cloud send `Connect` again when it is due.
// The session ends when the last `SessionHandle` is gone.
//
// Logs lines prefixed "[ASR] "; never audio, transcripts or the service token.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/runtime/channel.h"
#include "core/runtime/oneshot.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/messages.h"

namespace kavrel::asr::qwen::cloud {

struct SessionConfig {
  // The gateway route's WebSocket URL ("/v1/stream", "/v1/stream-17b", "/v1/audio", "/v1/audio-17b").
  std::string gateway_url;
  std::vector<std::string> lang_names;
  std::string client;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  std::string protocol{kStreamProtocol};
  // The model the route serves; none means "qwen3-asr-0.6b".
  std::optional<std::string> model;
  std::uint32_t units = 1;
};

struct SessionStatus {
  asr::cloud::availability::FailureSlot failure;
  // Smoothed network overhead in tenths of a millisecond; 0 until the first result.
  std::atomic<std::uint64_t> overhead_tenths_ms{0};
  // Wall-clock ms since the epoch before which no connection is attempted.
  std::atomic<std::uint64_t> retry_at_ms{0};
  std::atomic<bool> connected{false};
  // The session's thread has finished.
  std::atomic<bool> ended{false};

  std::optional<std::string> node() const;
  void set_node(std::optional<std::string> node);

 private:
  mutable std::mutex node_lock_;
  std::optional<std::string> node_;
};

struct SessionReply {
  struct Result {
    ServerMsg message;  // the node's "result" as received
  };
  struct Dropped {
    std::string reason;
  };
  struct Failed {
    std::string text;
  };
  std::variant<Result, Dropped, Failed> value;
};

using ReplySender = runtime::OneshotSender<SessionReply>;
using ReplyReceiver = runtime::OneshotReceiver<SessionReply>;
using SharedSamples = std::shared_ptr<const std::vector<std::int16_t>>;

namespace command {
struct Connect {};
struct Close {};
struct Decode {
  std::vector<std::uint8_t> frame;
  std::uint64_t req_id = 0;
  ReplySender reply;
};
struct SetBiasing {
  std::uint64_t hash = 0;
  std::string terms;
};
struct Cancel {
  std::uint64_t req_id = 0;
};
struct DecodeAudio {
  ReplySender reply;
  SharedSamples samples;
  std::uint64_t stream = 0;
  std::uint64_t segment = 0;
  std::uint64_t req_id = 0;
  bool release = false;
  std::vector<std::uint8_t> frame;
};
struct PushAudio {
  SharedSamples samples;
  std::uint64_t stream = 0;
  std::uint64_t segment = 0;
  bool restart = false;
};
}  // namespace command

using SessionCommand = std::variant<command::Connect, command::Close, command::Decode, command::SetBiasing,
                                    command::Cancel, command::DecodeAudio, command::PushAudio>;

class WeakSessionHandle;

class SessionHandle {
 public:
  // False when the session is gone (the command is dropped).
  bool send(SessionCommand command) const;
  void push_audio(SharedSamples samples, std::uint64_t stream, std::uint64_t segment, bool restart) const;
  std::optional<std::string> node_name() const { return status_->node(); }
  std::optional<asr::cloud::availability::FailureRecord> failure() const { return status_->failure.read(); }
  const SessionStatus& status() const { return *status_; }
  const std::shared_ptr<SessionStatus>& shared_status() const { return status_; }
  WeakSessionHandle downgrade() const;

 private:
  friend class WeakSessionHandle;
  friend SessionHandle spawn_session_thread(SessionConfig config);
  struct Link {
    runtime::UnboundedSender<SessionCommand> tx;
  };
  SessionHandle(std::shared_ptr<Link> link, std::shared_ptr<SessionStatus> status)
      : link_(std::move(link)), status_(std::move(status)) {}
  std::shared_ptr<Link> link_;
  std::shared_ptr<SessionStatus> status_;
};

// Keeps neither the session nor its status alive.
class WeakSessionHandle {
 public:
  WeakSessionHandle() = default;
  // None once the session has ended or every handle is gone.
  std::optional<SessionHandle> upgrade() const;

 private:
  friend class SessionHandle;
  std::weak_ptr<SessionHandle::Link> link_;
  std::weak_ptr<SessionStatus> status_;
};

// Starts the "asr-cloud" thread (detached) with its own single-threaded runtime. A thread that
// cannot start is logged; the handle is returned all the same and its commands go nowhere.
SessionHandle spawn_session_thread(SessionConfig config);

// Session threads of this process that have not finished yet.
std::size_t live_session_threads();

// Wall-clock milliseconds since the Unix epoch; 0 for an earlier clock.
std::uint64_t now_ms();
// The host part of a URL; empty when it does not parse.
std::string url_host(std::string_view url);

// ---- the rules of the connection phase, exposed for their tests ----

// The pause after a failed connect: min(500 ms x 2^min(n, 6), 30 s) for the n-th failure in a row.
std::chrono::milliseconds connect_backoff(std::uint32_t n);
// The pause after a missing hello or ready, or a session that died without an answer, for the
// a-th such attempt in a row (counting from 0): 10 s x 2^a below 5, then 300 s.
std::chrono::seconds attempt_backoff(std::uint32_t a);
// The hold of a refused upgrade: "Retry-After" seconds (unsigned decimal of visible characters, a
// leading "+" allowed) clamped to 5 ... 300; else 60 s for 401 and 30 s otherwise.
std::uint64_t refusal_hold_seconds(int status, std::optional<std::string_view> retry_after);
// "auth" (401, 403), "quota" (429), "capacity" (503), "unsupported" (404 on the audio protocol or a
// route with a model), else "gateway".
std::string_view refusal_reason(int status, std::string_view protocol, bool has_model);

}  // namespace kavrel::asr::qwen::cloud
