// The microphone diagnosis over scripted devices: the "sleep" while a
// candidate is heard plays the scripted voices into the devices.

#include "engine/audio/devices/mic_diagnosis.h"

#include <gtest/gtest.h>

#include "engine/audio/devices/capture_health.h"
#include "tests/engine/audio/devices/devices_fixture.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::audio::devices {
namespace {

using namespace devtest;
using kavrel::testing::CapturedLog;
using namespace std::chrono_literals;

// At 1000 Hz mono a 20 ms block is 20 samples.
constexpr std::size_t kBlock = 20;

struct Voice {
  std::string id;
  std::size_t voiced_blocks = 0;
  float level = 0.05f;
};

void play_f32(pa::FakeHost& host, const std::string& id, const std::vector<float>& samples) {
  host.push(id, pa::InputBlock{samples.data(), samples.size(), 1, pa::SampleFormat::F32, 0});
}

// A sleep that plays each voice into its device: voiced blocks, then silence.
DiagnosisSleep playing(std::shared_ptr<pa::FakeHost> host, std::vector<Voice> voices, int* sleeps = nullptr) {
  return [host, voices, sleeps](std::chrono::milliseconds d) {
    EXPECT_EQ(d, kCandidateListen);
    if (sleeps) ++*sleeps;
    for (const auto& v : voices) {
      std::vector<float> samples(v.voiced_blocks * kBlock, v.level);
      samples.resize(60 * kBlock, 0.0f);
      play_f32(*host, v.id, samples);
    }
  };
}

std::shared_ptr<pa::FakeHost> desk() {
  auto host = std::make_shared<pa::FakeHost>();
  host->add_device(input("desk", "Desk Mic"));
  host->add_device(input("usb", "USB Mic"));
  host->add_device(input("cam", "Webcam Mic"));
  host->add_device(input("spk.monitor", "Monitor of Speakers"));
  host->add_device(input("cable", std::string(pa::kCableName)));
  host->set_defaults("usb", "");
  return host;
}

TEST(MicDiagnosis, FindsTheInputThatCarriesTheVoice) {
  struct Case {
    const char* what;
    std::vector<Voice> voices;
    std::optional<std::string> alternative;
  };
  const Case cases[] = {
      {"12 voiced blocks qualify", {{"cam", 12}}, "Webcam Mic"},
      {"11 do not", {{"cam", 11}}, std::nullopt},
      {"most voiced blocks win", {{"usb", 20}, {"cam", 30}}, "Webcam Mic"},
      {"equal counts: the higher peak wins", {{"usb", 30, 0.2f}, {"cam", 30, 0.1f}}, "USB Mic"},
      {"complete tie: the later candidate", {{"usb", 30}, {"cam", 30}}, "Webcam Mic"},
      {"quiet but not silent is not voiced", {{"cam", 40, 0.009f}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto host = desk();
    const auto finding = mic_diagnosis::check(view_of(host), "Desk Mic", true, playing(host, c.voices));
    if (!c.alternative) {
      EXPECT_EQ(finding, std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(finding) << c.what;
    EXPECT_EQ(*finding, (MicFinding{"Desk Mic", *c.alternative, *c.alternative == "USB Mic"})) << c.what;
  }
}

TEST(MicDiagnosis, ConfiguredMicrophoneThatHearsAnythingIsFine) {
  auto host = desk();
  auto sleep = [host, voice = playing(host, {{"usb", 40}})](std::chrono::milliseconds d) {
    voice(d);
    play_f32(*host, "desk", {0.0f, 0.001f, 0.0f});
  };
  EXPECT_EQ(mic_diagnosis::check(view_of(host), "Desk Mic", true, sleep), std::nullopt);
}

TEST(MicDiagnosis, NothingIsMeasuredWhenThereIsNothingToCompare) {
  struct Case {
    const char* what;
    std::string device;
    bool enabled;
    bool only_device;
  };
  const Case cases[] = {
      {"disabled", "Desk Mic", false, false},
      {"noise processing in any case", "Desk Mic (KRISP)", true, false},
      {"the only physical input", "Desk Mic", true, true},
      {"configured device not found", "Gone Mic", true, false},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<pa::FakeHost>();
    host->add_device(input("desk", "Desk Mic"));
    host->add_device(input("spk.monitor", "Monitor of Speakers"));
    if (!c.only_device) host->add_device(input("usb", "USB Mic"));
    int sleeps = 0;
    EXPECT_EQ(mic_diagnosis::check(view_of(host), c.device, c.enabled, playing(host, {{"usb", 40}}, &sleeps)),
              std::nullopt)
        << c.what;
    EXPECT_EQ(sleeps, 0) << c.what;
  }
}

TEST(MicDiagnosis, ProbesConvertIntegerFormats) {
  auto host = std::make_shared<pa::FakeHost>();
  host->add_device(input("i16", "Int Mic", pa::SampleFormat::I16));
  host->add_device(input("i24", "Packed Mic", pa::SampleFormat::I24));
  EXPECT_FALSE(mic_diagnosis::open_probe(*host, "Packed Mic"));
  EXPECT_FALSE(mic_diagnosis::open_probe(*host, "int mic"));  // exact names only
  auto probe = mic_diagnosis::open_probe(*host, "Int Mic");
  ASSERT_TRUE(probe);
  // 328/32768 is just over the voiced level, 327/32768 just under; a block spans two pushes.
  std::vector<std::int16_t> loud(kBlock, 328), soft(kBlock, 327);
  auto push = [&](const std::vector<std::int16_t>& s, std::size_t from, std::size_t n) {
    host->push("i16", pa::InputBlock{s.data() + from, n, 1, pa::SampleFormat::I16, 0});
  };
  push(loud, 0, 7);
  push(loud, 7, kBlock - 7);
  push(soft, 0, kBlock);
  EXPECT_EQ(probe->meter->voiced_blocks.load(), 1u);
  EXPECT_GE(probe->meter->peak(), 328.0f / 32768.0f);  // ORed bit patterns: at least the largest
}

TEST(MicDiagnosis, RunWarnsOnceAndNeverWhileSuppressed) {
  auto host = desk();
  auto sink = std::make_shared<RecordingSink>();
  DiagnosisInputs in;
  in.device = "Desk Mic";
  in.suppress = std::make_shared<std::atomic<bool>>(true);
  in.warned_once = std::make_shared<std::atomic<bool>>(false);
  in.running = std::make_shared<std::atomic<bool>>(true);
  in.sink = sink;
  const auto sleep = playing(host, {{"cam", 30}});
  session_stats::reset();

  mic_diagnosis::run(view_of(host), in, sleep);
  EXPECT_TRUE(sink->events().empty());
  EXPECT_FALSE(in.warned_once->load());
  EXPECT_FALSE(in.running->load());

  in.suppress->store(false);
  mic_diagnosis::run(view_of(host), in, sleep);
  mic_diagnosis::run(view_of(host), in, sleep);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "system-notification");
  auto payload = events[0].payload;
  EXPECT_TRUE(payload["timestamp"].is_number_unsigned());
  payload.erase("timestamp");
  EXPECT_EQ(payload, (json::Value{{"audioFix",
                                   {{"device", "Webcam Mic"}, {"isDefault", false}, {"kind", "switch_device"},
                                    {"stream", "mic"}}},
                                  {"autoDismiss", true},
                                  {"detail", "mic_voice_elsewhere_detail"},
                                  {"detailParams", {{"alternative", "Webcam Mic"}, {"device", "Desk Mic"}}},
                                  {"dismissAfterMs", 15000},
                                  {"id", "mic-voice-elsewhere"},
                                  {"message", "mic_voice_elsewhere"},
                                  {"notificationType", "warning"}}));
  EXPECT_EQ(session_stats::read().mic_voice_elsewhere, 1u);
}

}  // namespace
}  // namespace kavrel::audio::devices
