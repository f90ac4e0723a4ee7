// The pipeline-metrics sink of the C interface, linked directly: the
// trigger-to-translation time on a fixed clock, and what it sends with and
// without a live engine's hooks.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capi/pipeline_metrics.h"
#include "engine/host/host_hooks.h"

namespace kavrel::capi {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::mutex m;
  std::vector<std::string> payloads;
};

void keep_telemetry_payload(void* user, const char* name, const char* payload) {
  auto* r = static_cast<Received*>(user);
  std::lock_guard lock(r->m);
  if (std::string(name) == "sdk-telemetry") r->payloads.emplace_back(payload);
}

TEST(MetricsSink, TriggerToTranslationIsTruncatedToWholeMillisecondsAndNeverNegative) {
  Received received;
  auto hooks = std::make_shared<host::HostHooks>(&received, &keep_telemetry_payload, nullptr);
  host::hooks_registry::register_hooks(hooks);
  const auto now = std::chrono::steady_clock::time_point(1000s);
  HostPipelineMetrics metrics([now] { return now; });

  metrics.trigger_to_mt(now - 1500ms);
  metrics.trigger_to_mt(now - 1500ms - 999us);
  metrics.trigger_to_mt(now - 2s - 1ms);
  metrics.trigger_to_mt(now);
  metrics.trigger_to_mt(now + 1ms);
  host::hooks_registry::unregister_hooks(hooks.get());
  // With no engine alive nothing is sent, and the caller notices nothing.
  metrics.trigger_to_mt(now - 5ms);
  metrics.mt(host::MtEngine::Cloud, 180, std::nullopt);

  EXPECT_EQ(received.payloads, (std::vector<std::string>{
                                   R"({"elapsed_ms":1500,"kind":"trigger_to_mt"})",
                                   R"({"elapsed_ms":1500,"kind":"trigger_to_mt"})",
                                   R"({"elapsed_ms":2001,"kind":"trigger_to_mt"})",
                                   R"({"elapsed_ms":0,"kind":"trigger_to_mt"})",
                                   R"({"elapsed_ms":0,"kind":"trigger_to_mt"})",
                               }));
}

TEST(MetricsSink, TheFirstInstalledSinkStays) {
  // The library installs its sink with the first engine; a second offer is dropped.
  install_pipeline_metrics();
  auto& first = host::pipeline_metrics::current();
  EXPECT_FALSE(host::pipeline_metrics::install(std::make_shared<HostPipelineMetrics>()));
  install_pipeline_metrics();
  EXPECT_EQ(&host::pipeline_metrics::current(), &first);
  EXPECT_NE(dynamic_cast<HostPipelineMetrics*>(&first), nullptr);
}

}  // namespace
}  // namespace kavrel::capi
