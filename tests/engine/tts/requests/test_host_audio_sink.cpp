/*
 * Checks how one chunk of synthesized audio becomes one host call, with its fields as JSON
 * arguments and its samples as raw bytes, and how the host's JSON reply becomes the sink's stop
 * flag. The tests build a HostAudioSink on a RecordingHost's hooks, deliver chunks from ramp_chunk
 * and read the recorded calls back. A reply has to be scripted before the delivery, because
 * deliver returns the decision drawn from it.
 */
#include "engine/tts/requests/host_audio_sink.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host/host_hooks.h"
#include "tests/support/common/recording_host.h"

namespace kavrel::tts {
namespace {

using testing::RecordingHost;

using cosy::request::AudioChunk;

// Samples climb from -0.25 in steps of 1/4096, which floats hold exactly, so neighbours differ and
// the payload can be compared without a tolerance.
AudioChunk ramp_chunk(std::size_t samples) {
  AudioChunk c;
  c.request_id = "req-7";
  c.sequence = 3;
  c.epoch = 11;
  c.sample_rate = 24000;
  c.piece = 1;
  c.last_in_piece = true;
  for (std::size_t i = 0; i < samples; ++i) c.samples.push_back(static_cast<float>(i) / 4096.0F - 0.25F);
  return c;
}

TEST(HostAudioSink, SamplesTravelAsTheBytePayload) {
  RecordingHost host;
  host.answer_with("{}");
  HostAudioSink sink(host.hooks());
  const AudioChunk chunk = ramp_chunk(1920);
  EXPECT_FALSE(sink.deliver(chunk));
  const auto calls = host.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "tts_host.audio");
  // The JSON object writes its keys sorted, so one string compares the whole argument set; a stray
  // utterance_id or seg_id on a plain request would fail here.
  EXPECT_EQ(calls[0].args.dump(),
            R"({"channels":1,"epoch":11,"format":"f32le","id":"req-7","last":false,"last_in_piece":true,)"
            R"("origin":"request","piece":1,"sample_rate":24000,"samples":1920,"seq":3})");
  ASSERT_EQ(calls[0].bytes.size(), 7680u);
  // Little-endian IEEE floats, in order.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{1919}}) {
    const std::uint8_t* b = calls[0].bytes.data() + 4 * i;
    // Shifting puts byte 0 lowest whatever the byte order of the test machine; memcpy then reads
    // the bits as a float.
    const std::uint32_t word = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                               std::uint32_t{b[3]} << 24;
    float value = 0;
    std::memcpy(&value, &word, 4);
    EXPECT_EQ(value, chunk.samples[i]) << i;
  }
}

TEST(HostAudioSink, SessionSpeechNamesItsUtteranceAndSegment) {
  RecordingHost host;
  HostAudioSink sink(host.hooks());
  AudioChunk chunk = ramp_chunk(2);
  chunk.origin = true;
  chunk.last = true;
  chunk.utterance_id = "stream-0-4-1";
  chunk.segment_id = 9;
  EXPECT_FALSE(sink.deliver(chunk));
  const auto args = host.calls().at(0).args;
  EXPECT_EQ(args.at("origin"), "session");
  EXPECT_EQ(args.at("utterance_id"), "stream-0-4-1");
  EXPECT_EQ(args.at("seg_id"), 9);
  EXPECT_EQ(args.at("last"), true);
  EXPECT_EQ(args.at("samples"), 2);
}

// Only the literal true under the top-level "stop" stops the synthesis.
TEST(HostAudioSink, StopsOnlyOnALiteralTrue) {
  struct Case {
    std::optional<std::string> answer;
    bool stop;
  };
  const Case cases[] = {
      {R"({"stop":true})", true},
      {R"({"stop":true,"queued_ms":40})", true},
      {R"({"stop":"true"})", false},
      {R"({"stop":1})", false},
      {R"({"stop":false})", false},
      {R"({"stop":null})", false},
      {R"({"playback":{"stop":true}})", false},
      {"{}", false},
      {"[true]", false},
      {"true", false},
      {"not json", false},
      {std::nullopt, false},
  };
  // A new host for each case keeps the call count at this case's single delivery.
  for (const auto& c : cases) {
    RecordingHost host;
    host.answer_with(c.answer);
    HostAudioSink sink(host.hooks());
    EXPECT_EQ(sink.deliver(ramp_chunk(4)), c.stop) << c.answer.value_or("(no answer)");
    EXPECT_EQ(host.calls().size(), 1u);
  }
}

// No host-call function or closed hooks: synthesis goes on.
TEST(HostAudioSink, WithoutAHostSynthesisContinues) {
  HostAudioSink no_function(std::make_shared<host::HostHooks>(nullptr, nullptr, nullptr));
  EXPECT_FALSE(no_function.deliver(ramp_chunk(4)));
  HostAudioSink no_hooks(nullptr);
  EXPECT_FALSE(no_hooks.deliver(ramp_chunk(4)));

  RecordingHost host;
  host.answer_with(R"({"stop":true})");
  HostAudioSink sink(host.hooks());
  // Closed after the sink was built, so the sink has to notice at delivery; the scripted stop
  // would give true if the call still went out.
  host.hooks()->close();
  EXPECT_FALSE(sink.deliver(ramp_chunk(4)));
  EXPECT_TRUE(host.calls().empty());
}

}  // namespace
}  // namespace kavrel::tts
