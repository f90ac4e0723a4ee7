#pragma once
// The pipeline's face of the engine's hotword services: the lifecycle that
// exports a language's hotwords for the recognizers, the user's vocabulary
// behind the translation term pairs, and the display-form corrector of the
// result loop. Each reads the engine's hotword manager slot, which stays
// empty until the host or the session start initialises the manager; until
// then loads fail with the lifecycle's refusal and texts pass uncorrected.

#include <memory>

#include "engine/pipeline/core/service_ports.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::host {
class EventSink;
}
namespace kavrel::hotword {
class HotwordLifecycle;
}

namespace kavrel::pipeline {

// `rt` runs the exports and must outlive the object; `events` receives the
// lifecycle's host events (none: they are dropped).
std::shared_ptr<EngineHotwordPorts> engine_hotword_ports(std::shared_ptr<hotword::HotwordLifecycle> lifecycle,
                                                         runtime::Runtime& rt,
                                                         std::shared_ptr<host::EventSink> events);

}  // namespace kavrel::pipeline
