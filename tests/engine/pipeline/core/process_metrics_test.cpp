// The pipeline's metric ports reach the process's pipeline-metrics sink with
// what the stages and tasks measured, an unknown processing mode as none.

#include "engine/pipeline/core/process_metrics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/host/pipeline_metrics.h"

namespace kavrel::pipeline {
namespace {

using namespace std::chrono_literals;

// Writes each call it receives as one line of text, name first, so that a whole sequence of
// measurements can be compared with a single list. The test takes the metric ports first, installs
// this sink for the process afterwards, and then expects the same ports to reach it. Calls the
// test does not expect are kept by name alone, which is enough to make the comparison fail.
class KeptSink final : public host::PipelineMetrics {
 public:
  void speech(std::uint32_t stream, std::uint32_t speech_ms) noexcept override {
    add("speech " + std::to_string(stream) + " " + std::to_string(speech_ms));
  }
  void asr_final(std::string_view id, std::uint64_t asr_ms, std::uint32_t endpoint_ms) noexcept override {
    add("asr_final " + std::string(id) + " " + std::to_string(asr_ms) + " " + std::to_string(endpoint_ms));
  }
  void final_emitted(std::string_view id) noexcept override { add("final_emitted " + std::string(id)); }
  void mt(host::MtEngine, std::uint64_t, std::optional<std::uint32_t>) noexcept override { add("mt"); }
  void trigger_to_mt(std::chrono::steady_clock::time_point trigger) noexcept override {
    // The time point is written as whole milliseconds since the clock's epoch, whatever the
    // clock's own tick is.
    add("trigger_to_mt " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(trigger.time_since_epoch()).count()));
  }
  void translation(std::uint32_t stream, std::optional<std::string_view> mode,
                   std::optional<std::string_view> domain) noexcept override {
    // An absent mode or domain is written as "null", so it stays distinct from an empty string.
    add("translation " + std::to_string(stream) + " " + std::string(mode.value_or("null")) + " " +
        std::string(domain.value_or("null")));
  }
  void cloud_assist(std::uint32_t, std::uint64_t) noexcept override { add("cloud_assist"); }
  void voice_out(std::uint64_t) noexcept override { add("voice_out"); }
  void voice_out_with_audio(std::uint64_t, std::uint64_t) noexcept override { add("voice_out_with_audio"); }

  // Returns a copy taken under the lock, so the comparison works on a stable list.
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

TEST(ProcessMetrics, PortsReachTheInstalledSink) {
  // Taken before any sink is installed, which shows that the ports look up the sink when a
  // measurement is made and not when they are created.
  auto metrics = process_metrics();
  // Before a sink is installed the measurements go nowhere, and nothing fails.
  metrics->utterance_translated("before");
  auto sink = std::make_shared<KeptSink>();
  // The sink is installed for the whole process, not for this metrics object.
  ASSERT_TRUE(host::pipeline_metrics::install(sink));

  metrics->asr_speech(1, 2400);
  metrics->asr_final("m-1", 310, 600);
  // A plain duration goes in and reaches the sink as a time point that far from the epoch, hence
  // 123456 in the expected line.
  metrics->mt_latency(std::chrono::milliseconds(123'456));
  // This call has a domain and no mode, the next one a mode and no domain, so swapping the two
  // would show.
  metrics->final_translated(1, std::nullopt, std::string("gaming:chess"));
  metrics->final_translated(0, std::string("local_mt"), std::nullopt);
  metrics->utterance_translated("u-1");

  // The whole list is compared, in call order. "before" is missing from it, so the early
  // measurement was dropped and not held for the sink.
  EXPECT_EQ(sink->calls(), (std::vector<std::string>{"speech 1 2400", "asr_final m-1 310 600", "trigger_to_mt 123456",
                                                     "translation 1 null gaming:chess",
                                                     "translation 0 local_mt null", "final_emitted u-1"}));
}

}  // namespace
}  // namespace kavrel::pipeline
