/*
 * Parses an engine payload into a sample and hands it to the outlet's send function, whose answer
 * is returned.
 */
#include "client/training_sample/outlet.h"

#include <nlohmann/json.hpp>

#include "core/log/log.h"

namespace kavrel::client::training_sample {

bool queue_engine_sample(const Outlet* outlet, const json::Value& payload) {
  auto sample = json::from_value<ops::records::PendingSample>(payload);
  // Checked before the outlet, so a bad payload is logged even without one.
  if (!sample) {
    KLOG_WARN("[TRAIN-SUB] unreadable engine sample: {}", sample.error().message);
    return false;
  }
  if (!outlet || !outlet->send) return false;
  return outlet->send(std::move(*sample));
}

}  // namespace kavrel::client::training_sample
