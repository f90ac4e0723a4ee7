#pragma once
// Closing a stream's open message at a finalize marker (a final with an empty
// text, sent when the confidence gate holds back a doubtful final or when a
// profile switch forces the stream's utterance out). The host turns the
// stream's current message into a final line as it stands
// ("finalize-current-messages"), and the stream's next result opens a new
// message. Segment translations still running for segments the host already
// shows are handed to a patcher task, which delivers them under the old
// message id; everything else the stream's stages held goes.
//
// Runs on the loop's task only; the patcher is a task of its own that shares
// only the host sink and the stop flag.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/join_handle.h"
#include "engine/pipeline/translated_message.h"

namespace kavrel::host {
class EventSink;
}
namespace kavrel::pipeline::loop {
struct AsrStreamMessage;
struct LanguageSettings;
}

namespace kavrel::pipeline::stages {

class SegmentStages;

// Why a line stands untranslated when the confidence gate held its final back: the translation
// error of the finals that close its utterance ("translation-result"), and the flag of its closing
// event ("finalize-current-messages").
inline constexpr std::string_view kHeldBack = "held_back";
// Why a live line has no words yet: its utterance has ended and waits for the recognizer of its
// language to be loaded (the translation error of that line, "translation-result").
inline constexpr std::string_view kWaitingForModel = "waiting_for_model";

// A shown segment whose translation was still running when its message closed.
struct HandedOffSegment {
  std::string text;
  std::uint32_t segment = 0;
  runtime::JoinHandle<std::expected<std::string, std::string>> task;
};

// What the patcher delivers: each segment's translation, in segment order, as
// a final "translation-result" with the id "{message_id}-seg-{n}".
struct PatcherJob {
  std::vector<HandedOffSegment> segments;
  std::string message_id;
  std::string source_language;
  std::string target_language;
  std::uint32_t stream = 0;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<host::EventSink> host;
};

// Starts a patcher task; it is not one of the loop's jobs and outlives the loop.
using PatcherLauncher = std::function<void(PatcherJob)>;

// The languages of a marker's late output: its language label ("auto" when
// it has none) and the target the session's settings give for the stream
// (each setting read under the settings' read lock; defaults when absent).
struct MarkerLanguages {
  std::string source;
  std::string target;
};
MarkerLanguages marker_languages(const loop::LanguageSettings* settings, const loop::AsrStreamMessage& marker);

// A final line of `marker`'s utterance that the confidence gate held back: from its stream, in
// `languages`, untranslated, its translation error kHeldBack (id, time and text are the caller's).
TranslatedMessage held_back_line(const loop::AsrStreamMessage& marker, const MarkerLanguages& languages);

// The closing sequence for a marker of stream S: drops S's live-tail
// translation, hands the shown segments' running translations to a patcher
// (only while S has an open message and there is a host sink), aborts the
// rest, clears S's tracker, shown segments, failed and finished
// translations, forgets S's message id and, when S had an open message, logs
// the rotation and emits "finalize-current-messages" {"stream_id": S}; for a
// final the confidence gate held back, also "message_id" (the closed
// message's id) and "held_back": true, after a final "translation-result" of
// each of its shown lines that was not final yet and whose translation is not
// handed to the patcher: its text as shown, no translation, the translation
// error kHeldBack.
// `had_message` tells whether the loop closed an open message of S.
void close_open_message(SegmentStages& stages, const loop::AsrStreamMessage& marker, bool had_message);

}  // namespace kavrel::pipeline::stages
