#pragma once
// The repair of the slow state: with voice output's language model on the
// same GPU the local decoder can fall into a state where every prefill is many
// times slower than normal. The rebuild tears the local backend down and loads
// it again through the tier load, at most twice per run and at least 600 s
// apart. Blocking: it runs as long as a full load, on a thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::inference::runtime {
struct VoiceGpuHooks;
}  // namespace kavrel::inference::runtime

namespace kavrel::asr::qwen {
class QwenRuntimeState;
class RebuildBudget;

namespace loader {

// What the rebuild works with; the process's own unless a caller gives others.
struct SlowRebuildParts {
  // The synthesis side's hooks; null until it set them up.
  const inference::runtime::VoiceGpuHooks* hooks = nullptr;
  RebuildBudget* budget = nullptr;
  // The tier load: none on success, else the error's text.
  std::function<std::optional<std::string>(QwenRuntimeState&, std::string_view biasing_text,
                                           std::uint64_t generation)>
      load;
};

void slow_state_rebuild(QwenRuntimeState& state);
void slow_state_rebuild(QwenRuntimeState& state, const SlowRebuildParts& parts);
// Starts slow_state_rebuild on an unnamed detached thread; false when no thread started.
bool spawn_slow_state_rebuild(std::shared_ptr<QwenRuntimeState> state);

}  // namespace loader
}  // namespace kavrel::asr::qwen
