// Pipeline measurements as the host receives them: one "sdk-telemetry" event
// per measurement, through the sink the library installs when an engine is
// created.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using nlohmann::json;

// Sends made-up measurements through the "test.metrics" operation and checks the records that come
// back as events. Each test creates its own engine on the testing library, so its host starts
// without events from another test. The first test compares payloads as exact text from a table;
// the second parses its record, because the elapsed time in it depends on the clock. Both read the
// events as soon as invoke returns, without waiting, so they count on delivery within that call.
TEST(PipelineMetrics, EachMeasurementIsOneTelemetryRecord) {
  const SdkApi* sdk = testing_sdk();
  ASSERT_TRUE(sdk);
  TestHost host(sdk);
  ASSERT_EQ(host.create(), KAVREL_SDK_OK);
  // Payloads are compared as text, so the keys must come out in alphabetical order, whatever order
  // the arguments had. A value not given appears as null, while a given zero stays zero: "mt"
  // without server_ms yields null, with server_ms 0 it yields 0. A trigger with ago_ms -3,600,000
  // lies an hour ahead, and its elapsed time is held at 0 instead of going negative.
  const struct {
    json args;
    std::string record;
  } cases[] = {
      {{{"slot", "speech"}, {"stream_id", 1}, {"speech_duration_ms", 2400}},
       R"({"kind":"speech","speech_duration_ms":2400,"stream_id":1})"},
      {{{"slot", "asr_final"}, {"utterance_id", "u-7"}, {"asr_ms", 310}, {"endpoint_ms", 600}},
       R"({"asr_ms":310,"endpoint_ms":600,"kind":"asr_final","utterance_id":"u-7"})"},
      {{{"slot", "final_emitted"}, {"utterance_id", "u-7"}}, R"({"kind":"final_emitted","utterance_id":"u-7"})"},
      {{{"slot", "mt"}, {"engine", "cloud"}, {"rtt_ms", 180}},
       R"({"engine":"cloud","kind":"mt","rtt_ms":180,"server_ms":null})"},
      {{{"slot", "mt"}, {"engine", "local"}, {"rtt_ms", 95}, {"server_ms", 0}},
       R"({"engine":"local","kind":"mt","rtt_ms":95,"server_ms":0})"},
      {{{"slot", "trigger_to_mt"}, {"ago_ms", -3'600'000}}, R"({"elapsed_ms":0,"kind":"trigger_to_mt"})"},
      {{{"slot", "translation"}, {"stream_id", 0}},
       R"({"domain_used":null,"kind":"translation","processing_mode":null,"stream_id":0})"},
      {{{"slot", "translation"}, {"stream_id", 1}, {"processing_mode", "local_mt"}, {"domain_used", "gaming:chess"}},
       R"({"domain_used":"gaming:chess","kind":"translation","processing_mode":"local_mt","stream_id":1})"},
      {{{"slot", "cloud_assist"}, {"speech_ms", 1800}, {"decode_ms", 240}},
       R"({"decode_ms":240,"kind":"cloud_assist","speech_ms":1800})"},
      {{{"slot", "voice_out"}, {"synth_ms", 420}}, R"({"kind":"voice_out","synth_ms":420})"},
      {{{"slot", "voice_out_with_audio"}, {"synth_ms", 420}, {"audio_ms", 3100}},
       R"({"audio_ms":3100,"kind":"voice_out","synth_ms":420})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The host keeps the events of earlier cases, so each case counts from here; exactly one more
    // rules out both a lost and a doubled record.
    const auto before = host.events_named("sdk-telemetry").size();
    ASSERT_EQ(host.invoke("test.metrics", c.args.dump().c_str()).status, KAVREL_SDK_OK);
    const auto events = host.events_named("sdk-telemetry");
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().payload, c.record);
  }
}

TEST(PipelineMetrics, TriggerToTranslationCountsWholeMillisecondsSinceTheTrigger) {
  const SdkApi* sdk = testing_sdk();
  ASSERT_TRUE(sdk);
  TestHost host(sdk);
  ASSERT_EQ(host.create(), KAVREL_SDK_OK);
  ASSERT_EQ(host.invoke("test.metrics", R"({"slot":"trigger_to_mt","ago_ms":1500})").status, KAVREL_SDK_OK);
  const auto events = host.events_named("sdk-telemetry");
  ASSERT_EQ(events.size(), 1u);
  const json record = json::parse(events[0].payload);
  EXPECT_EQ(record["kind"], "trigger_to_mt");
  // Measured after the trigger was read: at least the 1.5 s, never a fraction.
  ASSERT_TRUE(record["elapsed_ms"].is_number_unsigned());
  // There is no upper bound, since a busy machine may take any time between the trigger and the
  // measurement.
  EXPECT_GE(record["elapsed_ms"].get<std::uint64_t>(), 1500u);
}

}  // namespace
}  // namespace kavrel::testing
