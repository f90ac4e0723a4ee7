#pragma once
// A final the confidence gate held back closes its utterance with a finalize
// marker that carries the held text. Such texts are useful training material
// precisely because the recognizer was unsure of them: with the user's
// consent for training samples (the submission admits samples) and a
// reference to the utterance's collected audio, the held text is offered as a
// recognition-only sample, without a translation.
//
// Runs on the loop's task only.

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/pipeline/collect/training_sample.h"
#include "engine/pipeline/loop/asr_message.h"

namespace kavrel::pipeline::loop {
struct LanguageSettings;
}

namespace kavrel::pipeline::stages {

inline constexpr std::string_view kGatedProcessingMode = "asr_only_conf_gated";

struct GatedSamplePorts {
  // The pipeline's submission; none: no samples.
  collect::TrainingSampleSubmission* submission = nullptr;
  // The recognition engine's report on a stream; absent without an engine.
  std::function<std::optional<collect::RecognizerReport>(std::uint32_t)> recognizer;
  const loop::LanguageSettings* languages = nullptr;
};

// The sample context a result carries: its audio upload id (the collected
// clip), its client sample reference and the clip's selection reason.
collect::SampleContext sample_context_of(const loop::AsrStreamMessage& message);

// Offers the marker's held text as a sample: nothing unless the submission
// admits samples and the context names a sample id (the audio upload id,
// else the client sample reference, taken out of `context`). True when a
// sample was handed to the submission.
bool offer_gated_sample(const GatedSamplePorts& ports, const loop::AsrStreamMessage& marker,
                        collect::SampleContext& context);

}  // namespace kavrel::pipeline::stages
