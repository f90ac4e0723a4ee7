// The argument and reply records of the screen-recognition operations: what
// the argument readers take and refuse (with which message), the purpose
// rules of the selection-open arguments, and the written forms of the replies.

#include "core/contract/screen_records.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/contract/ocr_records.h"
#include "core/json/op_reply.h"

namespace kavrel::ops::screen {
namespace {

using json::Value;

// "" when the arguments read as T, else the invalid_args message.
template <class T>
std::string refusal(const std::string& text) {
  // The text must be well-formed JSON, since it is parsed before the argument reader is called.
  // What is tested here is the reader, not the parser.
  auto read = read_args<T>(Value::parse(text));
  if (read) return "";
  // The code is checked here, so every refused row that uses this helper is held to `InvalidArgs`
  // while the table lists only messages. An ASSERT would not compile in a function that returns a
  // string.
  EXPECT_EQ(read.error().code(), OpErrorCode::InvalidArgs) << text;
  return read.error().message();
}

// The same check for the selection-open arguments, which are read through their own `read` because
// some of their rules depend on the purpose. It keeps the signature of `refusal<T>` so that both
// fit the table's function pointer.
std::string open_refusal(const std::string& text) {
  auto read = SelectionOpenArgs::read(Value::parse(text));
  if (read) return "";
  EXPECT_EQ(read.error().code(), OpErrorCode::InvalidArgs) << text;
  return read.error().message();
}

struct ScreenReadCase {
  const char* name;
  // A plain function pointer lets one table mix rows for different argument types: each row names
  // the `refusal` instantiation, or `open_refusal`, that reads its text.
  std::string (*read)(const std::string&);
  const char* text;
  const char* error;  // "" when it reads
};

TEST(ScreenRecords, ArgumentReadingRules) {
  // Unlike the resource records, these readers refuse unknown keys. Null arguments behave like an
  // empty object: they pass for pause and report the first missing field for area. Null for an
  // optional key counts as absent, but a null pause `reason` is refused although leaving it out is
  // fine. An enumeration value may be a string or an object with that single key and a null value.
  // Without a purpose, opening means a region and needs `monitor_index`; the unknown key `area` is
  // reported before that rule is applied.
  const std::vector<ScreenReadCase> cases = {
      {"translate: target only", refusal<RecognizeTranslateArgs>, R"({"target_lang":"de"})", ""},
      {"translate: null image keys", refusal<RecognizeTranslateArgs>,
       R"({"target_lang":"de","image_base64":null,"image_path":null,"request_id":null})", ""},
      {"translate: no target", refusal<RecognizeTranslateArgs>, R"({"image_base64":"AAAA"})",
       "missing field `target_lang`"},
      {"translate: extra key", refusal<RecognizeTranslateArgs>, R"({"target_lang":"de","lang":"en"})",
       "unknown field `lang`, expected one of `image_base64`, `image_path`, `target_lang`, `request_id`"},
      {"translate: array form", refusal<RecognizeTranslateArgs>, R"(["a","b","de","r"])",
       "arguments must be a JSON object, not an array"},
      {"area: null", refusal<RecognizeAreaArgs>, "null", "missing field `selection_id`"},
      {"area: no monitor", refusal<RecognizeAreaArgs>, R"({"selection_id":"s","area":[0,0,100,100]})",
       "missing field `monitor_index`"},
      {"area: array rect", refusal<RecognizeAreaArgs>,
       R"({"selection_id":"s","monitor_index":0,"area":[-10,0,100,100]})", ""},
      {"area: negative monitor", refusal<RecognizeAreaArgs>,
       R"({"selection_id":"s","monitor_index":-1,"area":[0,0,100,100]})",
       "invalid value: integer `-1`, expected usize"},
      {"preset: unknown mode", refusal<PresetForArgs>,
       R"({"game":"g","window":{"monitor_index":0,"rect":[0,0,800,600],"mode":"maximized"}})",
       "unknown variant `maximized`, expected one of `windowed`, `borderless`, `fullscreen`"},
      {"preset: mode as object", refusal<PresetForArgs>,
       R"({"game":"g","window":{"monitor_index":0,"rect":[0,0,800,600],"mode":{"borderless":null}}})", ""},
      {"selection id: missing", refusal<SelectionIdArgs>, "{}", "missing field `selection_id`"},
      {"commit: null id", refusal<SelectionCommitArgs>,
       R"({"selection_id":null,"monitor_index":1,"region":{"x":0,"y":0,"width":64,"height":64}})", ""},
      {"pause: null args", refusal<PauseArgs>, "null", ""},
      {"pause: object form", refusal<PauseArgs>, R"({"reason":{"selecting":null}})", ""},
      {"pause: null reason", refusal<PauseArgs>, R"({"reason":null})", "invalid type: null, expected string or map"},
      {"pause: other reason", refusal<PauseArgs>, R"({"reason":"stopped"})",
       "unknown variant `stopped`, expected `selecting`"},
      {"resume: empty", refusal<ResumeArgs>, "{}", ""},
      {"open: empty", open_refusal, "{}", "monitor_index is required to select a screen-translation area"},
      {"open: region", open_refusal, R"({"monitor_index":1})", ""},
      {"open: snapshot", open_refusal, R"({"purpose":"snapshot"})", ""},
      {"open: snapshot keeps area", open_refusal, R"({"purpose":"snapshot","keep_running_area":true})",
       "keep_running_area applies to a screen-translation area only"},
      {"open: snapshot null keep", open_refusal, R"({"purpose":"snapshot","keep_running_area":null})", ""},
      {"open: negative monitor", open_refusal, R"({"monitor_index":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"open: unknown key", open_refusal, R"({"area":1})",
       "unknown field `area`, expected one of `purpose`, `monitor_index`, `keep_running_area`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `read` returns a `std::string`, so this compares the contents and not the addresses of two
    // character arrays.
    EXPECT_EQ(c.read(c.text), c.error);
  }
}

// The table above shows only whether arguments are accepted. This test checks what ends up in the
// fields, above all where a key was null or left out.
TEST(ScreenRecords, ReadValues) {
  auto commit = read_args<SelectionCommitArgs>(
      Value::parse(R"({"selection_id":null,"monitor_index":1,"region":{"x":-5,"y":0,"width":64,"height":32}})"));
  ASSERT_TRUE(commit);
  EXPECT_FALSE(commit->selection_id);
  // A negative origin is kept as it is. The extra parentheses stop the macro from taking the
  // commas inside the braces as separators between its arguments.
  EXPECT_EQ(commit->region, (ScreenRect{-5, 0, 64, 32}));
  auto open = SelectionOpenArgs::read(Value::parse(R"({"monitor_index":2,"keep_running_area":false})"));
  ASSERT_TRUE(open);
  // The input names no purpose, so `Region` here is the default filled in by the reader.
  EXPECT_EQ(*open, (SelectionOpenArgs{SelectionPurpose::Region, 2, false}));
  auto pause = read_args<PauseArgs>(Value::parse("{}"));
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->reason, AutoOcrPauseReason::Selecting);
}

// The replies are compared as JSON values, not as texts, so neither key order nor the line breaks
// in the expected literals matter. Which keys are present, and null as opposed to absent, does
// matter.
TEST(ScreenRecords, RepliesAreWrittenWithTheirKeys) {
  // The count of 7 differs from the two lines on purpose of the check: the writer has to pass on
  // the stored `line_count` and not count the lines itself.
  SelectionTextReply text{true, {"a", "b"}, 7};
  EXPECT_EQ(json::to_value(text), Value::parse(R"({"available":true,"lines":["a","b"],"line_count":7})"));

  // `chat_area` is left unset and must be written as null rather than dropped. The flags that are
  // not set here must come out as false.
  OcrPresetReply preset;
  preset.game = "g";
  preset.screen_area = PresetArea{1, ScreenRect{0, 0, 100, 50}};
  preset.upscale = 2.0F;
  // `handling` holds free-form JSON that must come out unchanged, including the mixed number and
  // string in its array.
  preset.handling = Value::parse(R"({"keep":[1,"x"]})");
  EXPECT_EQ(json::to_value(preset), Value::parse(R"({"game":"g","chat_area":null,
      "screen_area":{"monitor_index":1,"region":{"x":0,"y":0,"width":100,"height":50}},
      "upscale":2.0,"invert":false,"has_chat_grammar":false,"handling":{"keep":[1,"x"]}})"));

  // Both empty optionals must appear as null keys. Filling in `selection` below turns that null
  // into a nested object and leaves the rest of the record alone.
  ScreenStatusReply status{false, "idle", std::nullopt, 3, std::nullopt};
  EXPECT_EQ(json::to_value(status),
            Value::parse(R"({"running":false,"phase":"idle","session_id":null,"version":3,"selection":null})"));
  status.selection = ScreenSelection{"sel", SelectionPurpose::Snapshot, 0, ScreenRect{1, 2, 30, 40}};
  EXPECT_EQ(json::to_value(status)["selection"],
            Value::parse(R"({"selection_id":"sel","purpose":"snapshot","monitor_index":0,
                             "bounds":{"x":1,"y":2,"width":30,"height":40}})"));
}

TEST(ScreenRecords, TranslateReplyLeavesOutAnAbsentSpeakerAndWritesAMissingBoxAsNull) {
  records::OcrTranslateResult r;
  r.lines.push_back({"gg", 0.9F, std::nullopt});
  // Puts a NaN in the confidence and an infinity in the x of the second corner. JSON can express
  // neither, and only the affected number may become null: the box and its other coordinates stay.
  r.lines.push_back({"wp", std::numeric_limits<float>::quiet_NaN(),
                     records::Quad{{{0, 0}, {std::numeric_limits<float>::infinity(), 0}, {4, 2}, {0, 2}}}});
  // Const matters here: on a non-const value `[]` inserts a missing key as null, and the `is_null`
  // checks below would then pass even if the key had never been written.
  const Value v = json::to_value(r);
  EXPECT_FALSE(v.contains("speaker"));
  EXPECT_TRUE(v["lines"][0]["bbox"].is_null());
  EXPECT_TRUE(v["lines"][1]["confidence"].is_null());
  EXPECT_TRUE(v["lines"][1]["bbox"][1][0].is_null());
  r.speaker = "Alice";
  EXPECT_EQ(json::to_value(r)["speaker"], "Alice");
}

}  // namespace
}  // namespace kavrel::ops::screen
