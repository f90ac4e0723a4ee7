#pragma once
// The synthetic models generated for this build (scripts/gen-test-models), and
// speech to feed them (write_speech_wav, synthesize_speech).

#include <filesystem>
#include <string>

#include "tests/runtimes/runtime_support.h"

namespace kavrel::test {

// The folder of one generated family: "zipformer2_streaming", "offline_transducer",
// "nemo_ctc", "ct_transformer_punct", "sat_segmenter", ... (scripts/test_models/<family>.py).
std::filesystem::path test_model_dir(const std::string& family);

}  // namespace kavrel::test
