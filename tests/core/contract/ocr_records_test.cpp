// The OCR line, frame and selection records the engine and the application
// exchange: what reads, what is refused and with which text, and how each is
// written back.

#include "core/contract/ocr_records.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::ops::records {
namespace {

using json::Value;

// "" when the text reads as T (from the text and from its parsed value, with
// the same result), else the reading message.
template <class T>
std::string ocr_refusal(const std::string& text) {
  // The text is read twice, once straight from its characters and once through a parsed Value.
  // Value::parse throws on malformed JSON, so every case text has to be well-formed; only the
  // fields and their types may be wrong.
  auto from_text = json::from_text<T>(text);
  auto from_value = json::from_value<T>(Value::parse(text));
  // This has to be EXPECT, because a fatal ASSERT does not compile in a function that returns a
  // value. The helper goes on after a mismatch and still returns a message for the caller to
  // compare.
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
  // When both readers accept, their records must be equal too. Otherwise a field that one path
  // drops or rounds differently would pass unnoticed.
  if (from_text && from_value) {
    EXPECT_EQ(*from_text, *from_value) << text;
    return "";
  }
  // When both refuse, the text reader's message is the one returned. The value reader's message
  // comes back just when the text read and the value did not, a case the check above has already
  // reported.
  if (!from_text) return from_text.error().message;
  return from_value.error().message;
}

// One row of the table. The record type is hidden behind the function pointer, which lets rows for
// different records share one vector and one loop.
struct OcrCase {
  const char* name;
  // Points at one instantiation of ocr_refusal, for example ocr_refusal<OcrLine>.
  std::string (*read)(const std::string&);
  // Held as std::string because some rows join raw literals with the shared quad at run time; a
  // plain pointer into such a temporary would dangle once the table is built.
  std::string text;
  const char* error;  // "" when it reads
};

// Pins the exact wording of refusals next to the inputs that read, so a reworded message fails
// here as surely as a changed rule.
TEST(OcrRecords, ReadingRules) {
  // Four corners of two numbers each. They are written as integers on purpose: an f32 field takes
  // them, while text or null in the same place is refused.
  const std::string quad = "[[1,2],[3,2],[3,4],[1,4]]";
  // Fixed-size arrays fail in two ways: three corners give "expected an array of length 4", five
  // give "expected fewer elements in array". Number rows sit on the edges: contrast 255 reads,
  // while 256 and -1 are an "invalid value" because the type is right and the range is not, and
  // 1.5 is an "invalid type". 1e39 is a valid double but lies above the largest f32, about 3.4e38,
  // so it is refused instead of becoming infinity.
  const std::vector<OcrCase> cases = {
      {"line without box", ocr_refusal<OcrLine>, R"({"text":"gg","confidence":0.93})", ""},
      {"line integer confidence", ocr_refusal<OcrLine>, R"({"text":"gg","confidence":1,"bbox":)" + quad + "}", ""},
      {"line without text", ocr_refusal<OcrLine>, R"({"confidence":1})", "missing field `text`"},
      {"line text number", ocr_refusal<OcrLine>, R"({"text":5,"confidence":1})",
       "invalid type: integer `5`, expected a string"},
      {"box of three points", ocr_refusal<OcrLine>, R"({"text":"a","confidence":1,"bbox":[[1,2],[3,2],[3,4]]})",
       "invalid length 3, expected an array of length 4"},
      {"box of five points", ocr_refusal<OcrLine>,
       R"({"text":"a","confidence":1,"bbox":[[1,2],[3,2],[3,4],[1,4],[0,0]]})",
       "invalid length 5, expected fewer elements in array"},
      {"point of one number", ocr_refusal<OcrLine>, R"({"text":"a","confidence":1,"bbox":[[1],[3,2],[3,4],[1,4]]})",
       "invalid length 1, expected an array of length 2"},
      {"point of three numbers", ocr_refusal<OcrLine>,
       R"({"text":"a","confidence":1,"bbox":[[1,2,3],[3,2],[3,4],[1,4]]})",
       "invalid length 3, expected fewer elements in array"},
      {"box as text", ocr_refusal<OcrLine>, R"({"text":"a","confidence":1,"bbox":"box"})",
       "invalid type: string \"box\", expected an array of length 4"},
      {"corner as text", ocr_refusal<OcrLine>, R"({"text":"a","confidence":1,"bbox":[["1",2],[3,2],[3,4],[1,4]]})",
       "invalid type: string \"1\", expected f32"},
      {"corner null", ocr_refusal<OcrLine>, R"({"text":"a","confidence":1,"bbox":[[null,2],[3,2],[3,4],[1,4]]})",
       "invalid type: null, expected f32"},
      {"confidence null", ocr_refusal<OcrLine>, R"({"text":"a","confidence":null})", "invalid type: null, expected f32"},
      {"confidence beyond f32", ocr_refusal<OcrLine>, R"({"text":"a","confidence":1e39})",
       "invalid value: floating point `1e+39`, expected f32"},

      {"tracked line kept", ocr_refusal<TrackedLine>, R"({"text":"hi","confidence":1,"speaker_redacted":false})", ""},
      {"tracked line dropped", ocr_refusal<TrackedLine>,
       R"({"text":"hi","confidence":1,"quad":)" + quad + R"(,"fate":{"duplicate":null},"speaker_redacted":true})",
       ""},
      {"tracked line unknown fate", ocr_refusal<TrackedLine>,
       R"({"text":"hi","confidence":1,"fate":"blurry","speaker_redacted":false})",
       "unknown variant `blurry`, expected one of `low_confidence`, `target_language`, `outside_candidates`, "
       "`native_mixed`, `chat_layout`, `duplicate`"},
      {"tracked line without redaction", ocr_refusal<TrackedLine>, R"({"text":"hi","confidence":1})",
       "missing field `speaker_redacted`"},

      {"pixels contrast 255", ocr_refusal<LinePixels>, R"({"height_px":14.5,"contrast":255,"light_on_dark":true})", ""},
      {"pixels contrast 256", ocr_refusal<LinePixels>, R"({"height_px":14.5,"contrast":256,"light_on_dark":true})",
       "invalid value: integer `256`, expected u8"},
      {"pixels contrast -1", ocr_refusal<LinePixels>, R"({"height_px":14.5,"contrast":-1,"light_on_dark":true})",
       "invalid value: integer `-1`, expected u8"},
      {"pixels contrast fraction", ocr_refusal<LinePixels>, R"({"height_px":1,"contrast":1.5,"light_on_dark":true})",
       "invalid type: floating point `1.5`, expected u8"},
      {"kept line empty", ocr_refusal<KeptLine>, "{}", ""},
      {"kept line bad pixels", ocr_refusal<KeptLine>, R"({"quad":null,"pixels":{"height_px":1,"contrast":300,)"
                                                  R"("light_on_dark":false}})",
       "invalid value: integer `300`, expected u8"},

      {"timing empty object", ocr_refusal<Timing>, "{}", ""},
      {"timing empty array", ocr_refusal<Timing>, "[]", ""},
      {"timing null", ocr_refusal<Timing>, "null", "invalid type: null, expected struct Timing"},
      {"timing negative", ocr_refusal<Timing>, R"({"ocr_ms":-4})", "invalid value: integer `-4`, expected u64"},

      {"status no selection", ocr_refusal<AutoOcrStatus>, R"({"running":true,"selection":null,"phase":"x"})", ""},
      {"status with selection", ocr_refusal<AutoOcrStatus>,
       R"({"running":false,"selection":{"selection_id":"s1","bounds":[0,0,640,480]}})", ""},
      {"status selection without bounds", ocr_refusal<AutoOcrStatus>,
       R"({"running":false,"selection":{"selection_id":"s1"}})", "missing field `bounds`"},
      {"status without running", ocr_refusal<AutoOcrStatus>, "{}", "missing field `running`"},
      {"opened", ocr_refusal<SelectionOpened>, R"({"selection_id":"s","monitor_index":1,"bounds":[-1920,0,1920,1080]})",
       ""},
      {"opened negative index", ocr_refusal<SelectionOpened>,
       R"({"selection_id":"s","monitor_index":-1,"bounds":[0,0,1,1]})", "invalid value: integer `-1`, expected usize"},
      {"opened without index", ocr_refusal<SelectionOpened>, R"({"selection_id":"s","bounds":[0,0,1,1]})",
       "missing field `monitor_index`"},
      {"opened as text", ocr_refusal<SelectionOpened>, R"("s")",
       "invalid type: string \"s\", expected struct SelectionOpened"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message; without it the rows would all report the same
    // source line.
    SCOPED_TRACE(c.name);
    // The left side is a std::string, so this compares characters and not pointers, and "" stands
    // for a text that read.
    EXPECT_EQ(c.read(c.text), c.error);
  }
}

// The table above shows that a text reads; this test shows what it reads as, including the values
// given to absent keys.
TEST(OcrRecords, ReadValues) {
  const auto line = json::from_text<OcrLine>(R"({"text":"gg","confidence":0.93})");
  ASSERT_TRUE(line) << line.error().text();
  // The number must arrive as the float nearest to 0.93. Comparing with the double 0.93 would
  // fail, since the two differ after about seven digits.
  EXPECT_EQ(*line, (OcrLine{"gg", 0.93F, std::nullopt}));

  const auto tracked = json::from_text<TrackedLine>(
      R"({"text":"hi","confidence":1,"quad":[[1,2],[3,2],[3,4.5],[1,4]],"fate":"duplicate","speaker_redacted":true})");
  ASSERT_TRUE(tracked) << tracked.error().text();
  // The integer 1 becomes 1.0F and the integer corners become floats. 4.5 is exact in binary, so
  // plain equality is enough here.
  EXPECT_EQ(*tracked, (TrackedLine{"hi", 1.0F, Quad{{{1, 2}, {3, 2}, {3, 4.5F}, {1, 4}}}, DropReason::Duplicate, true}));
  const auto kept = json::from_text<TrackedLine>(R"({"text":"hi","confidence":1,"speaker_redacted":false})");
  ASSERT_TRUE(kept);
  // An absent "fate" key reads as no value, which is how a line that was kept differs from one
  // that was dropped.
  EXPECT_EQ(kept->fate, std::nullopt);

  // An empty array leaves the fields at their defaults, the same result as an empty object.
  EXPECT_EQ(*json::from_text<Timing>("[]"), Timing{});
  // In array form the values are taken by position in declared order: 12 goes to capture_ms, 30 to
  // ocr_ms, then the engine and the model version. Reordering the fields would change what such an
  // array means.
  EXPECT_EQ(*json::from_text<Timing>(R"([12, 30, "tess", "5.3"])"), (Timing{12, 30, "tess", "5.3"}));

  const auto status = json::from_text<AutoOcrStatus>(R"({"running":true,"selection":null,"phase":"x"})");
  ASSERT_TRUE(status);
  // The unknown "phase" key is ignored, and a null selection is the same as none.
  EXPECT_EQ(*status, (AutoOcrStatus{true, std::nullopt}));
  // The bounds are given here as an object with named sides; the table above uses the four-number
  // array. Both forms must read as the same rectangle type.
  const auto open = json::from_text<AutoOcrStatus>(
      R"({"running":false,"selection":{"selection_id":"s1","bounds":{"x":-1920,"y":0,"width":1920,"height":1080}}})");
  ASSERT_TRUE(open);
  // Comparing the optional with a plain record is false when the optional is empty, so this line
  // also proves that a selection was read.
  EXPECT_EQ(open->selection, (OpenSelection{"s1", {-1920, 0, 1920, 1080}}));
}

// Goes through from_text alone. A parsed Value holds one entry per key, so the repetition is gone
// before from_value could see it, and ocr_refusal would report the two readers as disagreeing.
TEST(OcrRecords, RepeatedKeyInTextIsRefused) {
  // The "fate" row repeats a key whose first value is null, which shows that the check counts keys
  // seen and not values stored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {json::from_text<OcrLine>(R"({"text":"a","text":"b","confidence":1})").error().message,
       "duplicate field `text`"},
      {json::from_text<TrackedLine>(R"({"text":"a","confidence":1,"fate":null,"fate":"duplicate",)"
                                    R"("speaker_redacted":true})")
           .error()
           .message,
       "duplicate field `fate`"},
      {json::from_text<SelectionOpened>(R"({"selection_id":"a","monitor_index":0,"monitor_index":1,)"
                                        R"("bounds":[0,0,1,1]})")
           .error()
           .message,
       "duplicate field `monitor_index`"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(OcrRecords, LinesWriteEveryKeyAndNonFiniteAsNull) {
  // The float is written with the fewest digits that give it back, 0.93, and not as its double
  // expansion 0.930000007.... The missing box is still written, as null.
  EXPECT_EQ(*json::to_text(OcrLine{"gg", 0.93F, std::nullopt}), R"({"text":"gg","confidence":0.93,"bbox":null})");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN is placed both in a plain field and deep inside the quad, to cover the two places where a
  // float is written. 10.5 and the whole numbers have exact short forms.
  const TrackedLine t{"[Bob] hi", nan, Quad{{{0, 0}, {10.5F, 0}, {10.5F, nan}, {0, 8}}}, DropReason::NativeMixed, true};
  const std::string text = *json::to_text(t);
  // Whole floats keep a ".0", so 8 comes out as 8.0 and stays recognisable as a floating-point
  // number.
  EXPECT_EQ(text, R"({"text":"[Bob] hi","confidence":null,"quad":[[0.0,0.0],[10.5,0.0],[10.5,null],[0.0,8.0]],)"
                  R"("fate":"native_mixed","speaker_redacted":true})");
  // A non-finite number does not come back as a number.
  EXPECT_EQ(json::from_text<TrackedLine>(text).error().message, "invalid type: null, expected f32");
  // A Value sorts its keys, so "confidence" comes first here although the text form starts with
  // "text".
  EXPECT_EQ(json::to_value(TrackedLine{"a", 1.0F, std::nullopt, std::nullopt, false}).dump(),
            R"({"confidence":1.0,"fate":null,"quad":null,"speaker_redacted":false,"text":"a"})");
  // Both members are optional and both keys are written as null, so a reader can tell an empty
  // line from a truncated one.
  EXPECT_EQ(*json::to_text(KeptLine{}), R"({"quad":null,"pixels":null})");
  EXPECT_EQ(*json::to_text(KeptLine{std::nullopt, LinePixels{14.5F, 255, true}}),
            R"({"quad":null,"pixels":{"height_px":14.5,"contrast":255,"light_on_dark":true}})");
  EXPECT_EQ(*json::to_text(Timing{}), R"({"capture_ms":0,"ocr_ms":0,"engine":"","model_version":""})");
}

TEST(OcrRecords, TranslateResultWritesSpeakerFirstOnlyWhenPresent) {
  // Each field gets a value, so a key that is lost or misnamed shows up in the text comparison
  // below.
  OcrTranslateResult r;
  r.ocr_text = "gg";
  r.detected_language = "en";
  r.translated_text = "gg";
  r.target_language = "de";
  r.ocr_latency_ms = 12;
  r.translate_latency_ms = 30;
  r.lines = {OcrLine{"gg", 0.5F, Quad{{{1, 2}, {3, 2}, {3, 4}, {1, 4}}}}};
  r.engine = "tess";
  r.model_version = "5";
  r.avg_confidence = 0.5F;
  r.translation_status = "ok";
  // Leaves out the opening brace so that the same tail serves both forms: "{" in front gives the
  // reply without a speaker, and a speaker key can be put ahead of it.
  const std::string body = R"("ocrText":"gg","detectedLanguage":"en","translatedText":"gg","targetLanguage":"de",)"
                           R"("ocrLatencyMs":12,"translateLatencyMs":30,"lines":[{"text":"gg","confidence":0.5,)"
                           R"("bbox":[[1.0,2.0],[3.0,2.0],[3.0,4.0],[1.0,4.0]]}],"engine":"tess","modelVersion":"5",)"
                           R"("avgConfidence":0.5,"translationStatus":"ok"})";
  // Without a speaker the key is left out altogether and not written as null, unlike "bbox" in a
  // line.
  EXPECT_EQ(*json::to_text(r), "{" + body);
  EXPECT_EQ(*json::from_text<OcrTranslateResult>("{" + body), r);
  r.speaker = "Bob";
  EXPECT_EQ(*json::to_text(r), R"({"speaker":"Bob",)" + body);
  EXPECT_EQ(*json::from_text<OcrTranslateResult>(*json::to_text(r)), r);
  // One unreadable line fails the whole reply.
  auto broken = Value::parse("{" + body);
  // Appended after a good line, so the failure must come from the second element. Its box has one
  // corner where four are needed, and that length is what the message names; the corner itself is
  // well formed.
  broken["lines"].push_back(Value::parse(R"({"text":"x","confidence":1,"bbox":[[1,2]]})"));
  EXPECT_EQ(json::from_value<OcrTranslateResult>(broken).error().message,
            "invalid length 1, expected an array of length 4");
}

TEST(OcrRecords, SelectionRecordsWriteBack) {
  const SelectionOpened o{"sel-1", 2, {-1920, 0, 1920, 1080}};
  // The bounds are written as an object with named sides even though the reader also takes an
  // array. The negative x must survive, as it does for a screen left of the main one.
  EXPECT_EQ(*json::to_text(o),
            R"({"selection_id":"sel-1","monitor_index":2,"bounds":{"x":-1920,"y":0,"width":1920,"height":1080}})");
  EXPECT_EQ(*json::from_text<SelectionOpened>(*json::to_text(o)), o);
  EXPECT_EQ(*json::to_text(AutoOcrStatus{true, std::nullopt}), R"({"running":true,"selection":null})");
}

}  // namespace
}  // namespace kavrel::ops::records
