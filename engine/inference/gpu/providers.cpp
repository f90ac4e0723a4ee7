/*
 * Turns provider names into choices, choices into log text and the process's GPU state into one
 * diagnostics line. Both capability flags are constant false, so gpu_validated is false whatever
 * the cached verdict says, although parse_provider can still return a GPU provider. current_state
 * gathers the values and the diagnostics_line overload that takes a state only formats them.
 */
#include "engine/inference/gpu/providers.h"

#include "core/log/log.h"
#include "core/text/ascii.h"
#include "engine/inference/gpu/gpu_census.h"
#include "engine/inference/gpu/gpu_validation.h"
#include "engine/inference/helper_process/vulkan_guard.h"

namespace kavrel::inference::providers {

namespace {
// Used only for display: one running stream reads "streams=1/2".
constexpr std::uint64_t kGpuStreamCeilingShown = 2;

}  // namespace

bool gpu_available() {
  static const bool available = false;
  return available;
}

bool sherpa_dml_capable() {
  static const bool capable = false;
  return capable;
}

Provider parse_provider(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  if (lower == "cuda") return Provider::cuda;
  if (lower == "dml" || lower == "directml") return Provider::directml;
  if (lower == "coreml") return Provider::coreml;
  if (lower == "auto") return Provider::automatic;
  // An empty or misspelt name also ends here, without an error or a log line.
  return Provider::cpu;
}

std::string_view policy_text(Policy policy) {
  switch (policy) {
    case Policy::best_gpu: return "BestGpu";
    case Policy::dml_or_cpu: return "DmlOrCpu";
    case Policy::cuda_or_cpu: return "CudaOrCpu";
    case Policy::cpu_only: return "CpuOnly";
    case Policy::trt_cuda_cpu: return "TrtCudaCpu";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // that checks enum switches can point out a newly added policy.
  return "CpuOnly";
}

std::string_view picked_text(Picked picked) {
  switch (picked) {
    case Picked::cuda: return "CUDA";
    case Picked::tensorrt: return "TensorRT";
    case Picked::directml: return "DirectML";
    case Picked::coreml: return "CoreML";
    case Picked::cpu: return "CPU";
  }
  return "CPU";
}

void log_policy(std::string_view model, Policy policy, Picked picked) {
  log::info("[ORT-EP] {} → policy={}, picked={}", model, policy_text(policy), picked_text(picked));
}

std::string diagnostics_line(const ProviderState& s) {
  return std::string("dml_probe=") + (s.dml_probe ? "ok" : "unavailable") + " sherpa_dml=" +
         (s.sherpa_dml ? "ok" : "missing") + " verdict=" + s.verdict + " streams=" + std::to_string(s.gpu_streams) +
         "/" + std::to_string(kGpuStreamCeilingShown) + " acp=0 vk=" + s.vulkan_verdicts;
}

ProviderState current_state() {
  ProviderState s;
  s.dml_probe = gpu_available();
  s.sherpa_dml = sherpa_dml_capable();
  // The first call in a process may read the verdict file; later ones reuse the stored answer.
  s.verdict = cached_verdict().first;
  s.gpu_streams = gpu_provider::stream_census();
  s.vulkan_verdicts = helper_process::load_verdicts();
  return s;
}

std::string diagnostics_line() { return diagnostics_line(current_state()); }

bool gpu_validated() {
  // The flags come first, so while either is false the verdict is not loaded for this question.
  return gpu_available() && sherpa_dml_capable() && cached_verdict().second == VerdictState::pass;
}

}  // namespace kavrel::inference::providers
