#pragma once
// What the host's engine pointer points at: shared references to the engine
// core and its host hooks. Work still running may hold further references to
// the core; it ends when the last one goes.

#include <memory>
#include <type_traits>

#include "engine/capi/kavrel_sdk.h"
#include "engine/engine.h"
#include "engine/host/host_hooks.h"

// The host link declares the callbacks' types itself; they are the C interface's.
static_assert(std::is_same_v<kavrel::host::EventFn, KavrelSdkEventFn>);
static_assert(std::is_same_v<kavrel::host::LogFn, KavrelSdkLogFn>);
static_assert(std::is_same_v<kavrel::host::HostReplyFn, KavrelSdkHostReplyFn>);
static_assert(std::is_same_v<kavrel::host::HostCallFn, KavrelSdkHostCallFn>);

struct KavrelSdkEngine {
  std::shared_ptr<kavrel::engine::Engine> core;
  std::shared_ptr<kavrel::host::HostHooks> hooks;
};
