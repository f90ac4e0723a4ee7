#pragma once
// The execution-provider vocabulary shared by the recognizer factory, the OCR
// engine and the speaker encoder, the policy log line, and the one-line
// diagnostics text of the provider state. (The GPU stream census and upgrade
// epoch are in engine/inference/gpu/gpu_census.h; the FP16 add-on set in
// engine/asr/engine/provider_context.h.)
//
// This build has no DirectML: its probe is "unavailable" and the speech
// library's DirectML capability "missing", so no GPU verdict validates.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::inference::providers {

enum class Provider : std::uint8_t { cpu, cuda, directml, coreml, automatic };
enum class Policy : std::uint8_t { best_gpu, dml_or_cpu, cuda_or_cpu, cpu_only, trt_cuda_cpu };
enum class Picked : std::uint8_t { cuda, tensorrt, directml, coreml, cpu };

// "cuda", "dml"/"directml", "coreml", "auto" (ASCII case ignored); anything else is the CPU.
Provider parse_provider(std::string_view name);
std::string_view policy_text(Policy policy);  // "BestGpu", ...
std::string_view picked_text(Picked picked);  // "CUDA", ...
// Whether this process can run recognizers on a GPU, and whether the speech
// library can use DirectML; computed once. Always false here: no GPU execution
// provider is built in.
bool gpu_available();
bool sherpa_dml_capable();

// Logs "[ORT-EP] <model> → policy=<policy>, picked=<picked>".
void log_policy(std::string_view model, Policy policy, Picked picked);

struct ProviderState {
  bool dml_probe = false;
  bool sherpa_dml = false;
  std::string verdict;          // the GPU validation cache's text
  std::uint64_t gpu_streams = 0;
  std::string vulkan_verdicts;  // the Vulkan verdict summary
};

// "dml_probe=ok|unavailable sherpa_dml=ok|missing verdict=… streams=n/2 acp=0 vk=…".
std::string diagnostics_line(const ProviderState& state);
// The process's state: the probes (false here), the cached GPU verdict, the
// census and the Vulkan summary.
ProviderState current_state();
std::string diagnostics_line();

// True only when the DirectML probe succeeded, the speech library supports
// DirectML and the GPU validation cache holds a passing verdict.
bool gpu_validated();

}  // namespace kavrel::inference::providers
