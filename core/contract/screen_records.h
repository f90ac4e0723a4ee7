#pragma once
// Argument and reply records of the screen-recognition operations ("ocr.",
// "screen.") and of the automatic screen-OCR operations ("ocr.auto."), as
// far as their handlers do not build them inline.
//
// Every argument record here is read from the operation's argument object
// (null counts as {}), refuses unknown keys (the message lists the keys in
// declaration order) and has no array form. Reply records are written as
// values, so their keys reach the host in byte order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/auto_ocr.h"
#include "core/contract/enums.h"
#include "core/json/boxed_value.h"
#include "core/json/io.h"
#include "core/json/op_error.h"
#include "core/json/value_fwd.h"
#include "core/records/screen_rect.h"

namespace kavrel::ops::screen {

using kavrel::records::ScreenRect;

// "ocr.catalog": fetch the missing OCR models too.
struct CatalogArgs {
  bool download = false;
  friend bool operator==(const CatalogArgs&, const CatalogArgs&) = default;
};

// "ocr.redaction_prefix": the chat line whose sender prefix is wanted.
struct RedactionPrefixArgs {
  std::string text;
  friend bool operator==(const RedactionPrefixArgs&, const RedactionPrefixArgs&) = default;
};

// "ocr.recognize_translate" ("screen.recognize"). Which image key must be
// present is the handler's rule: the record takes both, either or none.
struct RecognizeTranslateArgs {
  std::optional<std::string> image_base64;
  std::optional<std::string> image_path;
  std::string target_lang;
  std::optional<std::string> request_id;
  friend bool operator==(const RecognizeTranslateArgs&, const RecognizeTranslateArgs&) = default;
};

// "ocr.recognize_area": all three keys required; "monitor_index" is read and
// type-checked only.
struct RecognizeAreaArgs {
  std::string selection_id;
  std::size_t monitor_index = 0;
  ScreenRect area;
  friend bool operator==(const RecognizeAreaArgs&, const RecognizeAreaArgs&) = default;
};

// "ocr.preset_for": the game in front and its window.
struct PresetForArgs {
  std::string game;
  PresetWindow window;
  friend bool operator==(const PresetForArgs&, const PresetForArgs&) = default;
};

// "ocr.auto.selection", "ocr.auto.selection_cancel".
struct SelectionIdArgs {
  std::string selection_id;
  friend bool operator==(const SelectionIdArgs&, const SelectionIdArgs&) = default;
};

// "ocr.auto.selection_commit".
struct SelectionCommitArgs {
  std::optional<std::string> selection_id;
  std::size_t monitor_index = 0;
  ScreenRect region;
  friend bool operator==(const SelectionCommitArgs&, const SelectionCommitArgs&) = default;
};

// "ocr.auto.pause": an absent "reason" is "selecting"; null is refused
// ("string or map").
struct PauseArgs {
  AutoOcrPauseReason reason = AutoOcrPauseReason::Selecting;
  friend bool operator==(const PauseArgs&, const PauseArgs&) = default;
};

// "ocr.auto.resume": absent or null gives no value.
struct ResumeArgs {
  std::optional<ScreenRect> area;
  std::optional<std::size_t> monitor_index;
  friend bool operator==(const ResumeArgs&, const ResumeArgs&) = default;
};

// "ocr.auto.selection_open". Read with read(), which adds the purpose rules
// to the record's own: a region selection needs "monitor_index"; a snapshot
// takes no "keep_running_area".
struct SelectionOpenArgs {
  SelectionPurpose purpose = SelectionPurpose::Region;
  std::optional<std::size_t> monitor_index;
  std::optional<bool> keep_running_area;

  static std::expected<SelectionOpenArgs, OpError> read(const json::Value& args);
  friend bool operator==(const SelectionOpenArgs&, const SelectionOpenArgs&) = default;
};

// The first recognised lines of a still image ("ocr.recognize_area",
// "ocr.auto.selection_text"): whether recognition could run, at most five
// lines and the count of all non-blank lines.
struct SelectionTextReply {
  bool available = false;
  std::vector<std::string> lines;
  std::uint32_t line_count = 0;
  friend bool operator==(const SelectionTextReply&, const SelectionTextReply&) = default;
};

// An area of a preset, on one display.
struct PresetArea {
  std::size_t monitor_index = 0;
  ScreenRect region;
  friend bool operator==(const PresetArea&, const PresetArea&) = default;
};

// A game's chat preset ("ocr.preset_for", "ocr.auto.preset"); the handlers
// answer null when there is none. "handling" is copied unchanged.
struct OcrPresetReply {
  std::string game;
  std::optional<PresetArea> chat_area;
  std::optional<PresetArea> screen_area;
  float upscale = 1.0F;
  bool invert = false;
  bool has_chat_grammar = false;
  json::BoxedValue handling;
  friend bool operator==(const OcrPresetReply&, const OcrPresetReply&);
};

// The open area selection of the automatic OCR.
struct ScreenSelection {
  std::string selection_id;
  SelectionPurpose purpose = SelectionPurpose::Region;
  std::size_t monitor_index = 0;
  ScreenRect bounds;
  friend bool operator==(const ScreenSelection&, const ScreenSelection&) = default;
};

// "ocr.auto.status" ("screen.status").
struct ScreenStatusReply {
  bool running = false;
  std::string phase;
  std::optional<std::string> session_id;
  std::uint64_t version = 0;
  std::optional<ScreenSelection> selection;
  friend bool operator==(const ScreenStatusReply&, const ScreenStatusReply&) = default;
};

}  // namespace kavrel::ops::screen

KAVREL_JSON_DECLARE(kavrel::ops::screen::CatalogArgs);
KAVREL_JSON_DECLARE(kavrel::ops::screen::RedactionPrefixArgs);
KAVREL_JSON_DECLARE(kavrel::ops::screen::RecognizeTranslateArgs);
KAVREL_JSON_DECLARE(kavrel::ops::screen::RecognizeAreaArgs);
KAVREL_JSON_DECLARE(kavrel::ops::screen::PresetForArgs);
KAVREL_JSON_DECLARE(kavrel::ops::screen::SelectionIdArgs);
KAVREL_JSON_DECLARE(kavrel::ops::screen::SelectionCommitArgs);
KAVREL_JSON_DECLARE(kavrel::ops::screen::PauseArgs);
KAVREL_JSON_DECLARE(kavrel::ops::screen::ResumeArgs);
KAVREL_JSON_DECLARE(kavrel::ops::screen::SelectionOpenArgs);
KAVREL_JSON_DECLARE(kavrel::ops::screen::SelectionTextReply);
KAVREL_JSON_DECLARE(kavrel::ops::screen::PresetArea);
KAVREL_JSON_DECLARE(kavrel::ops::screen::OcrPresetReply);
KAVREL_JSON_DECLARE(kavrel::ops::screen::ScreenSelection);
KAVREL_JSON_DECLARE(kavrel::ops::screen::ScreenStatusReply);
