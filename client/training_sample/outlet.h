#pragma once
// Where the engine's training samples go: the sending end of the
// training-sample queue and the flag that says whether samples are wanted.
// The queue and its submitter arrive later.

#include <atomic>
#include <functional>
#include <memory>

#include "core/json/value_fwd.h"

namespace kavrel::client::training_sample {

struct Outlet {
  std::function<bool(const json::Value& sample)> send;  // false when the queue is gone
  std::shared_ptr<std::atomic<bool>> wanted = std::make_shared<std::atomic<bool>>(false);
};

// Reads the engine's pending sample ("sdk-training-sample") and queues it
// through the outlet. The reader is not in this build: it logs that once at
// debug level and queues nothing.
void queue_engine_sample(const Outlet* outlet, const json::Value& payload);

}  // namespace kavrel::client::training_sample
