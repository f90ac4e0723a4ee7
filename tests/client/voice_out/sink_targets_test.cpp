// Output devices and voice-out targets over a scripted device layer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/voice_out/targets.h"
#include "platform/audio/fake_host.h"

namespace {

namespace pa = kavrel::platform::audio;
namespace sink = kavrel::client::voice_out::sink;
using sink::TargetKind;

// Checks how output device names are classified, paired with a microphone name and listed. The
// first two tests pass literal names to the naming functions. The later two fill a FakeHost and
// list from it, so their results depend on the order in which devices are added and on the ids
// given to set_defaults. Devices are added and made default by id, but the listings answer with
// names.
pa::FakeDeviceSpec output(std::string id, std::string name) { return pa::fake_output(std::move(id), std::move(name), 2, 48000); }
// With monitor set, the input is one that only listens to an output, which must not count as a
// cable's microphone.
pa::FakeDeviceSpec input(std::string id, std::string name, bool monitor = false) {
  // The values fill FakeDeviceSpec by position, so their order has to follow its declaration.
  return {std::move(id), std::move(name), true, monitor, {{1, 48000, 48000, pa::SampleFormat::F32}},
          pa::StreamConfig{1, 48000, pa::SampleFormat::F32, std::nullopt}, std::nullopt};
}

TEST(OutputTargets, ClassifiesAndPairsByName) {
  struct Case {
    const char* name;
    TargetKind kind;
    // Empty where no microphone name can be derived from the output's name.
    std::optional<std::string> mic;
  };
  // Voicemeeter inputs map to fixed names (plain to B1, AUX to B2, VAIO3 to B3). The CABLE family
  // swaps Input for Output and loses padding and the bracketed part, keeping its letter case: "
  // Cable Input   (padded)" gives "Cable Output". "Headset Input" shows that the word Input alone
  // does not make a cable.
  const std::vector<Case> cases = {
      {"Kavrel Virtual Audio Cable", TargetKind::Kavrel, std::nullopt},
      // The test of our own cable is case-sensitive; in other letter case it is just a virtual cable.
      {"kavrel virtual audio cable", TargetKind::VirtualCable, std::nullopt},
      {"Voicemeeter Input (VB-Audio Voicemeeter VAIO)", TargetKind::VirtualCable, "Voicemeeter Out B1"},
      {"Voicemeeter AUX Input (anything at all)", TargetKind::VirtualCable, "Voicemeeter Out B2"},
      {"Voicemeeter VAIO3 Input", TargetKind::VirtualCable, "Voicemeeter Out B3"},
      {"Voicemeeter Out A1", TargetKind::VirtualCable, std::nullopt},
      {"CABLE Input (VB-Audio Virtual Cable)", TargetKind::VirtualCable, "CABLE Output"},
      {"CABLE-A Input (VB-Audio Cable A)", TargetKind::VirtualCable, "CABLE-A Output"},
      {"  Cable Input   (padded)", TargetKind::VirtualCable, "Cable Output"},
      {"Steam Streaming Speakers", TargetKind::VirtualCable, std::nullopt},
      {"NVIDIA Broadcast", TargetKind::VirtualCable, std::nullopt},
      {"Line 1 (Virtual Audio Cable)", TargetKind::VirtualCable, std::nullopt},
      {"Built-in Audio Analog Stereo", TargetKind::Physical, std::nullopt},
      {"Headset Input", TargetKind::Physical, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sink::classify_output_target(c.name), c.kind) << c.name;
    // The pairing gets the expected kind, not the computed one, so a wrong classification does not
    // also fail this check.
    EXPECT_EQ(sink::paired_microphone_name(c.name, c.kind), c.mic) << c.name;
  }
  // Only other makers' cables pair.
  EXPECT_EQ(sink::paired_microphone_name("CABLE Input", TargetKind::Physical), std::nullopt);
  EXPECT_EQ(sink::kind_name(TargetKind::Kavrel), "kavrel");
  EXPECT_EQ(sink::kind_name(TargetKind::VirtualCable), "virtual_cable");
  EXPECT_EQ(sink::kind_name(TargetKind::Physical), "physical");
}

TEST(OutputTargets, ResolvesTheMicrophoneAmongInputs) {
  const std::vector<std::string> inputs = {"Headset Mic", "CABLE-A Output (VB-Audio Cable A)",
                                           "Kavrel Virtual Audio Cable Microphone"};
  using R = std::pair<std::optional<std::string>, bool>;
  // The pair holds the microphone's name and whether such an input is present. The name is the
  // derived one, not the longer name of the input that matched.
  EXPECT_EQ(sink::resolve_microphone("CABLE-A Input (VB-Audio Cable A)", TargetKind::VirtualCable, inputs),
            R("CABLE-A Output", true));  // a byte prefix of the input's name
  // With no matching input the derived name is still returned, marked as not present.
  EXPECT_EQ(sink::resolve_microphone("CABLE-B Input", TargetKind::VirtualCable, inputs), R("CABLE-B Output", false));
  // Our own cable has no derived name, so its microphone is looked up among the inputs and given
  // by its full name.
  EXPECT_EQ(sink::resolve_microphone("Kavrel Virtual Audio Cable", TargetKind::Kavrel, inputs),
            R("Kavrel Virtual Audio Cable Microphone", true));
  // Hence nothing can be named when that input is absent, unlike the CABLE-B case above.
  EXPECT_EQ(sink::resolve_microphone("Kavrel Virtual Audio Cable", TargetKind::Kavrel, {"Headset Mic"}),
            R(std::nullopt, false));
  EXPECT_EQ(sink::resolve_microphone("Speakers", TargetKind::Physical, inputs), R(std::nullopt, false));
}

TEST(OutputTargets, ListsDevicesDefaultFirstAndTargetsInOrder) {
  auto host = std::make_shared<pa::FakeHost>();
  host->add_device(output("spk", "Speakers"));
  host->add_device(output("b", "CABLE-B Input (VB-Audio Cable B)"));
  host->add_device(output("steam", "Steam Streaming Speakers"));
  host->add_device(output("cab", "Kavrel Virtual Audio Cable"));
  host->add_device(output("a", "CABLE-A Input (VB-Audio Cable A)"));
  host->add_device(output("vm", "Voicemeeter Input (VB-Audio Voicemeeter VAIO)"));
  host->add_device(output("spk2", "Speakers"));  // another device of the default's name
  host->add_device(input("mic", "Headset Mic"));
  host->add_device(input("a-out", "CABLE-A Output (VB-Audio Cable A)"));
  // The sound server's monitor of our cable's output is not its microphone.
  host->add_device(input("cab.monitor", "Monitor of Kavrel Virtual Audio Cable", true));
  host->set_defaults("mic", "spk");

  // Seven outputs give six names, because the two called "Speakers" appear once.
  EXPECT_EQ(sink::list_output_devices(*host),
            (std::vector<std::string>{"Speakers", "CABLE-B Input (VB-Audio Cable B)", "Steam Streaming Speakers",
                                      "Kavrel Virtual Audio Cable", "CABLE-A Input (VB-Audio Cable A)",
                                      "Voicemeeter Input (VB-Audio Voicemeeter VAIO)"}));
  EXPECT_TRUE(sink::kavrel_cable_present(*host));

  // After the name and microphone come two flags: is it the default output, and is the microphone
  // present. Our cable leads, and CABLE-A precedes CABLE-B although it was added later. "Speakers"
  // is physical and the Steam device has no paired microphone; neither is listed.
  const std::vector<sink::OutputTarget> want = {
      {"Kavrel Virtual Audio Cable", std::nullopt, false, false, TargetKind::Kavrel},
      {"CABLE-A Input (VB-Audio Cable A)", "CABLE-A Output", false, true, TargetKind::VirtualCable},
      {"CABLE-B Input (VB-Audio Cable B)", "CABLE-B Output", false, false, TargetKind::VirtualCable},
      {"Voicemeeter Input (VB-Audio Voicemeeter VAIO)", "Voicemeeter Out B1", false, false, TargetKind::VirtualCable},
  };
  EXPECT_EQ(sink::list_output_targets(*host), want);

  // Its microphone side present, our cable pairs with it; as the default output it is marked so.
  host->add_device(input("cab-mic", "Kavrel Virtual Audio Cable"));
  host->set_defaults("mic", "cab");
  const auto targets = sink::list_output_targets(*host);
  // Stops the test here if the list is empty, since targets[0] would then be out of range.
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0], (sink::OutputTarget{"Kavrel Virtual Audio Cable", "Kavrel Virtual Audio Cable", true, true,
                                            TargetKind::Kavrel}));
  // The cable was added fourth, so its first place here comes from being the default.
  EXPECT_EQ(sink::list_output_devices(*host).front(), "Kavrel Virtual Audio Cable");
}

TEST(OutputTargets, ListingFailuresShrinkTheAnswer) {
  auto host = std::make_shared<pa::FakeHost>();
  host->add_device(output("cab", "Kavrel Virtual Audio Cable"));
  host->add_device(output("spk", "Speakers"));
  // Without a default every output is listed in order.
  EXPECT_EQ(sink::list_output_devices(*host), (std::vector<std::string>{"Kavrel Virtual Audio Cable", "Speakers"}));
  // The devices stay in the host, and only listing them fails from here on.
  host->fail_listing(pa::LayerError{pa::LayerError::Kind::BackendUnavailable, "no server"});
  EXPECT_TRUE(sink::list_output_devices(*host).empty());
  EXPECT_TRUE(sink::list_output_targets(*host).empty());
  // A failed listing reads as "no cable", so this answer alone does not prove that the cable is
  // gone.
  EXPECT_FALSE(sink::kavrel_cable_present(*host));
}

}  // namespace
