#pragma once
// Texts the loop tracks but never shows: interims judged to be NPC speech
// (by the check or by the stream's cached verdict) and interims whose text
// the router's confidence gate held back. No "asr-result" is emitted and no
// message is opened for them, but their text feeds the stream's segment
// tracker, so the utterance's segmentation stays continuous, and the
// segments they commit may be translated ahead of the utterance's final.
//
// Runs on the loop's task only.

#include <optional>
#include <string>

namespace kavrel::pipeline::loop {
struct AsrStreamMessage;
struct LanguageSettings;
}  // namespace kavrel::pipeline::loop
namespace kavrel::pipeline::stages {
class SegmentStages;
}

namespace kavrel::pipeline::npc {

// Feeds `text` of `message`'s stream to its tracker as an unshown interim and
// dispatches the translations of the segments it commits, unless translation
// is not wanted, the recogniser's measured confidence is under the final
// threshold of its kind, or the dispatch defers. `message_id` is the stream's
// open message id, when it has one.
void track_unshown(stages::SegmentStages& stages, const loop::LanguageSettings& languages,
                   const loop::AsrStreamMessage& message, const std::string& text,
                   std::optional<std::string> message_id);

}  // namespace kavrel::pipeline::npc
