#pragma once
// The pipeline's face of the engine's RNNLM lifecycle: the selections the
// recognizers get, read from the lifecycle the engine shares with gaming mode
// and the resource operations.

#include <memory>

#include "engine/pipeline/core/service_ports.h"

namespace kavrel::rnnlm {
class RnnlmLifecycle;
}

namespace kavrel::pipeline {

// None for none.
std::shared_ptr<RnnlmLifecycle> rnnlm_port(std::shared_ptr<rnnlm::RnnlmLifecycle> lifecycle);

}  // namespace kavrel::pipeline
