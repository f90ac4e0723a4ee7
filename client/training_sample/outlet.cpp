#include "client/training_sample/outlet.h"

#include <atomic>

#include "core/log/log.h"

namespace kavrel::client::training_sample {

void queue_engine_sample(const Outlet*, const json::Value&) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) KLOG_DEBUG("[TRAIN-SUB] the training-sample reader is not available in this build");
}

}  // namespace kavrel::client::training_sample
