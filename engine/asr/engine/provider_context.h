#pragma once
// Where a recognizer build may run: a snapshot of the execution-provider
// situation taken before each build, and the FP16 add-on downloads that hold
// back an INT8 build of the same language. This build has no GPU execution
// provider, so the snapshot never offers one and the GPU stream census stays 0.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/inference/gpu/gpu_validation.h"

namespace kavrel::asr::engine {

struct ProviderContext {
  std::uint64_t concurrent = 0;       // streams with a recognizer entry
  std::uint64_t gpu_streams = 0;      // process-wide streams registered on a GPU provider
  std::uint64_t current_on_gpu = 0;   // the requesting stream's entry runs on a GPU provider
  std::uint64_t gpu_lane_builds = 0;  // 0 or 1: the GPU-lane stream already runs on a GPU provider
  inference::VerdictState dml_validated = inference::VerdictState::no_verdict;
  bool gpu_available = false;
  bool sherpa_dml_capable = false;
  bool gpu_lane = false;
};

// Process-wide count of streams whose recognizer runs on a GPU provider.
std::atomic<std::uint64_t>& gpu_stream_census();
// "None", "Some(true)" or "Some(false)".
std::string verdict_debug(inference::VerdictState state);
// The "[EP] auto-provider context: ..." log line of a snapshot.
std::string describe_provider_context(const ProviderContext& context);

// The FP16 add-on resource of a language's base model, when the language has one.
std::optional<std::string_view> fp16_addon_for_language(std::string_view language);

// The process-wide set of FP16 add-ons being downloaded.
void note_fp16_addon_pending(std::string_view addon_id);
void note_fp16_addon_arrived(std::string_view addon_id);
bool fp16_addon_pending(std::string_view addon_id);

}  // namespace kavrel::asr::engine
