#include "engine/tts/output/voice_out_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/pulse_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::tts::voice_out {
namespace {

using Kind = DeviceKind;

TEST(VoiceOutDevices, ClassifiesNamesAndDerivesTheirMicrophones) {
  struct Case {
    std::string name;
    Kind kind;
    std::optional<std::string> microphone;
  };
  const std::vector<Case> cases{
      {"Kavrel Virtual Audio Cable", Kind::Kavrel, std::nullopt},
      {"kavrel virtual audio cable", Kind::VirtualCable, std::nullopt},  // lower case is not ours
      {"CABLE Input (VB-Audio Virtual Cable)", Kind::VirtualCable, "CABLE Output"},
      {"  CABLE-A Input  (VB-Audio Cable A)", Kind::VirtualCable, "CABLE-A Output"},
      {"CABLE-A Input", Kind::Physical, std::nullopt},  // no mark of a virtual device
      {"Voicemeeter Input (VB-Audio Voicemeeter VAIO)", Kind::VirtualCable, "Voicemeeter Out B1"},
      {"Voicemeeter AUX Input (VB-Audio Voicemeeter AUX VAIO)", Kind::VirtualCable, "Voicemeeter Out B2"},
      {"Voicemeeter VAIO3 Input (VB-Audio Voicemeeter VAIO)", Kind::VirtualCable, "Voicemeeter Out B3"},
      {"Voicemeeter Out A1", Kind::VirtualCable, std::nullopt},
      {"Voicemod Virtual Audio Device", Kind::VirtualCable, std::nullopt},
      {"NVIDIA Broadcast", Kind::VirtualCable, std::nullopt},
      {"Steam Streaming Speakers", Kind::VirtualCable, std::nullopt},
      {"Line 1 (Virtual Audio Cable)", Kind::VirtualCable, std::nullopt},
      {"MacBook Pro Speakers", Kind::Physical, std::nullopt},
  };
  for (const Case& c : cases) {
    const Kind kind = is_virtual_device(c.name);
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(paired_microphone_name(c.name, kind), c.microphone) << c.name;
  }
  EXPECT_EQ(paired_microphone_name("CABLE Input", Kind::Physical), std::nullopt);  // only virtual outputs pair
  EXPECT_EQ(kind_label(Kind::Kavrel), "kavrel");
  EXPECT_EQ(kind_label(Kind::VirtualCable), "virtual_cable");
  EXPECT_EQ(kind_label(Kind::Physical), "physical");
}

TEST(VoiceOutDevices, AMicrophoneIsPresentWhenAnInputNameStartsWithIt) {
  const std::vector<std::string> inputs{"Built-in Microphone", "CABLE Output (VB-Audio Virtual Cable)",
                                        "Kavrel Virtual Audio Cable 2", "Kavrel Virtual Audio Cable"};
  const PairedMicrophone vb = paired_microphone("CABLE Input (VB-Audio Virtual Cable)", Kind::VirtualCable, inputs);
  EXPECT_EQ(vb.name, "CABLE Output");
  EXPECT_TRUE(vb.present);
  const PairedMicrophone b3 = paired_microphone("Voicemeeter VAIO3 Input", Kind::VirtualCable, inputs);
  EXPECT_EQ(b3.name, "Voicemeeter Out B3");
  EXPECT_FALSE(b3.present);
  const PairedMicrophone ours = paired_microphone("Kavrel Virtual Audio Cable", Kind::Kavrel, inputs);
  EXPECT_EQ(ours.name, "Kavrel Virtual Audio Cable 2");  // the first input carrying the cable name
  EXPECT_TRUE(ours.present);
  const PairedMicrophone missing = paired_microphone("Kavrel Virtual Audio Cable", Kind::Kavrel, {});
  EXPECT_EQ(missing.name, std::nullopt);
  EXPECT_FALSE(missing.present);
}

TEST(VoiceOutDevices, TargetsAreOurCablesThenPairedVirtualOutputsSorted) {
  const std::vector<std::string> outputs{"Speakers", "Voicemod Virtual Audio Device", "Voicemeeter Out A1",
                                         "Voicemeeter Input", "CABLE Input (VB-Audio Virtual Cable)",
                                         "Kavrel Virtual Audio Cable B", "Kavrel Virtual Audio Cable A"};
  const std::vector<std::string> inputs{"CABLE Output (VB-Audio Virtual Cable)"};
  const std::vector<VoiceOutTarget> targets = targets_of(outputs, std::string{"Voicemeeter Input"}, inputs);
  const std::vector<VoiceOutTarget> expected{
      {"Kavrel Virtual Audio Cable A", std::nullopt, false, false, Kind::Kavrel},
      {"Kavrel Virtual Audio Cable B", std::nullopt, false, false, Kind::Kavrel},
      {"CABLE Input (VB-Audio Virtual Cable)", "CABLE Output", false, true, Kind::VirtualCable},
      {"Voicemeeter Input", "Voicemeeter Out B1", true, false, Kind::VirtualCable},
  };
  EXPECT_EQ(targets, expected);
  // Without a default output none is marked.
  for (const VoiceOutTarget& target : targets_of(outputs, std::nullopt, inputs)) EXPECT_FALSE(target.is_default);
}

// The classification and pairing over a real sound server, with virtual sinks and sources standing in for
// another maker's cable.
class VoiceOutDevicesPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
    host_ = platform::audio::make_pulse_host(daemon_->server());
  }
  std::uint32_t load(const std::string& module, const std::string& key, const std::string& id,
                     const std::string& description, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{key + "_name=" + id, key + "_properties=\"device.description='" + description + "'\""};
    args.insert(args.end(), more.begin(), more.end());
    auto index = daemon_->load_module(module, args);
    EXPECT_TRUE(index.has_value()) << (index ? "" : index.error()) << daemon_->log();
    return index.value_or(0);
  }
  std::unique_ptr<testing::PulseDaemon> daemon_;
  std::shared_ptr<platform::audio::Host> host_;
};

TEST_F(VoiceOutDevicesPulse, ListsOutputsDefaultFirstAndPairsVirtualCables) {
  load("module-null-sink", "sink", "vb_cable", "CABLE Input (VB-Audio Virtual Cable)");
  load("module-remap-source", "source", "vb_cable_out", "CABLE Output (VB-Audio Virtual Cable)",
       {"master=vb_cable.monitor"});
  load("module-null-sink", "sink", "vm_b3", "Voicemeeter VAIO3 Input (VB-Audio Voicemeeter VAIO)");
  load("module-null-sink", "sink", "vmod", "Voicemod Virtual Audio Device");

  const std::vector<std::string> outputs = list_output_devices(*host_);
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.front(), std::string{testing::kGameSinkName});
  EXPECT_EQ(std::ranges::count(outputs, std::string{testing::kGameSinkName}), 1);
  EXPECT_TRUE(cable_present(*host_));

  const std::vector<VoiceOutTarget> targets = list_targets(*host_);
  const std::vector<VoiceOutTarget> expected{
      {"Kavrel Virtual Audio Cable", "Kavrel Virtual Audio Cable", false, true, Kind::Kavrel},
      {"CABLE Input (VB-Audio Virtual Cable)", "CABLE Output", false, true, Kind::VirtualCable},
      {"Voicemeeter VAIO3 Input (VB-Audio Voicemeeter VAIO)", "Voicemeeter Out B3", false, false, Kind::VirtualCable},
  };
  EXPECT_EQ(targets, expected);

  // Our cable made the default output is marked so; it still sorts first.
  ASSERT_TRUE(daemon_->pactl({"set-default-sink", "kavrel_cable"}).has_value());
  const std::vector<VoiceOutTarget> after = list_targets(*host_);
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after.front().is_default);
  EXPECT_EQ(list_output_devices(*host_).front(), "Kavrel Virtual Audio Cable");

  // The engine's host gives the same lists.
  platform::audio::set_default_host(host_);
  EXPECT_EQ(list_targets(), after);
  EXPECT_TRUE(cable_present());
  EXPECT_EQ(list_output_devices(), list_output_devices(*host_));
  platform::audio::set_default_host(nullptr);
}

}  // namespace
}  // namespace kavrel::tts::voice_out
