/*
 * Checks the argument, reply and automatic OCR records against exact JSON texts and exact refusal
 * messages. Refusal tables pair an input with a helper instantiated for one record; the helper
 * parses the input, reads it, and returns either an empty string or the message. The other tests
 * build records or read them, then write them in two ways: as text, which keeps the declared field
 * order, and as a Value, which sorts the keys. Round trips then show that what is written reads
 * back as an equal record. The tests share no state and can run in any order.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/contract/auto_ocr.h"
#include "core/contract/shared.h"
#include "core/contract/status_replies.h"
#include "core/json/op_reply.h"

namespace kavrel::ops {
namespace {

using json::Value;

// "" when the argument object reads, else the invalid_args message.
template <class T>
std::string args_refusal(const char* text) {
  // Goes through read_args, which adds rules for the argument object as a whole, such as refusing
  // an array, and reports failures as an operation error.
  auto r = read_args<T>(Value::parse(text));
  if (r) return "";
  // Checked in passing for every refusing row, so the table need not repeat the code. EXPECT is
  // required because this function returns a value.
  EXPECT_EQ(r.error().code(), OpErrorCode::InvalidArgs);
  return r.error().message();
}

// "" when the value reads, else the reading message.
template <class T>
std::string value_refusal(const char* text) {
  // Uses the plain record reader, so the error carries a message without an operation error code.
  // A key repeated in the text would already be merged by the parse and cannot be tested through
  // this helper.
  auto r = json::from_value<T>(Value::parse(text));
  return r ? std::string() : r.error().message;
}

// Shared by two tables: the pointer may be an instantiation of args_refusal or of value_refusal,
// since both take a C string and return the message.
struct ArgsRefusalCase {
  const char* name;
  std::string (*read)(const char*);
  const char* text;
  const char* error;
};

// Covers what operation arguments accept. Unlike several of the records further down, the argument
// records in the table refuse unknown keys and list the keys they know.
TEST(OpsRecords, ArgumentRecordsRefusals) {
  // Null is treated per field: it counts as absent for "language" and the shutdown "wait_ms", but
  // for the models' "wait" and "capabilities" it is a type error, because those have a default
  // instead of an optional. 2147483648 is one above the largest i32, so it fails on range and not
  // on type. A misspelt "lang" is refused instead of silently running with no language.
  const std::vector<ArgsRefusalCase> cases = {
      {"enabled as text", args_refusal<EnabledArgs>, R"({"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"enabled missing", args_refusal<EnabledArgs>, "{}", "missing field `enabled`"},
      {"enabled", args_refusal<EnabledArgs>, R"({"enabled":false})", ""},
      {"no language", args_refusal<LanguageArgs>, "{}", ""},
      {"null language", args_refusal<LanguageArgs>, R"({"language":null})", ""},
      {"misspelt language", args_refusal<LanguageArgs>, R"({"lang":"en"})", "unknown field `lang`, expected `language`"},
      {"id missing", args_refusal<IdArgs>, "{}", "missing field `id`"},
      {"quality is plain text", args_refusal<QualityArgs>, R"({"quality":"whatever"})", ""},
      {"placement number", args_refusal<PlacementArgs>, R"({"placement":1})",
       "invalid type: integer `1`, expected a string"},
      {"negative wait", args_refusal<ShutdownArgs>, R"({"wait_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"fractional wait", args_refusal<ShutdownArgs>, R"({"wait_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"no wait", args_refusal<ShutdownArgs>, R"({"wait_ms":null})", ""},
      {"credential without kind", args_refusal<CredentialArgs>, R"({"value":"k"})", "missing field `kind`"},
      {"credential extra key", args_refusal<CredentialArgs>, R"({"kind":"api_key","token":"k"})",
       "unknown field `token`, expected one of `kind`, `value`, `app_id`"},
      {"timeline value out of i32", args_refusal<TimelineRecordArgs>,
       R"({"utterance_id":"u","kind":"k","value":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"models null wait", args_refusal<ModelsArgs>, R"({"wait":null})", "invalid type: null, expected a boolean"},
      {"models languages as text", args_refusal<ModelsArgs>, R"({"languages":"en"})",
       "invalid type: string \"en\", expected a sequence"},
      {"models null capabilities", args_refusal<ModelsArgs>, R"({"capabilities":null})",
       "invalid type: null, expected a sequence"},
      {"arguments not an object", args_refusal<IdArgs>, "[1]", "arguments must be a JSON object, not an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.text), c.error);
  }
  // Null in place of the arguments counts as none given, and the record keeps its defaults.
  EXPECT_EQ(*read_args<ModelsArgs>(Value::parse("null")), ModelsArgs{});
  // An optional given as null reads as no value, the same as leaving it out.
  EXPECT_EQ(*read_args<CredentialArgs>(Value::parse(R"({"kind":"oauth","value":"t","app_id":null})")),
            (CredentialArgs{"oauth", "t", std::nullopt}));
  // The credential's value must not appear in the debug form, since such strings tend to end up in
  // logs. npos means that it was not found anywhere.
  EXPECT_EQ(json::debug_string(CredentialArgs{"oauth", "hunter2", std::nullopt}).find("hunter2"), std::string::npos);
}

// The same record has two written forms, and the difference matters to anyone who compares
// strings: to_text follows the declaration, reply() goes through a Value and is alphabetical.
TEST(OpsRecords, RepliesKeepDeclaredOrderAsTextAndSortAsValues) {
  // Left untouched, so the expected text also fixes the defaults: zeros, and a null name.
  SystemStats empty;
  EXPECT_EQ(*json::to_text(empty),
            R"({"timestamp":0,"gpuUtilization":0.0,"vramUsedMb":0,"vramTotalMb":0,"cpuUtilization":0.0,)"
            R"("memoryUsedMb":0,"memoryTotalMb":0,"gpuName":null})");
  SystemStats odd;
  // JSON has no infinity, so this must come out as null and not as an invalid token.
  odd.gpu_utilization = std::numeric_limits<float>::infinity();
  odd.cpu_utilization = 12.5f;
  odd.gpu_name = "iGPU";
  EXPECT_EQ(reply(odd)->dump(),
            R"({"cpuUtilization":12.5,"gpuName":"iGPU","gpuUtilization":null,"memoryTotalMb":0,"memoryUsedMb":0,)"
            R"("timestamp":0,"vramTotalMb":0,"vramUsedMb":0})");

  // The first event has no value and the second has -3, to compare both forms in one text.
  TimelineEntry entry{"u1", 1, 500, {{0, "vad_start", std::nullopt}, {40, "gain", -3}}, std::nullopt};
  // An event without a value has no "v" key, and an entry that is not marked has no "truncated"
  // key. This differs from "gpuName" above, which is written as null, so the choice belongs to
  // each field.
  EXPECT_EQ(*json::to_text(entry),
            R"({"utterance_id":"u1","stream_id":1,"t0_ms":500,"events":[{"t":0,"k":"vad_start"},)"
            R"({"t":40,"k":"gain","v":-3}]})");
  entry.truncated = true;
  // Once set, the optional key is added after the others, and the rest of the text is unchanged.
  EXPECT_TRUE(json::to_text(entry)->ends_with(R"(,"truncated":true})"));

  ModelsStatus status;
  status.initialized = true;
  // Added before "mt" but written after it: capabilities come out in key order, not in the order
  // of insertion.
  status.capabilities["speech"] = CapabilityStatus{.ready = true, .packs = 2, .installed = 2,
                                                   .bytes_done = 10, .bytes_total = 10, .local_model = "ready"};
  // Designated initialisers leave the other counts at zero. With no local model the "local_model"
  // key is dropped from this capability, while "speech" keeps it.
  status.capabilities["mt"] = CapabilityStatus{.failed = 1, .local_model = std::nullopt};
  // "cancelled" has not been set yet, so it must not appear in this text.
  EXPECT_EQ(*json::to_text(status),
            R"({"initialized":true,"capabilities":{"mt":{"ready":false,"packs":0,"installed":0,"downloading":0,)"
            R"("failed":1,"unavailable":0,"bytes_done":0,"bytes_total":0},"speech":{"ready":true,"packs":2,)"
            R"("installed":2,"downloading":0,"failed":0,"unavailable":0,"bytes_done":10,"bytes_total":10,)"
            R"("local_model":"ready"}}})");
  status.cancelled = 3;
  // Any change in where this key is declared would move it away from the end and fail here.
  EXPECT_TRUE(json::to_text(status)->ends_with(R"(,"cancelled":3})"));

  // The version comes from the reply's default, so this text must be changed together with it.
  EXPECT_EQ(*json::to_text(VersionReply{}), R"({"version":"0.1.11"})");
  EXPECT_EQ(*json::to_text(PathReply{"/tmp/x"}), R"({"path":"/tmp/x"})");
  EXPECT_EQ(*json::to_text(InitializeReply{true}), R"({"initialized_now":true})");
}

// Shows how a status reply carries over members of another JSON object without knowing their
// types.
TEST(OpsRecords, CopiedStatusValues) {
  // "learning" and "skipped_busy" are absent on purpose, so that copying a missing member is
  // covered.
  const Value speech = Value::parse(R"({"state":"ready","gpu_constrained":false,"clips":4})");
  SpeechStatusReply r;
  // The copied member stays a JSON value, so text, booleans and numbers keep their own kind in the
  // reply.
  r.state = copy_member(speech, "state");
  r.components_missing = 2;
  r.gpu_constrained = copy_member(speech, "gpu_constrained");
  // The source has no such member, and the result is null; the key still appears in the reply.
  r.learning = copy_member(speech, "learning");
  // Filled by position: clips, skipped_busy, language_unavailable. The last source is a string and
  // not an object, and copying from it must give null instead of throwing.
  r.counters = {copy_member(speech, "clips"), copy_member(speech, "skipped_busy"),
                copy_member(Value("not an object"), "x")};
  EXPECT_EQ(*json::to_text(r),
            R"({"state":"ready","components_missing":2,"gpu_constrained":false,"learning":null,)"
            R"("counters":{"clips":4,"skipped_busy":null,"language_unavailable":null}})");
  ShutdownReply s{Value::parse(R"({"running":false})")};
  // The nested object is passed on whole, under the one key of the reply.
  EXPECT_EQ(reply(s)->dump(), R"({"screen_translation":{"running":false}})");
}

// The names are matched exactly: "Gaming" with a capital and the empty string give no mode, and
// there is no fallback to a default.
TEST(OpsRecords, IntegrationModeNames) {
  EXPECT_EQ(integration_mode_from_name("stable"), IntegrationMode::Stable);
  EXPECT_EQ(integration_mode_from_name("gaming"), IntegrationMode::Gaming);
  EXPECT_EQ(integration_mode_from_name("balanced"), IntegrationMode::Balanced);
  // A second name for Balanced, so several names can share a mode and a mode cannot be turned back
  // into the name that was given.
  EXPECT_EQ(integration_mode_from_name("meeting"), IntegrationMode::Balanced);
  EXPECT_EQ(integration_mode_from_name("legacy"), IntegrationMode::Legacy);
  EXPECT_EQ(integration_mode_from_name("Gaming"), std::nullopt);
  EXPECT_EQ(integration_mode_from_name(""), std::nullopt);
}

// Uses the plain value reader for records that pass between the engine and the application. They
// differ in strictness, which the table fixes record by record.
TEST(AutoOcrRecords, ReadingRules) {
  // ScreenRect and OcrMonitor ignore unknown keys, while HostDisplay and PresetWindow refuse them.
  // A rectangle's x may be negative, but a width of -3 is out of range for u32. Array forms are
  // positional: in [1, [0,0,9,9], "fullscreen", null] the values are monitor_index, rect, mode and
  // monitor_bounds. 4294967296 is 2 to the 32nd, one more than a u32 holds. The window modes of
  // HostWindow and ForegroundWindow are separate lists, so "fullscreen" reads in the first and is
  // refused in the second.
  const std::vector<ArgsRefusalCase> cases = {
      {"rect array", value_refusal<ScreenRect>, "[10, 20, 300, 40]", ""},
      {"rect short array", value_refusal<ScreenRect>, "[10, 20, 300]",
       "invalid length 3, expected struct ScreenRect with 4 elements"},
      {"rect long array", value_refusal<ScreenRect>, "[10, 20, 300, 40, 5]",
       "invalid length 5, expected fewer elements in array"},
      {"rect without height", value_refusal<ScreenRect>, R"({"x":1,"y":2,"width":3})", "missing field `height`"},
      {"rect extra key", value_refusal<ScreenRect>, R"({"x":1,"y":2,"width":3,"height":4,"z":0})", ""},
      {"rect negative x", value_refusal<ScreenRect>, R"({"x":-1,"y":-2,"width":3,"height":4})", ""},
      {"rect negative width", value_refusal<ScreenRect>, R"({"x":1,"y":2,"width":-3,"height":4})",
       "invalid value: integer `-3`, expected u32"},
      {"rect as text", value_refusal<ScreenRect>, R"("r")", "invalid type: string \"r\", expected struct ScreenRect"},
      {"point array", value_refusal<ScreenPoint>, "[1, -2]", ""},
      {"point short array", value_refusal<ScreenPoint>, "[1]",
       "invalid length 1, expected struct ScreenPoint with 2 elements"},
      {"window", value_refusal<HostWindow>, R"({"mode":"borderless","client":[0,0,800,600]})", ""},
      {"window bad mode", value_refusal<HostWindow>, R"({"mode":"maximised","client":[0,0,8,6]})",
       "unknown variant `maximised`, expected one of `windowed`, `borderless`, `fullscreen`"},
      {"display array form", value_refusal<HostDisplay>, "[0, 1, false, [0,0,1920,1080], 60, null, 1.5]", ""},
      {"display extra key", value_refusal<HostDisplay>, R"({"index":0,"count":1,"bounds":[0,0,1,1],"name":"x"})",
       "unknown field `name`, expected one of `index`, `count`, `all_displays`, `bounds`, `refresh_hz`, "
       "`rotation`, `scale_factor`"},
      {"display index is usize", value_refusal<HostDisplay>, R"({"index":-1,"count":1,"bounds":[0,0,1,1]})",
       "invalid value: integer `-1`, expected usize"},
      {"monitor without scale", value_refusal<OcrMonitor>, R"({"index":0,"name":"A","bounds":[0,0,1,1]})",
       "missing field `scaleFactor`"},
      {"monitor without name", value_refusal<OcrMonitor>, R"({"index":0,"bounds":[0,0,1,1],"scaleFactor":1})",
       "missing field `name`"},
      {"monitor extra key", value_refusal<OcrMonitor>,
       R"({"name":"A","bounds":[0,0,1,1],"scaleFactor":1,"hdr":true})", ""},
      {"monitor snake-case scale", value_refusal<OcrMonitor>,
       R"({"name":"A","bounds":[0,0,1,1],"scale_factor":1})", "missing field `scaleFactor`"},
      {"display extra hdr", value_refusal<HostDisplay>, R"({"index":0,"count":1,"bounds":[0,0,1,1],"hdr":true})",
       "unknown field `hdr`, expected one of `index`, `count`, `all_displays`, `bounds`, `refresh_hz`, "
       "`rotation`, `scale_factor`"},
      {"display refresh beyond u32", value_refusal<HostDisplay>,
       R"({"index":0,"count":1,"bounds":[0,0,1,1],"refresh_hz":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"config without translate", value_refusal<AutoOcrConfig>,
       R"({"monitorIndex":0,"intervalMs":500,"targetLanguage":"en"})", "missing field `translate`"},
      {"config unknown backend", value_refusal<AutoOcrConfig>,
       R"({"monitorIndex":0,"intervalMs":500,"targetLanguage":"en","translate":true,"captureBackend":"x"})",
       "unknown variant `x`, expected one of `gdi`, `dxgi`, `wgc`, `x11`"},
      {"config null mode", value_refusal<AutoOcrConfig>,
       R"({"monitorIndex":0,"intervalMs":500,"targetLanguage":"en","translate":true,"mode":null})",
       "invalid type: null, expected string or map"},
      {"foreground window", value_refusal<ForegroundWindow>,
       R"({"exe_name":"game","mode":{"borderless":null},"client":[0,0,800,600]})", ""},
      {"foreground window host word", value_refusal<ForegroundWindow>,
       R"({"exe_name":"game","mode":"fullscreen","client":[0,0,800,600],"game_id":null})",
       "unknown variant `fullscreen`, expected one of `exclusive`, `borderless`, `windowed`"},
      {"foreground window without exe", value_refusal<ForegroundWindow>,
       R"({"mode":"windowed","client":[0,0,8,8]})", "missing field `exe_name`"},
      {"output plan", value_refusal<OutputPlan>,
       R"({"output":"app","monitor":[0,0,1920,1080],"area":[10,20,300,200],"suppress_overlay":false,)"
       R"("continue_run":true,"extra":1})",
       ""},
      {"output plan names a display key", value_refusal<OutputPlan>,
       R"({"output":"popup","monitor":"host-display-0","area":[10,20,300,200],"suppress_overlay":false,)"
       R"("continue_run":false})",
       "invalid type: string \"host-display-0\", expected struct ScreenRect"},
      {"output plan without continue_run", value_refusal<OutputPlan>,
       R"({"output":"popup","monitor":[0,0,8,8],"area":[0,0,8,8],"suppress_overlay":false})",
       "missing field `continue_run`"},
      {"preset window without mode", value_refusal<PresetWindow>, R"({"monitor_index":0,"rect":[0,0,9,9]})",
       "missing field `mode`"},
      {"preset window extra key", value_refusal<PresetWindow>,
       R"({"monitor_index":0,"rect":[0,0,9,9],"mode":"windowed","title":"g"})",
       "unknown field `title`, expected one of `monitor_index`, `rect`, `mode`, `monitor_bounds`"},
      {"preset window array form", value_refusal<PresetWindow>, R"([1, [0,0,9,9], "fullscreen", null])", ""},
      {"preset window as number", value_refusal<PresetWindow>, "3",
       "invalid type: integer `3`, expected struct PresetWindow"},
      {"frame format", value_refusal<FrameFormat>, R"("argb")", "unknown variant `argb`, expected `bgra8` or `rgb8`"},
      {"capture request", value_refusal<CaptureRequest>,
       R"({"session_id":null,"seq":1,"source":"frozen","area":[-1920,0,640,480],"margin":{"x":12,"y":4},)"
       R"("formats":["rgb8","bgra8"],"purpose":"loop","unchanged_ok":true})",
       ""},
      {"capture request unknown source", value_refusal<CaptureRequest>,
       R"({"session_id":"s","seq":1,"source":"paused","area":[0,0,8,8],"margin":{"x":0,"y":0},"formats":[],)"
       R"("purpose":"loop","unchanged_ok":false})",
       "unknown variant `paused`, expected `live` or `frozen`"},
      {"capture request unknown format", value_refusal<CaptureRequest>,
       R"({"session_id":"s","seq":1,"source":"live","area":[0,0,8,8],"margin":{"x":0,"y":0},"formats":["yuv"],)"
       R"("purpose":"loop","unchanged_ok":false})",
       "unknown variant `yuv`, expected `bgra8` or `rgb8`"},
      {"capture request without purpose", value_refusal<CaptureRequest>,
       R"({"session_id":"s","seq":1,"source":"live","area":[0,0,8,8],"margin":{"x":0,"y":0},"formats":[],)"
       R"("unchanged_ok":false})",
       "missing field `purpose`"},
      {"frame status", value_refusal<HostFrameStatus>, R"("lost")",
       "unknown variant `lost`, expected one of `ok`, `unchanged`, `occluded`, `unavailable`, `no_frame`, `gone`"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since the loop reports the same line for all of them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.text), c.error);
  }
}

// What the engine writes for "ocr_host.capture" and "ocr_host.sample" is what
// the application reads back.
TEST(AutoOcrRecords, HostCallRecordsReadBackAsWritten) {
  // Gives each field a value that can be told from a default, so a field lost on the way breaks
  // the equality below.
  CaptureRequest r;
  r.session_id = "s1";
  r.seq = 7;
  r.source = CaptureSourceKind::Frozen;
  r.area = {-1920, 0, 640, 480};
  r.margin = {12, 4};
  // The order of formats is part of the record's equality, so the list must come back as Rgb8
  // first.
  r.formats = {FrameFormat::Rgb8, FrameFormat::Bgra8};
  r.purpose = CapturePurpose::SelectionText;
  r.selection_id = "sel-1";
  // Goes through to_json and the value reader without turning into characters. This is a check of
  // agreement between the two directions; the key names themselves are fixed by the table above.
  EXPECT_EQ(*json::from_value<CaptureRequest>(r.to_json()), r);
  r.selection_id.reset();
  // An absent selection is left out and not written as null, so a reader that tests for the key
  // sees none.
  EXPECT_FALSE(r.to_json().contains("selection_id"));
  EXPECT_EQ(*json::from_value<CaptureRequest>(r.to_json()), r);

  OcrSample s;
  s.session_id = "s1";
  s.seq = 3;
  // The first line has a quad and no drop reason, the second the reverse, so both optionals are
  // covered in both states. 0.5 and 1.0 are exact in binary and compare equal after the trip.
  s.lines = {records::TrackedLine{"gg", 0.5F, records::Quad{{{0, 0}, {9, 0}, {9, 9}, {0, 9}}}, std::nullopt, false},
             records::TrackedLine{"[Bob] hi", 1.0F, std::nullopt, DropReason::OutsideCandidates, true}};
  EXPECT_EQ(*json::from_value<OcrSample>(s.to_json()), s);
}

// Follows the configuration from its shortest accepted text to its full written form, then does
// the same with a display and an old backend name.
TEST(AutoOcrRecords, DefaultsAndWriting) {
  // These four keys are the least that reads; the table above shows a refusal when "translate" is
  // left out.
  const auto minimal = json::from_text<AutoOcrConfig>(
      R"({"monitorIndex":1,"intervalMs":750,"targetLanguage":"en","translate":true})");
  ASSERT_TRUE(minimal.has_value());
  // Starts from a default record and sets just the four given fields, so equality proves that the
  // reader leaves the others at the defaults of the struct.
  AutoOcrConfig want;
  want.monitor_index = 1;
  want.interval_ms = 750;
  want.target_language = "en";
  want.translate = true;
  EXPECT_EQ(*minimal, want);
  // Writing spells out what was left to default, so a reader of this text sees the values in
  // force, such as minConfidence 0.85 and the output "popup". Absent "region" and "display" appear
  // as null.
  EXPECT_EQ(*json::to_text(*minimal),
            R"({"monitorIndex":1,"region":null,"intervalMs":750,"targetLanguage":"en","translate":true,)"
            R"("candidateLanguages":[],"minConfidence":0.85,"mode":"screen","output":"popup",)"
            R"("captureBackend":"x11","translateNativeText":true,"display":null})");

  const auto wgc = json::from_text<AutoOcrConfig>(
      R"({"monitorIndex":0,"intervalMs":1,"targetLanguage":"ja","translate":false,"captureBackend":"wgc",)"
      R"("minConfidence":1,"display":{"index":2,"count":3,"bounds":[0,0,800,600],"refresh_hz":null}})");
  ASSERT_TRUE(wgc.has_value()) << wgc.error().text();
  // "wgc" is still accepted as a name but is read as Dxgi, so code that uses the configuration has
  // no separate case to handle.
  EXPECT_EQ(wgc->capture_backend, CaptureBackend::Dxgi);
  // An integer is taken for a float field, so 1 becomes 1.0f.
  EXPECT_EQ(wgc->min_confidence, 1.0f);
  ASSERT_TRUE(wgc->display.has_value());
  // The fields missing from the text get their defaults: not all displays, no refresh rate, no
  // rotation, and a scale of 1.0. The null refresh rate gives the same result as a missing one.
  EXPECT_EQ(*wgc->display, (HostDisplay{2, 3, false, {0, 0, 800, 600}, std::nullopt, std::nullopt, 1.0}));
  const std::string text = *json::to_text(*wgc);
  // The old name is not restored on writing: a configuration read with "wgc" is saved with "dxgi"
  // from then on.
  EXPECT_NE(text.find(R"("captureBackend":"dxgi")"), std::string::npos);
  // The display is the last field, so the end of the text is enough to check it. Its bounds came
  // in as an array and are written as an object.
  EXPECT_TRUE(text.ends_with(R"("display":{"index":2,"count":3,"all_displays":false,"bounds":{"x":0,"y":0,)"
                             R"("width":800,"height":600},"refresh_hz":null,"rotation":null,"scale_factor":1.0}})"))
      << text;

  const auto window = json::from_text<PresetWindow>(R"({"monitor_index":0,"rect":[0,0,9,9],"mode":"windowed",)"
                                                    R"("monitor_bounds":null})");
  ASSERT_TRUE(window.has_value());
  // An explicit null is accepted and means that the monitor's bounds are not known.
  EXPECT_EQ(window->monitor_bounds, std::nullopt);

  // A scale of 1.25 is exact in binary, so the written number has no stray digits.
  const std::vector<OcrMonitor> monitors = {{0, "eDP-1", {0, 0, 1920, 1080}, 1.25}};
  Value list = Value::array();
  // Each monitor is turned into a Value by itself and collected by hand, which sorts the keys
  // inside each one and keeps the order of the list.
  for (const auto& m : monitors) list.push_back(json::to_value(m));
  EXPECT_EQ(list.dump(), R"([{"bounds":{"height":1080,"width":1920,"x":0,"y":0},"index":0,"name":"eDP-1",)"
                         R"("scaleFactor":1.25}])");
}

// Both sides answer "ocr.auto.screen_previews" with the one preview record, in camel case.
TEST(AutoOcrRecords, ScreenPreviewIsWrittenInCamelCase) {
  const ScreenPreview preview{2, "data:image/png;base64,AA=="};
  // As a Value, "dataUrl" comes before "monitorIndex" although the record starts with the index.
  EXPECT_EQ(json::to_value(preview).dump(), R"({"dataUrl":"data:image/png;base64,AA==","monitorIndex":2})");
  // value() throws if the read is refused, so a failure here ends the test with an error instead
  // of comparing nothing.
  EXPECT_EQ(json::from_value<ScreenPreview>(json::to_value(preview)).value(), preview);
}

// What the engine writes of the window in front and of the output plan reads back as the same record.
TEST(AutoOcrRecords, ForegroundWindowAndOutputPlanRoundTrip) {
  // The window lies on a screen left of the main one, so its negative x has to pass through both
  // directions.
  const ForegroundWindow window{"game", {-1920, 0, 800, 600}, ForegroundMode::Exclusive, "g-42"};
  // The mode is written as a plain name. The table above also reads the form {"borderless":null},
  // but that form is not what is written.
  EXPECT_EQ(json::to_value(window).dump(),
            R"({"client":{"height":600,"width":800,"x":-1920,"y":0},"exe_name":"game","game_id":"g-42",)"
            R"("mode":"exclusive"})");
  // The second window has no game id: the empty braces leave the optional without a value, and the
  // round trip must keep it that way.
  for (const ForegroundWindow& w : {window, ForegroundWindow{"x", {0, 0, 8, 8}, ForegroundMode::Windowed, {}}}) {
    EXPECT_EQ(json::from_value<ForegroundWindow>(json::to_value(w)).value(), w);
  }
  const OutputPlan plan{AutoOcrOutput::App, {0, 0, 1920, 1080}, {10, 20, 300, 200}, true, false};
  // Equality after the trip covers both rectangles and both flags; it does not fix the key names,
  // which the reading table does.
  EXPECT_EQ(json::from_value<OutputPlan>(json::to_value(plan)).value(), plan);
}

}  // namespace
}  // namespace kavrel::ops
