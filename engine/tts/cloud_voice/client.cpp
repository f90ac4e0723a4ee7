/*
 * Speaks sentences through a remote voice node over a socket kept open between them. speak runs
 * the exchange as a task and blocks its own thread, answering the task's cancellation questions
 * until it ends; Exchange::run connects if needed, sends the sentence and gathers audio until the
 * node's end message. open_ahead does the connecting alone. CloudVoiceState carries the
 * connection, the node's lists and the waiting times from call to call without a lock, so calls on
 * one state must not overlap. speak_sentence turns a failure's rest into the time before which
 * may_try refuses.
 */
#include "engine/tts/cloud_voice/client.h"

#include <algorithm>
#include <utility>

#include "core/http/client_identity.h"
#include "core/log/log.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "engine/host/runtime_handle.h"

namespace kavrel::tts::cloud_voice {

namespace asio = boost::asio;
using Duration = host::TimeSource::Duration;
using namespace std::chrono_literals;

namespace {

constexpr Duration kIdleLimit = 45s;
constexpr Duration kReadyLimit = 10s;
constexpr Duration kStallLimit = 5s;
// The longest single wait for a message while a sentence is under way, and so roughly how late a
// cancellation or a missed deadline is noticed.
constexpr Duration kTick = 40ms;

NotSpoken not_spoken(std::string reason, std::uint64_t rest_seconds) {
  return NotSpoken{std::move(reason), std::chrono::seconds(rest_seconds)};
}

// Unicode scalar values of UTF-8 text: the bytes that start a sequence.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string cap_text(const FrameCap& cap) {
  return fmt::format("{{per_weight {}, base {}, min {}, max {}}}", cap.per_weight, cap.base, cap.min, cap.max);
}

std::uint64_t ms_between(Duration from, Duration to) {
  return to > from ? static_cast<std::uint64_t>((to - from).count()) : 0;
}

// The caller's cancellation check, asked from the exchange and answered on the caller's thread
// (the check may read that thread's own state). The exchange holds `asks`; when it ends and drops
// it, the caller stops answering.
struct CheckAsker {
  runtime::UnboundedSender<bool> asks;
  runtime::Receiver<bool> answers;
  bool none = false;  // no check: never cancelled

  asio::awaitable<bool> cancelled() {
    if (none) co_return false;
    // If the question cannot be sent or no answer comes, the sentence counts as not cancelled and
    // goes on.
    if (!asks.send(true)) co_return false;
    auto answer = co_await answers.recv();
    co_return answer.value_or(false);
  }
};

// One attempt's end and what becomes of the connection.
struct Attempt {
  CloudVoiceOutcome outcome;
  bool drop = false;
};

// Dropping is for ends after which the connection can no longer be relied on, such as a failed
// read or a gap in the audio. Keeping is for ends that concern the sentence alone, so the next one
// saves the connecting time.
Attempt dropping(NotSpoken why) { return Attempt{std::move(why), true}; }
Attempt keeping(CloudVoiceOutcome outcome) { return Attempt{std::move(outcome), false}; }

// A connection the next sentence would not use: the node said it drains, or it sat idle too long.
bool stale(const CloudVoiceState& state) {
  return state.connection && (state.draining || state.time->monotonic() - state.last_used > kIdleLimit);
}

class Exchange {
 public:
  Exchange(CloudVoiceState& state, runtime::Runtime& runtime) : state_(state), runtime_(runtime) {}

  // Opens the connection and waits for "ready"; on success the state holds it.
  asio::awaitable<std::optional<NotSpoken>> connect() {
    // `voice_url` must be set by now; speak and open_ahead both see to that before they start the
    // task.
    gateway::ConnectParams params{*state_.voice_url, std::string(kVoiceProtocol), kRefusalRestSeconds};
    auto opened = co_await gateway::connect(std::move(params), runtime_, state_.time);
    if (!opened) co_return not_spoken(std::move(opened.error().message), opened.error().retry_after.seconds);
    auto socket = std::make_unique<gateway::Socket>(std::move(*opened));

    const VoiceClientMsg hello = Hello{"", http::client_identity().version};
    auto said = co_await send_message(*socket, hello, runtime_, state_.time);
    if (!said) co_return not_spoken(std::move(said.error()), 15);

    std::optional<Ready> ready;
    {
      runtime::CancellationToken until;
      // One limit covers the whole wait, so stray messages before "ready" do not extend it. When
      // it expires, it cancels the token and the pending read comes back as ReadTimedOut.
      host::Deadline limit(runtime_.executor(), state_.time, kReadyLimit, [until] { until.cancel(); });
      while (!ready) {
        const std::optional<runtime::CancellationToken> wait = until;
        Incoming in = co_await next_message(*socket, wait);
        if (std::holds_alternative<gateway::ReadTimedOut>(in)) co_return not_spoken("no ready from node", 15);
        if (std::holds_alternative<gateway::Closed>(in)) co_return not_spoken("closed before ready", 15);
        if (auto* failure = std::get_if<gateway::ReadFailure>(&in)) co_return not_spoken(std::move(failure->message), 15);
        auto* message = std::get_if<VoiceServerMsg>(&in);
        if (!message) continue;  // audio before "ready"
        if (auto* error = std::get_if<Error>(&message->value))
          co_return not_spoken(error->code + ": " + error->message, 60);
        // The node's wish is raised to at least 5 seconds: 2 becomes 5, while 30 stays 30.
        if (auto* drain = std::get_if<Drain>(&message->value))
          co_return not_spoken("node draining", std::max<std::uint64_t>(drain->retry_after_s, 5));
        if (auto* r = std::get_if<Ready>(&message->value)) ready = std::move(*r);
        // "start", "end" and "pong" before "ready" are skipped.
      }
    }
    if (ready->audio.format != "pcm_s16le" || ready->audio.rate == 0)
      co_return not_spoken(fmt::format("unsupported audio {} at {} Hz", ready->audio.format, ready->audio.rate), 600);
    // A differing cap is only logged; the connection is used all the same.
    if (!(ready->cap == kDeviceFrameCap))
      log::warn("[TTS] cloud voice: node {} caps a sentence with {}, this device with {}", ready->node,
                cap_text(ready->cap), cap_text(kDeviceFrameCap));
    log::info("[TTS] cloud voice: connected to {} ({} languages, {} presets)", ready->node, ready->langs.size(),
              ready->voices.size());
    // The state is written only after "ready" has passed its checks, so a failed attempt leaves no
    // half-open connection in it. The node's name also tells open_ahead that a connection has
    // succeeded before.
    state_.connection = std::move(socket);
    state_.node = std::move(ready->node);
    state_.langs = std::move(ready->langs);
    state_.voices = std::move(ready->voices);
    state_.rate = ready->audio.rate;
    state_.last_used = state_.time->monotonic();
    state_.draining = false;
    co_return std::nullopt;
  }

  // Steps from the old connection's check to the end of the sentence.
  asio::awaitable<Attempt> run(std::string text, std::string lang, std::string preset, std::uint32_t seed,
                               std::shared_ptr<CheckAsker> check) {
    if (stale(state_)) state_.connection.reset();
    if (!state_.connection) {
      auto failed = co_await connect();
      // There is nothing to drop here, because connect stores the socket only on success.
      if (failed) co_return Attempt{std::move(*failed), false};
    }
    // A rest of 0 marks a refusal that belongs to this sentence: speak_sentence sets no waiting
    // time, and the next sentence may go out at once.
    if (!contains(state_.langs, lang)) co_return keeping(not_spoken("the node does not speak this language", 0));
    if (!contains(state_.voices, preset)) {
      // The voice a player starts with is the application's default preset: where the node has no
      // voice of that name, its first voice speaks (a preset chosen by name is the player's own).
      if (preset != kStartingPreset || state_.voices.empty())
        co_return keeping(not_spoken("the node does not have this preset", 0));
      preset = state_.voices.front();
    }
    if (char_count(text) > kMaxSentenceChars) co_return keeping(not_spoken("sentence over the text limit", 0));

    // Each sentence gets its own id, by which the loop below tells its audio and end message from
    // leftovers of an earlier one on the same connection.
    const std::uint64_t id = state_.next_id++;
    // Taken before `text` is moved into the message.
    const Duration deadline = sentence_deadline(text);
    const Duration start = state_.time->monotonic();
    const VoiceClientMsg say = Say{id, std::move(text), std::move(lang), std::move(preset), seed};
    // A text the writer refuses (not UTF-8) is the sentence's fault: nothing was sent and the
    // connection is as good as before.
    if (auto probe = encode(say); !probe) co_return keeping(not_spoken("send: " + probe.error(), 0));
    auto sent = co_await send_message(*state_.connection, say, runtime_, state_.time);
    if (!sent) co_return dropping(not_spoken(std::move(sent.error()), 15));

    const VoiceClientMsg cancel = Cancel{id};
    Spoken spoken;
    spoken.rate = state_.rate;
    std::uint32_t frames = 0;
    bool last_seen = false;
    Duration last_message = start;
    for (;;) {
      // Cancellation is asked about before the time limits, so a sentence that is both cancelled
      // and late ends as Cancelled and causes no rest. The connection stays, and audio still on
      // its way is skipped later by its id.
      if (co_await check->cancelled()) {
        (void)co_await send_message(*state_.connection, cancel, runtime_, state_.time);
        co_return keeping(Cancelled{});
      }
      const Duration now = state_.time->monotonic();
      // Once audio has begun, only the gap since the last message counts, and a message of another
      // kind also renews it.
      if (frames > 0 && now - last_message > kStallLimit) co_return dropping(not_spoken("audio stalled", 30));
      // The sentence deadline applies to the first frame alone; a long sentence may run past it as
      // long as messages keep coming.
      if (frames == 0 && now - start >= deadline) {
        (void)co_await send_message(*state_.connection, cancel, runtime_, state_.time);
        co_return keeping(not_spoken("no audio by the deadline", 60));
      }

      Incoming in = gateway::ReadTimedOut{};
      {
        // Every read gets a new token, since the one before may already have been cancelled by its
        // tick. A timeout here is no failure: it just leads back to the checks at the top.
        runtime::CancellationToken until;
        host::Deadline tick(runtime_.executor(), state_.time, kTick, [until] { until.cancel(); });
        const std::optional<runtime::CancellationToken> wait = until;
        in = co_await next_message(*state_.connection, wait);
      }
      if (std::holds_alternative<gateway::ReadTimedOut>(in)) continue;
      last_message = state_.time->monotonic();
      if (auto* failure = std::get_if<gateway::ReadFailure>(&in)) co_return dropping(not_spoken(std::move(failure->message), 15));
      if (std::holds_alternative<gateway::Closed>(in)) co_return dropping(not_spoken("closed by node", 15));
      if (auto* audio = std::get_if<AudioBytes>(&in)) {
        auto frame = wire::decode_voice_frame(std::string_view(audio->bytes));
        if (!frame) co_return dropping(not_spoken(std::move(frame.error()), 60));
        if (frame->id != id) continue;  // late audio of an abandoned sentence
        // `frames` is the number expected next: after frames 0 and 1 it is 2, so a repeated 1, a
        // jump to 3 or anything after the last frame ends the attempt. Joining the samples
        // regardless would give audible damage.
        if (frame->seq != frames || last_seen) co_return dropping(not_spoken("gap in the audio", 30));
        if (frame->seq == 0) spoken.first_audio_ms = ms_between(start, last_message);
        ++frames;
        last_seen = frame->last;
        spoken.samples.insert(spoken.samples.end(), frame->samples.begin(), frame->samples.end());
        continue;
      }
      // The other kinds of Incoming have been dealt with above, so this get finds a server
      // message.
      auto& message = std::get<VoiceServerMsg>(in).value;
      if (auto* end = std::get_if<End>(&message)) {
        if (end->id != id) continue;
        switch (end->reason) {
          case VoiceEndReason::Done:
            // "Done" is believed only when the frame marked last has arrived and there is sound;
            // otherwise a cut-off sentence would pass as complete.
            if (!last_seen || spoken.samples.empty())
              co_return dropping(not_spoken("done without its last chunk", 30));
            spoken.total_ms = ms_between(start, last_message);
            spoken.synth_ms = end->ms.synth;
            spoken.queue_ms = end->ms.queue;
            co_return keeping(std::move(spoken));
          case VoiceEndReason::Cancelled: co_return keeping(Cancelled{});
          case VoiceEndReason::Cap: co_return keeping(not_spoken("cap", 0));
          // The node's wait is held between 5 and 600 seconds: 2 becomes 5, 900 becomes 600, and
          // no value means 30.
          case VoiceEndReason::Busy:
            co_return keeping(not_spoken(
                "busy", end->retry_after_s ? std::clamp<std::uint64_t>(*end->retry_after_s, 5, 600) : 30));
          case VoiceEndReason::Refused: co_return keeping(not_spoken("refused: " + end->code.value_or(""), 0));
          case VoiceEndReason::Error: co_return keeping(not_spoken("engine error: " + end->code.value_or(""), 30));
        }
      } else if (auto* error = std::get_if<Error>(&message)) {
        co_return dropping(not_spoken(error->code + ": " + error->message, 30));
      } else if (std::holds_alternative<Drain>(message)) {
        // The sentence under way may still finish. The connection is closed by exchange after a
        // spoken or cancelled sentence, or else by the stale check before the next use.
        state_.draining = true;
      }
      // "start", "pong" and "ready" are skipped.
    }
  }

 private:
  CloudVoiceState& state_;
  runtime::Runtime& runtime_;
};

// The whole exchange as one task; `check` lives in this frame, so the caller's answering loop
// ends when the task does.
asio::awaitable<Attempt> exchange(CloudVoiceState& state, runtime::Runtime& runtime, std::string text,
                                  std::string lang, std::string preset, std::uint32_t seed,
                                  std::shared_ptr<CheckAsker> check) {
  Exchange run(state, runtime);
  Attempt attempt = co_await run.run(std::move(text), std::move(lang), std::move(preset), seed, std::move(check));
  // The idle time counts from the end of an attempt, so a long sentence does not make its own
  // connection look stale.
  state.last_used = state.time->monotonic();
  const bool finished = std::holds_alternative<Spoken>(attempt.outcome) ||
                        std::holds_alternative<Cancelled>(attempt.outcome);
  if (attempt.drop || (finished && state.draining)) state.connection.reset();
  co_return attempt;
}

// The connection alone, opened when the state has no fresh one.
asio::awaitable<std::optional<NotSpoken>> opening(CloudVoiceState& state, runtime::Runtime& runtime) {
  if (stale(state)) state.connection.reset();
  if (state.connection) co_return std::nullopt;
  Exchange run(state, runtime);
  co_return co_await run.connect();
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> send_message(gateway::Socket& socket, const VoiceClientMsg& message,
                                                               runtime::Runtime& runtime,
                                                               std::shared_ptr<host::TimeSource> time) {
  // A message that cannot be encoded returns before the socket is touched. run encodes once
  // beforehand to tell that case, which keeps the connection, from a failed send, which drops it.
  auto text = encode(message);
  if (!text) co_return std::unexpected("send: " + text.error());
  co_return co_await gateway::send_text(socket, std::move(*text), runtime, std::move(time));
}

// Binary frames are passed on undecoded, since run knows which sentence they should belong to.
// Text that does not parse becomes a ReadFailure, so callers treat it like a broken read.
asio::awaitable<Incoming> next_message(gateway::Socket& socket, std::optional<runtime::CancellationToken> until) {
  gateway::FrameOutcome frame = co_await gateway::read_frame(socket, until);
  if (auto* raw = std::get_if<gateway::RawFrame>(&frame)) {
    if (raw->binary) co_return AudioBytes{std::move(raw->data)};
    auto message = VoiceServerMsg::deserialize(raw->data);
    if (!message) co_return gateway::ReadFailure{"bad frame: " + message.error().text()};
    co_return std::move(*message);
  }
  if (auto* failure = std::get_if<gateway::ReadFailure>(&frame)) co_return std::move(*failure);
  if (std::holds_alternative<gateway::Closed>(frame)) co_return gateway::Closed{};
  co_return gateway::ReadTimedOut{};
}

// Only lower-case ASCII letters, digits, "_" and "-" pass, in 1 to 32 bytes. speak checks this
// first, so a bad name costs no connection.
bool is_preset_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::chrono::milliseconds sentence_deadline(std::string_view text) {
  const float chars = static_cast<float>(char_count(text));
  // Grows with the length between 4 and 10 seconds: 10 characters give 3.2, raised to 4; 50 give
  // 8; 100 give 14, cut to 10.
  const float seconds = std::clamp(2.0F * (1.0F + 0.06F * chars), 4.0F, 10.0F);
  return std::chrono::milliseconds(std::lround(seconds * 1000.0F));
}

// Only answers whether the rest is over. speak and speak_sentence do not ask it, so a caller that
// wants to honour the rest must do so first.
bool may_try(const CloudVoiceState& state) {
  if (!voice_url()) return false;
  if (!state.rest_until) return true;
  const auto time = state.time ? state.time : host::system_time();
  return time->monotonic() >= *state.rest_until;
}

CloudVoiceOutcome speak(CloudVoiceState& state, std::string_view text, std::string_view lang,
                        std::string_view preset, std::uint32_t seed, const CancelCheck& cancelled) {
  if (!is_preset_name(preset)) return not_spoken("not a preset name", 0);
  if (!state.voice_url) state.voice_url = voice_url();
  if (!state.voice_url) return not_spoken("no gateway", 600);
  runtime::Runtime* runtime = state.runtime ? state.runtime : host::global();
  if (!runtime) return not_spoken("no task runtime for the cloud voice", 15);
  if (!state.time) state.time = host::system_time();

  auto [asks_tx, asks_rx] = runtime::unbounded_channel<bool>();
  auto [answers_tx, answers_rx] = runtime::unbounded_channel<bool>();
  auto check = std::make_shared<CheckAsker>(CheckAsker{std::move(asks_tx), std::move(answers_rx), !cancelled});
  // The task works on `state` and the runtime by reference, so this function has to join it before
  // returning.
  auto task = runtime->spawn(exchange(state, *runtime, std::string(text), std::string(lang), std::string(preset),
                                      seed, std::move(check)));
  // Answers each ask on this thread until the task ends and drops its end of the channel.
  while (asks_rx.recv_blocking()) (void)answers_tx.send(cancelled());
  auto done = task.join();
  if (!done) {
    // A task that did not complete may have stopped in the middle of an exchange, so its
    // connection is not reused.
    state.connection.reset();
    return not_spoken("cloud voice task: " + done.error().message, 15);
  }
  return std::move(done->outcome);
}

// Returns nothing when a connection is ready, else the reason. A failure holds back later nudges
// only and leaves `rest_until` alone, so a real sentence may still try at once.
std::optional<std::string> open_ahead(CloudVoiceState& state, Ahead why) {
  if (!may_try(state)) return std::string("the cloud voice is not to be tried now");
  if (!state.voice_url) state.voice_url = voice_url();
  if (!state.voice_url) return std::string("no gateway");
  runtime::Runtime* runtime = state.runtime ? state.runtime : host::global();
  if (!runtime) return std::string("no task runtime for the cloud voice");
  if (!state.time) state.time = host::system_time();
  // Being asked once is remembered, and later nudges then go ahead. Without it a nudge connects
  // only if a node has been reached before.
  if (why == Ahead::asked) state.ahead_asked = true;
  if (why == Ahead::nudge && !state.ahead_asked && state.node.empty()) return std::string("not asked for");
  if (why == Ahead::nudge && state.ahead_held_until && state.time->monotonic() < *state.ahead_held_until)
    return "held after: " + state.ahead_failure;
  state.ahead_held_until.reset();
  auto task = runtime->spawn(opening(state, *runtime));
  auto done = task.join();
  std::optional<std::string> failed;
  std::chrono::seconds hold{15};
  if (!done) {
    state.connection.reset();
    failed = "cloud voice task: " + done.error().message;
  } else if (*done) {
    failed = std::move((*done)->reason);
    // The hold follows the failure's own rest; 0 sets none, so the next nudge tries again.
    hold = (*done)->rest;
  }
  if (failed && hold.count() > 0) state.ahead_held_until = state.time->monotonic() + hold;
  // Logged only when the reason changes, which keeps repeated nudges from filling the log; the
  // comparison needs the old text, so it comes before the update.
  if (failed && *failed != state.ahead_failure)
    log::info("[TTS] cloud voice: not connected ahead of the first sentence ({})", *failed);
  state.ahead_failure = failed.value_or("");
  return failed;
}

CloudVoiceOutcome speak_sentence(CloudVoiceState& state, std::string_view text, std::string_view lang,
                                 std::string_view preset, std::uint32_t seed, const CancelCheck& cancelled) {
  CloudVoiceOutcome outcome = speak(state, text, lang, preset, seed, cancelled);
  if (auto* missed = std::get_if<NotSpoken>(&outcome)) {
    log::info("[TTS] cloud voice: {} sentence not spoken ({}); resting {} s", lang, missed->reason,
              missed->rest.count());
    const auto time = state.time ? state.time : host::system_time();
    // A miss with a rest of 60 at 100 s on the monotonic clock makes may_try refuse until 160 s. A
    // rest of 0 leaves an earlier time as it was.
    if (missed->rest.count() > 0) state.rest_until = time->monotonic() + missed->rest;
  }
  return outcome;
}

}  // namespace kavrel::tts::cloud_voice
