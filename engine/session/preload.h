#pragma once
// What the start-up preload ("session.preload") takes from the engine beside
// the session controller: where its progress goes, how the machine-learning
// runtime is loaded, the one-time move of bundled models and the mute state
// of the two audio sources. The preload itself is SessionController::preload
// (preload.cpp).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavrel::host {
class EventSink;
}  // namespace kavrel::host

namespace kavrel::session {

// Which audio sources the user has switched off.
struct SourcesMuted {
  bool mic = false;
  bool desktop = false;
};

struct PreloadEnvironment {
  // The "pipeline-init-status" rows; none drops them.
  std::shared_ptr<host::EventSink> progress;
  // Loads ONNX Runtime once per process; the error is the runtime's own text. None: not available.
  std::function<std::expected<void, std::string>()> load_runtime;
  // Moves the models shipped with the installation into the resource store, once per process;
  // blocking. None: nothing to move.
  std::function<void()> move_bundled_models;
  // The mute state of the two sources; none (or an absent answer) counts as both on.
  std::function<std::optional<SourcesMuted>()> muted;
};

}  // namespace kavrel::session
