#pragma once
// Where the engine's training samples go: the sending end of the
// training-sample queue and the flag that says whether samples are wanted.
// The queue's submitter arrives later.

#include <atomic>
#include <functional>
#include <memory>

#include "core/contract/training_sample.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::training_sample {

struct Outlet {
  std::function<bool(ops::records::PendingSample sample)> send;  // false when the queue is gone
  std::shared_ptr<std::atomic<bool>> wanted = std::make_shared<std::atomic<bool>>(false);
};

// Reads the engine's pending sample ("sdk-training-sample") and queues it
// through the outlet. A payload that does not read as a sample is not queued:
// "[TRAIN-SUB] unreadable engine sample: {error}" is logged. Without an outlet
// (or a queue behind it) the sample is dropped. Returns whether it was queued.
bool queue_engine_sample(const Outlet* outlet, const json::Value& payload);

}  // namespace kavrel::client::training_sample
