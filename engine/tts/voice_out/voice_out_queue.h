#pragma once
// The road into the voice-out worker: translated text cut into speakable
// segments, pre-render asks, the flush and the speech-onset nudge, each sent on
// the service's voice-out queue without ever blocking (a full queue or a gone
// worker drops the command). Also the two voice-out notices, the opening of the
// monitor and preview outputs with their fallback to the default output, and
// the rule by which those outputs follow the user's own output device.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tts/output/voice_out_sink.h"
#include "platform/audio/audio_host.h"

namespace kavrel::tts {
class TtsService;
struct TtsSharedState;
}  // namespace kavrel::tts

namespace kavrel::tts::voice_out {

// The process-wide voice-out epoch: every flush and stop moves it on; speech queued or started
// under an older value is stale (the synthesis thread's cancellation reads the same counter).
std::atomic<std::uint64_t>& voice_out_epoch() noexcept;

// Speaks a translated text: its sentences (the whole text when it has fewer than two), each queued
// as a segment that was not requested.
void enqueue_text(const TtsService& service, std::string_view text, std::string_view language);
// Queues one segment when voice out is on and the host does not play itself. A segment in a
// language synthesis does not speak is counted skipped. Unless `requested`, the segment counts in
// queued_segments until the worker takes it; a full queue drops it (counted skipped), so does a
// gone worker (not counted), each with its warning.
void enqueue_segment(const TtsService& service, std::string_view text, std::string_view language, bool requested);
// Asks the worker to render a text ahead of time (voice out on, a speakable language, GPU memory
// not short); dropped silently when the queue does not take it.
void prerender(const TtsService& service, std::string_view text, std::string_view language,
               bool gpu_memory_tight);
// "voice.flush": moves the epoch on, cancels every synthesis in flight and tells the worker to stop.
void flush_speech(const TtsService& service);
// A microphone final was recognised: the worker prepares the engine when voice out is on, or when
// prewarm on speech is set and residency is not off.
void nudge(const TtsService& service);

// Tells the host once that the virtual microphone is missing; again only after the flag was cleared
// (voice out switched, the worker reopening its output).
void notice_no_cable(TtsSharedState& shared);

// An output for the monitor or the preview: the named output, or the default output when a named
// one is not present (with a warning); any other result unchanged.
std::expected<std::unique_ptr<VoiceOutSink>, SinkOpenError> open_output(platform::audio::Host& host,
                                                                        const std::optional<std::string>& name);

// Before the worker uses the monitor ("sidetone") or preview ("preview") output: the target is the
// user's output when one is named and present, else the system's default output. An open stream
// on another device is closed (logged), so the worker reopens it on the target. Nothing happens
// when no stream is open or the default output cannot be read.
void follow_user_output(platform::audio::Host& host, std::unique_ptr<VoiceOutSink>& stream,
                        const std::optional<std::string>& user_output, std::string_view label);

}  // namespace kavrel::tts::voice_out
