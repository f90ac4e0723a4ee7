#include "engine/host/host_calls.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::host {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(HostCalls, CaptureRequest) {
  CaptureRequest r;
  r.seq = 7;
  r.source = CaptureSource::Frozen;
  r.area = {-10, 20, 300, 40};
  r.margin = {12, 4};
  r.formats = {ops::FrameFormat::Rgb8, ops::FrameFormat::Bgra8};
  r.purpose = CapturePurpose::SelectionText;
  r.unchanged_ok = true;
  EXPECT_EQ(r.to_json().dump(),
            R"({"area":{"height":40,"width":300,"x":-10,"y":20},"formats":["rgb8","bgra8"],)"
            R"("margin":{"x":12,"y":4},"purpose":"selection_text","seq":7,"session_id":null,"source":"frozen",)"
            R"("unchanged_ok":true})");

  r.session_id = "s1";
  r.selection_id = "sel-2";
  r.source = CaptureSource::Live;
  r.purpose = CapturePurpose::FullDetect;
  const json::Value v = r.to_json();
  EXPECT_EQ(v.at("session_id"), "s1");
  EXPECT_EQ(v.at("selection_id"), "sel-2");
  EXPECT_EQ(v.at("source"), "live");
  EXPECT_EQ(v.at("purpose"), "full_detect");
}

TEST(HostCalls, OcrSample) {
  OcrSample s;
  s.session_id = "s1";
  s.seq = 3;
  TrackedLine kept;
  kept.text = "gg";
  kept.confidence = 0.5f;
  kept.quad = ops::records::Quad{{{0, 0}, {10.5f, 0}, {10.5f, kNaN}, {0, 8}}};
  TrackedLine dropped;
  dropped.text = "[Bob] hi";
  dropped.confidence = kNaN;
  dropped.fate = LineFate::OutsideCandidates;
  dropped.speaker_redacted = true;
  s.lines = {kept, dropped};
  EXPECT_EQ(s.to_json().dump(),
            R"({"lines":[{"confidence":0.5,"fate":null,"quad":[[0.0,0.0],[10.5,0.0],[10.5,null],[0.0,8.0]],)"
            R"("speaker_redacted":false,"text":"gg"},{"confidence":null,"fate":"outside_candidates","quad":null,)"
            R"("speaker_redacted":true,"text":"[Bob] hi"}],"seq":3,"session_id":"s1"})");
}

TEST(HostCalls, UtteranceAudioCountsSixteenBitSamples) {
  const UtteranceAudio a = UtteranceAudio::of("stream-0-1-1", 0, "microphone", 32000, 100, 1100);
  EXPECT_EQ(a.to_json().dump(),
            R"({"end_ms":1100,"format":"s16le","sample_rate":16000,"samples":16000,"source":"microphone",)"
            R"("start_ms":100,"stream_id":0,"utterance_id":"stream-0-1-1"})");
  EXPECT_EQ(UtteranceAudio::of("u", 1, "desktop", 3, 0, 0).samples, 1u);
}

TEST(HostCalls, TtsChunk) {
  TtsChunk c;
  c.id = "req-1";
  c.seq = 2;
  c.epoch = 9;
  c.sample_rate = 24000;
  c.samples = 480;
  c.piece = 1;
  c.last = true;
  EXPECT_EQ(c.to_json().dump(),
            R"({"channels":1,"epoch":9,"format":"f32le","id":"req-1","last":true,"last_in_piece":false,)"
            R"("origin":"request","piece":1,"sample_rate":24000,"samples":480,"seq":2})");
  c.origin = ChunkOrigin::Session;
  c.utterance_id = "stream-1-5-2";
  c.seg_id = 4;
  const json::Value v = c.to_json();
  EXPECT_EQ(v.at("origin"), "session");
  EXPECT_EQ(v.at("utterance_id"), "stream-1-5-2");
  EXPECT_EQ(v.at("seg_id"), 4);
}

}  // namespace
}  // namespace kavrel::host
