#include "engine/npc/speaker_session.h"

#include <algorithm>
#include <climits>

#include <onnxruntime_cxx_api.h>

#include "core/log/log.h"
#include "engine/inference/ort/ort_loader.h"

namespace kavrel::npc {

namespace {

constexpr std::string_view kDirectMlProvider = "DmlExecutionProvider";

std::unexpected<SessionSetupError> setup_error(std::string_view prefix, std::string_view text) {
  return std::unexpected(SessionSetupError{std::string{prefix} + std::string{text}});
}

// Whether the runtime offers DirectML; a failed question is logged and counts as no.
bool directml_available() {
  try {
    const auto providers = Ort::GetAvailableProviders();
    return std::ranges::find(providers, kDirectMlProvider) != providers.end();
  } catch (const Ort::Exception& e) {
    KLOG_WARN("Failed to check DirectML availability: {}", e.what());
    return false;
  }
}

}  // namespace

void SessionDeleter::operator()(Ort::Session* session) const noexcept { delete session; }

std::expected<SessionPtr, SessionSetupError> SpeakerEncoder::build_session(
    std::optional<std::uint32_t> intra_op_threads, const std::string& model_path, std::int32_t dml_adapter) {
  // The runtime and its shared environment come first: without them there is
  // neither a provider list to ask nor a session builder.
  auto env = asr::shared_onnxruntime_env();
  if (!env) {
    KLOG_WARN("Failed to check DirectML availability: {}", env.error().message);
    return setup_error("Session builder error: ", env.error().message);
  }
  // This runtime has no DirectML: whatever it answers, the session is built
  // for the CPU and the adapter index is not used.
  (void)directml_available();
  (void)dml_adapter;

  std::optional<Ort::SessionOptions> options;
  try {
    options.emplace();
  } catch (const Ort::Exception& e) {
    return setup_error("Session builder error: ", e.what());
  }
  try {
    options->SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  } catch (const Ort::Exception& e) {
    return setup_error("Optimization level error: ", e.what());
  }
  const std::uint32_t threads = intra_op_threads.value_or(1);
  if (threads > static_cast<std::uint32_t>(INT_MAX)) {
    // The runtime takes a signed int: a larger count would wrap to a negative one.
    return setup_error("Inter-thread config error: ", "intra-op thread count " + std::to_string(threads) +
                                                          " is more than the runtime accepts (" +
                                                          std::to_string(INT_MAX) + ")");
  }
  try {
    options->SetIntraOpNumThreads(static_cast<int>(threads));
  } catch (const Ort::Exception& e) {
    return setup_error("Inter-thread config error: ", e.what());
  }
  try {
    return SessionPtr{new Ort::Session(**env, model_path.c_str(), *options)};
  } catch (const Ort::Exception& e) {
    return setup_error("Model load error: ", e.what());
  }
}

}  // namespace kavrel::npc
