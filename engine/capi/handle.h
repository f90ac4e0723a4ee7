#pragma once
// What the host's engine pointer points at: shared references to the engine
// core and its host hooks. Work still running may hold further references to
// the core; it ends when the last one goes.

#include <memory>

#include "engine/capi/kavrel_sdk.h"
#include "engine/engine.h"
#include "engine/host/host_hooks.h"

struct KavrelSdkEngine {
  std::shared_ptr<kavrel::engine::Engine> core;
  std::shared_ptr<kavrel::host::HostHooks> hooks;
};
