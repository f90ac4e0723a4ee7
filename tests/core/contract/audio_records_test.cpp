// The argument and reply records of the audio operations.

#include "core/contract/audio_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/op_reply.h"

namespace kavrel::ops::records {
namespace {

using json::Value;

// "" when the argument object reads, else the invalid_args message.
template <class T>
std::string refusal(const char* text) {
  auto r = read_args<T>(Value::parse(text));
  if (r) return "";
  EXPECT_EQ(r.error().code(), OpErrorCode::InvalidArgs);
  return r.error().message();
}

std::string mute_refusal(const char* text) {
  auto r = read_set_mute_args(Value::parse(text));
  if (r) return "";
  EXPECT_EQ(r.error().code(), OpErrorCode::InvalidArgs);
  return r.error().message();
}

TEST(AudioRecords, ArgumentRefusals) {
  struct Case {
    const char* name;
    std::string (*read)(const char*);
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"mute null", mute_refusal, R"({"mic_muted":null})", "invalid type: null, expected a boolean"},
      {"mute both spellings", mute_refusal, R"({"mic_muted":true,"micMuted":false})",
       "duplicate field `mic_muted`"},
      {"desktop both spellings", mute_refusal, R"({"desktopMuted":true,"desktop_muted":true})",
       "duplicate field `desktop_muted`"},
      {"mute unknown key", mute_refusal, R"({"muted":true})",
       "unknown field `muted`, expected one of `micMuted`, `mic_muted`, `desktopMuted`, `desktop_muted`"},
      {"mute as text", mute_refusal, R"({"micMuted":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"mute not an object", mute_refusal, "[true]", "arguments must be a JSON object, not an array"},
      {"device without lane", refusal<SetPipelineDeviceArgs>, R"({"device_id":"X"})", "missing field `lane`"},
      {"device unknown key", refusal<SetPipelineDeviceArgs>, R"({"lane":"mic","device":"X"})",
       "unknown field `device`, expected `lane` or `device_id`"},
      {"suppress negative", refusal<SuppressInputArgs>, R"({"mic_ms":-5})",
       "invalid value: integer `-5`, expected u32"},
      {"suppress above u32", refusal<SuppressInputArgs>, R"({"desktop_device_ms":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"suppress fraction", refusal<SuppressInputArgs>, R"({"mic_ms":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"suppress unknown key", refusal<SuppressInputArgs>, R"({"ms":1})",
       "unknown field `ms`, expected `mic_ms` or `desktop_device_ms`"},
      {"policy without labels", refusal<SourcePolicyArgs>, R"({"voice_chat":[],"never_capture":[]})",
       "missing field `labels`"},
      {"policy unknown key", refusal<SourcePolicyArgs>,
       R"({"voice_chat":[],"labels":{},"never_capture":[],"max":1})",
       "unknown field `max`, expected one of `voice_chat`, `labels`, `never_capture`, `max_sources`, "
       "`idle_close_ms`"},
      {"clip unknown key", refusal<ClipPromoteArgs>, R"({"sample_ref":"a","x":1})",
       "unknown field `x`, expected `sample_ref`"},
      {"microphone without device", refusal<TurnOnMicrophoneArgs>, "{}", "missing field `device`"},
      {"permission unknown key", refusal<PermissionArgs>, R"({"kind":"microphone","why":1})",
       "unknown field `why`, expected `kind`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.text), c.error);
  }
}

TEST(AudioRecords, ArgumentsThatRead) {
  EXPECT_EQ(*read_set_mute_args(Value::parse("{}")), (SetMuteArgs{false, false}));
  EXPECT_EQ(*read_set_mute_args(Value::parse(R"({"micMuted":true})")), (SetMuteArgs{true, false}));
  EXPECT_EQ(*read_set_mute_args(Value::parse(R"({"mic_muted":false,"desktopMuted":true})")),
            (SetMuteArgs{false, true}));

  auto device = read_args<SetPipelineDeviceArgs>(Value::parse(R"({"lane":"mic","device_id":null})"));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->lane, "mic");
  EXPECT_EQ(device->device_id, std::nullopt);

  auto suppress = read_args<SuppressInputArgs>(Value::parse(R"({"mic_ms":null,"desktop_device_ms":4294967295})"));
  ASSERT_TRUE(suppress);
  EXPECT_EQ(suppress->mic_ms, std::nullopt);
  EXPECT_EQ(suppress->desktop_device_ms, 4294967295u);

  auto policy = read_args<SourcePolicyArgs>(Value::parse(R"({"voice_chat":[],"labels":{},"never_capture":[]})"));
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->max_sources, std::nullopt);
  EXPECT_EQ(policy->idle_close_ms, std::nullopt);
}

TEST(AudioRecords, RepliesReachTheHostWithSortedKeys) {
  ActiveDevices devices{"Mic", std::nullopt, false, "physical", "Mic", std::nullopt};
  EXPECT_EQ(reply(devices)->dump(),
            R"({"default_input":"Mic","default_output":null,"desktop_device":null,"mic_device":"Mic",)"
            R"("mic_is_system_monitor":false,"mic_kind":"physical"})");
  EXPECT_EQ(reply(AudioMuteConfig{true, false})->dump(), R"({"desktopMuted":false,"micMuted":true})");
  EXPECT_EQ(reply(SetMuteReply{true, false, std::nullopt, false})->dump(),
            R"({"active":null,"desktop_muted":false,"mic_muted":true,"sources_changed":false})");
  EXPECT_EQ(reply(SetMuteReply{false, true, ActiveSources{true, false}, true})->dump(),
            R"({"active":{"desktop":false,"mic":true},"desktop_muted":true,"mic_muted":false,"sources_changed":true})");
  EXPECT_EQ(reply(PermissionRequestReply{true, std::nullopt})->dump(), R"({"granted":null,"requested":true})");
  EXPECT_EQ(reply(EngineDevice{"a", "a", true})->dump(), R"({"id":"a","is_default":true,"kind":"physical","name":"a"})");
  EXPECT_EQ(reply(EngineDevice{"m", "Monitor of m", false, "monitor"})->dump(),
            R"({"id":"m","is_default":false,"kind":"monitor","name":"Monitor of m"})");
}

TEST(AudioRecords, DefaultLabels) {
  const auto& labels = default_source_labels();
  EXPECT_EQ(labels.size(), 14u);
  EXPECT_EQ(labels.at("ts3client_win32.exe"), "TeamSpeak");
  EXPECT_EQ(labels.at("steamwebhelper.exe"), "Steam");
}

}  // namespace
}  // namespace kavrel::ops::records
