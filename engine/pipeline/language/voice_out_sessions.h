#pragma once
// The carriers of voice out's language decisions (voice_out_lang.h): a
// voice-out session per run of the result loop with its session channel, and
// per-service bindings with a speak queue.
//
// - Session: start_session opens a new session channel (closing the previous
//   one) and, when the host has a voice-out service, registers a binding for
//   it, cancelling older bindings of the same service. end_session releases
//   the channel if it is still current and unregisters that session's
//   bindings.
// - Session channel: finals and segments that meet no binding. Its consumer
//   drops what is older than 10 s or from before a flush of voice output, and
//   hands the rest to the voice-out queue, translating first where the plan
//   says so. No skips are reported on this road.
// - Speak queue: one consumer per binding speaks its jobs one at a time, in
//   queue order; a job that went stale (voice out off, the service replaced,
//   more than 10 s old, the binding cancelled) ends as a "stale" skip, and a
//   binding translation's failure as its own skip.
//
// The three mutexes (current session, registry, each binding's claim ring)
// are never held together. Consumers run as tasks on the runtime; speaking
// and the readiness check run on its blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/channel.h"
#include "core/runtime/oneshot.h"
#include "engine/pipeline/language/voice_out_lang.h"

namespace kavrel::host {
class TimeSource;
}
namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::pipeline::translation {
class MtClient;
}

namespace kavrel::pipeline::voice_out_lang {

// Longest wait for a translation made for voice out.
inline constexpr std::chrono::milliseconds kVoiceOutTranslationLimit{8'000};

// The voice-out queue of speech synthesis: its flush epoch and the hand-over
// of a text to speak (split into pieces; a full queue drops).
class VoiceOutQueue {
 public:
  virtual ~VoiceOutQueue() = default;
  virtual std::uint64_t epoch() const = 0;
  virtual void enqueue_text(std::string_view text, std::string_view language) = 0;
};

// The queue of a build without speech synthesis: epoch 0; every text is
// refused with a debug line saying that synthesis is not available.
std::shared_ptr<VoiceOutQueue> unavailable_voice_out_queue();

// What the sessions reach of the host: where skips go, and the host's
// voice-out service (asked on every decision; none: the host has none).
struct VoiceOutHost {
  std::shared_ptr<host::EventSink> events;
  std::function<std::shared_ptr<VoiceOutService>()> service;
  std::shared_ptr<VoiceOutService> current_service() const { return service ? service() : nullptr; }
};

// What a session's consumers and translations run on.
struct SessionPorts {
  // None: no consumer runs, so nothing is spoken.
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<translation::MtClient> client;
  // The voice-out queue; the unavailable one when null.
  std::shared_ptr<VoiceOutQueue> queue;
  // Whether the translation quota hold is in force; never when empty.
  std::function<bool()> quota_held;
  // Monotonic time and sleeps; the system clock when null.
  std::shared_ptr<host::TimeSource> time;
};

// Session channel items.
struct SpeakMessage {
  std::string text;
  std::string language;
};
struct TranslateAndSpeak {
  VoiceOutPlan plan;
};
using VoiceOutMessage = std::variant<SpeakMessage, TranslateAndSpeak>;

// The outcome of a binding translation: the text to speak, or the skip.
using BindingOutcome = std::variant<std::string, Skip>;

// Speak-queue items.
struct ReadyJob {
  std::string text;
  std::string language;
  std::string utterance_id;
  bool is_segment = false;
  std::uint32_t segment = 0;
  VoiceOutService::Identity identity;
  std::chrono::milliseconds queued_at{0};
};
struct AwaitingJob {
  std::shared_ptr<runtime::OneshotReceiver<BindingOutcome>> slot;
  std::string target;
  std::string utterance_id;
  VoiceOutService::Identity identity;
  std::chrono::milliseconds arrived_at{0};
};
using VoiceOutJob = std::variant<ReadyJob, AwaitingJob>;

// The binding of one voice-out service for one session.
struct VoiceOutBinding {
  std::shared_ptr<VoiceOutService> service;
  std::shared_ptr<host::EventSink> events;
  SessionPorts ports;
  std::optional<runtime::UnboundedSender<VoiceOutJob>> queue;
  // Shared with the binding's consumer, which never holds the binding itself
  // (that would keep its queue open for ever).
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // Finals whose binding translation is still awaited.
  std::shared_ptr<std::atomic<std::uint32_t>> waiting = std::make_shared<std::atomic<std::uint32_t>>(0);
  ClaimRing claims;
};

// The voice-out sessions and the binding registry. The engine uses one
// process-wide instance (global()); tests make their own.
class VoiceOutSessions {
 public:
  static VoiceOutSessions& global();

  // Starts a session (see above); the first session's id is 1.
  std::uint64_t start_session(const VoiceOutHost& host, SessionPorts ports);
  void end_session(std::uint64_t session_id);
  // The binding of the host's service (the latest registered), while voice out is on.
  std::shared_ptr<VoiceOutBinding> binding_for(const VoiceOutHost& host) const;
  // Queues on the current session channel, stamped with the epoch and the
  // time; dropped without a session or once its channel is closed.
  void send(VoiceOutMessage message);

  // One final handed to voice out: spoken by another road, skipped (once per
  // utterance), translated into the output language by a binding
  // translation, or sent for translation on the session channel. Never waits
  // for the translation.
  void bind_final(const VoiceOutHost& host, std::string_view utterance_id, std::string_view text,
                  const std::optional<std::string>& detected, const std::optional<std::string>& translation_language);

  // The output language a finished segment is checked against: none while
  // the host has no service or voice out is off or inactive; "follow" when
  // the service sets none.
  std::optional<std::string> segment_language(const VoiceOutHost& host) const;
  // A finished segment's translation: through the speak gate, then with a
  // binding claimed once and queued as a ready job (queued at `at`), without
  // one sent as a speak message.
  void offer_segment(const VoiceOutHost& host, std::string_view utterance_id, std::uint32_t segment,
                     std::string_view text, std::string_view language, std::chrono::milliseconds at);

 private:
  struct Envelope {
    VoiceOutMessage message;
    std::uint64_t epoch = 0;
    std::chrono::milliseconds sent_at{0};
  };
  struct Entry {
    const VoiceOutService* key = nullptr;
    std::uint64_t session_id = 0;
    std::shared_ptr<VoiceOutBinding> binding;
  };
  struct Current {
    std::optional<runtime::UnboundedSender<Envelope>> sender;
    std::uint64_t id = 0;
    SessionPorts ports;
  };

  static boost::asio::awaitable<void> run_session_consumer(runtime::Receiver<Envelope> messages, VoiceOutHost host,
                                                           SessionPorts ports);

  mutable std::mutex session_lock_;
  Current current_;
  std::uint64_t counter_ = 0;

  mutable std::mutex registry_lock_;
  std::vector<Entry> registry_;
};

}  // namespace kavrel::pipeline::voice_out_lang
