/*
 * Adapts the session manager's telemetry interface to the process-wide collector, configuration
 * and queue, keeping no state of its own. Summaries cross that interface as JSON values, so
 * begin() serialises the collector's record and enqueue() reads such a value back into a
 * SessionSummary.
 */
#include "client/session_state/session_telemetry.h"

#include <nlohmann/json.hpp>

#include "client/records/session_summary.h"
#include "client/telemetry/sessions/collector.h"
#include "client/telemetry/sessions/queue.h"

namespace kavrel::client {

namespace {

class ProcessSessionTelemetry final : public SessionTelemetry {
 public:
  bool enabled() const override { return sessions::is_active(); }

  std::optional<json::Value> begin() override {
    auto* collector = sessions::collector();
    const auto* config = sessions::config();
    // Both pointers are tested before use, so a process without telemetry set up gives the same
    // empty answer as a begin() that found no earlier session open.
    if (!collector || !config || !sessions::is_active()) return std::nullopt;
    auto summary = collector->begin(config->client_version);
    if (!summary) return std::nullopt;
    return json::to_value(*summary);
  }

  void enqueue(const json::Value& summary) override {
    const auto* config = sessions::config();
    if (!config) return;
    if (auto s = json::from_value<SessionSummary>(summary)) sessions::queue::enqueue(config->dir, *s);
  }

  void on_session_ended() override { sessions::on_session_ended(); }
};

}  // namespace

std::shared_ptr<SessionTelemetry> process_session_telemetry() {
  static const auto shared = std::make_shared<ProcessSessionTelemetry>();
  return shared;
}

}  // namespace kavrel::client
