#include "engine/npc/speaker_encoder.h"

#include <algorithm>
#include <climits>

#include "core/log/log.h"
#include "engine/inference/ort/session.h"

namespace kavrel::npc {

namespace {

constexpr std::string_view kDirectMlProvider = "DmlExecutionProvider";

std::unexpected<SessionSetupError> setup_error(std::string_view prefix, std::string_view text) {
  return std::unexpected(SessionSetupError{std::string{prefix} + std::string{text}});
}

// Whether the runtime offers DirectML; a failed question is logged and counts as no.
bool directml_available() {
  const auto providers = inference::available_execution_providers();
  if (!providers) {
    KLOG_WARN("Failed to check DirectML availability: {}", providers.error());
    return false;
  }
  return std::ranges::find(*providers, kDirectMlProvider) != providers->end();
}

}  // namespace

std::expected<SessionPtr, SessionSetupError> SpeakerEncoder::build_session(
    std::optional<std::uint32_t> intra_op_threads, const std::string& model_path, std::int32_t dml_adapter) {
  // The runtime and its shared environment come first: without them there is
  // neither a provider list to ask nor a session builder.
  auto ready = inference::shared_environment_ready();
  if (!ready) {
    KLOG_WARN("Failed to check DirectML availability: {}", ready.error());
    return setup_error("Session builder error: ", ready.error());
  }
  // This runtime has no DirectML: whatever it answers, the session is built
  // for the CPU and the adapter index is not used.
  (void)directml_available();
  (void)dml_adapter;

  const std::uint32_t threads = intra_op_threads.value_or(1);
  if (threads > static_cast<std::uint32_t>(INT_MAX)) {
    // The runtime takes a signed int: a larger count would wrap to a negative one.
    return setup_error("Inter-thread config error: ", "intra-op thread count " + std::to_string(threads) +
                                                          " is more than the runtime accepts (" +
                                                          std::to_string(INT_MAX) + ")");
  }
  inference::SessionOptions options;
  options.optimization = inference::GraphOptimization::all;
  options.intra_op_threads = static_cast<int>(threads);
  auto session = inference::Session::open(model_path, options);
  if (!session) {
    switch (session.error().step) {
      case inference::SessionStep::optimization_level:
        return setup_error("Optimization level error: ", session.error().message);
      case inference::SessionStep::intra_op_threads:
        return setup_error("Inter-thread config error: ", session.error().message);
      case inference::SessionStep::model_load:
        return setup_error("Model load error: ", session.error().message);
      default:
        return setup_error("Session builder error: ", session.error().message);
    }
  }
  return std::move(*session);
}

}  // namespace kavrel::npc
