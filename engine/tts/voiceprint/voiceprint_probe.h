#pragma once
// Probing a learned voice before it is used. Voice learning writes a candidate
// recording beside the learned voice and tells the synthesis worker; on the
// worker's idle timeouts the local engine speaks two fixed sentences with it,
// one per timeout. A candidate whose sentences both stay well under their frame
// budget becomes "my voice"; one that makes the engine run on is deleted and
// learning goes on from the longest segment gathered so far. The same two
// sentences answer a voice check: does a given recording render cleanly?
//
// Everything here runs on the synthesis worker's thread, over the worker's own
// SpeakWorker (its engine slot, load and synthesis) and a ProbeState it keeps
// beside it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tts/service/tts_service.h"
#include "engine/tts/worker/voice_out_speak.h"

namespace kavrel::tts::voice_out {

// One fixed sentence a voice is tried with.
struct ProbeSentence {
  std::string_view language;
  std::string_view text;
};

// The sentences, in the order they are tried.
inline constexpr std::array<ProbeSentence, 2> kProbeSentences{{
    {"zh", "现在测试一下这个声音是否稳定，我们再多说几句话，看看整句话念完之后效果怎么样。"},
    {"en", "Testing one two three, and a slightly longer sentence to check that the voice stays stable all the way "
           "through."},
}};

// The worker-local state of the candidate being probed.
struct ProbeState {
  std::optional<std::filesystem::path> candidate;  // none: no candidate waits
  std::size_t next = 0;                            // index of the next sentence to try
};

// Whether `samples` rendered for `sentence` at `rate` pass: at least one sample, and fewer frames
// than the sentence's budget.
bool probe_passes(const ProbeSentence& sentence, std::size_t samples, std::int32_t rate) noexcept;

// Renders the sentence whole with the worker's engine (or its `synthesis.whole`), its sampling
// settings, the sentence's budget and `voice`; whether it passes. A synthesis error fails it.
bool render_probe(SpeakWorker& worker, const ProbeSentence& sentence, const std::filesystem::path& voice);

// The CandidateReady command: the candidate recording beside the learned voice becomes the
// candidate (tried from the first sentence) when it exists; otherwise the validating flag is cleared
// and an earlier candidate stays.
void on_candidate_ready(ProbeState& state, TtsSharedState& shared);

// Whether the worker should wait only briefly: a candidate waits and no segment is queued.
bool probe_waiting(const ProbeState& state, const TtsSharedState& shared) noexcept;

// On a wait timeout of the worker: with a candidate and voice out enabled (or learning asked for),
// tries its next sentence unless a segment is queued. Returns whether the timeout was taken here
// (a candidate exists and voice out or learning is on); the idle rules run when it was not.
bool probe_on_timeout(ProbeState& state, SpeakWorker& worker);

// One probe round: drops a candidate nobody wants any more, makes the engine ready (drops the
// candidate when it cannot), tries the next sentence and, after the last or a failure, adopts or
// rejects the candidate.
void probe_candidate(ProbeState& state, SpeakWorker& worker);

// The CheckVoice command: true when both sentences render cleanly in the voice, false when one
// does not; "synthesis payloads missing" or "synthesis could not load" when no engine is at hand.
std::expected<bool, std::string> check_voice(SpeakWorker& worker, const std::filesystem::path& voice);
// The same, handing the answer to the command's reply (a reply nobody waits for is dropped).
void check_voice(SpeakWorker& worker, const command::CheckVoice& ask);

}  // namespace kavrel::tts::voice_out
