#pragma once
// One message of the recognition result channel as the result loop reads it:
// a recognition result, a finalize marker (a final with an empty text) or a
// record-only message. The audio router and the pipeline's control paths send
// these for every stream (0 the microphone, 1 the desktop, 2 the game lane)
// into one channel; the result loop is their only consumer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::pipeline::loop {

// kind of a recognition result or finalize marker; 0, 1 and 2 are record-only.
inline constexpr std::uint8_t kResultKind = 3;

// The recogniser's word pieces with their times: a word begins with U+2581;
// each time is in seconds from the start of the analysis audio.
struct TokenTiming {
  std::vector<std::string> tokens;
  std::vector<float> times;
};

struct AsrStreamMessage {
  std::uint8_t kind = kResultKind;
  std::uint32_t stream = 0;
  bool is_final = false;
  std::string text;
  // The text the confidence gate held back.
  std::optional<std::string> gated_text;
  // Why the recogniser produced the result ("profile_switch_finalize", ...).
  std::string trigger;
  std::optional<std::string> detected_language;
  // The language the recognizer was built for or told, when it detected none.
  std::optional<std::string> recognizer_language;
  // When the result was made: a monotonic reading, only meaningful as a difference.
  std::chrono::milliseconds created{0};
  // From the end of the utterance (its speech and the silence that closed it)
  // to the result.
  std::uint64_t latency_ms = 0;
  std::uint64_t decode_ms = 0;
  float confidence = 0.0F;
  bool confidence_measured = false;
  // 0 transducer, 1 autoregressive language model, 2 CTC, 3 Whisper.
  std::uint8_t recogniser_kind = 0;
  // The confidence gate's threshold of the model that heard it, where it has its own.
  std::optional<float> confidence_threshold;
  // The utterance's speech and the silence after it that ended it (0 while speaking).
  std::uint32_t speech_ms = 0;
  std::uint32_t silence_ms = 0;
  // The utterance's speech so far lasted one breath at most: its hypotheses stay one segment.
  bool one_breath = false;
  // A blank interim: the utterance has ended and its final waits for the recognizer of
  // `recognizer_language` to be loaded; its line says so until the final comes.
  bool waits_for_recognizer = false;
  // The collected clip of the utterance (the router keeps microphone clips
  // only with the user's consent), why it was kept, and the client's own
  // reference of the sample.
  std::optional<std::string> audio_upload_id;
  std::optional<std::string> selection_reason;
  std::optional<std::string> client_sample_ref;
  // A final's whole utterance (16 kHz mono), brought while the utterance
  // records want its clip; shared, as the record step hands it to a task.
  std::shared_ptr<const std::vector<float>> utterance_audio;
  // The audio the NPC check judges (16 kHz mono): a final's own audio, or the
  // last seconds of the stream for an interim.
  std::optional<std::vector<float>> analysis_audio;
  // Results of the stream are to be judged; an interim may come flagged
  // without audio, between two analyses.
  bool npc_check = false;
  // The lane that produced the result serves a game source.
  bool game_lane = false;
  std::optional<TokenTiming> token_timing;
};

}  // namespace kavrel::pipeline::loop
