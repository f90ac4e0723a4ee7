#include "core/contract/screen_records.h"

#include <nlohmann/json.hpp>

#include "core/json/op_reply.h"
#include "core/json/record.h"

namespace kj = kavrel::json;
namespace ks = kavrel::ops::screen;

template <>
struct kj::Describe<ks::CatalogArgs> {
  using T = ks::CatalogArgs;
  static constexpr std::string_view name = "CatalogArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("download", &T::download).defaulted(false)};
};
KAVREL_JSON_DEFINE(ks::CatalogArgs);

template <>
struct kj::Describe<ks::RedactionPrefixArgs> {
  using T = ks::RedactionPrefixArgs;
  static constexpr std::string_view name = "RedactionPrefixArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("text", &T::text)};
};
KAVREL_JSON_DEFINE(ks::RedactionPrefixArgs);

template <>
struct kj::Describe<ks::RecognizeTranslateArgs> {
  using T = ks::RecognizeTranslateArgs;
  static constexpr std::string_view name = "RecognizeTranslateArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("image_base64", &T::image_base64), field("image_path", &T::image_path),
                                            field("target_lang", &T::target_lang), field("request_id", &T::request_id)};
};
KAVREL_JSON_DEFINE(ks::RecognizeTranslateArgs);

template <>
struct kj::Describe<ks::RecognizeAreaArgs> {
  using T = ks::RecognizeAreaArgs;
  static constexpr std::string_view name = "RecognizeAreaArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("selection_id", &T::selection_id),
                                            field("monitor_index", &T::monitor_index).usize(), field("area", &T::area)};
};
KAVREL_JSON_DEFINE(ks::RecognizeAreaArgs);

template <>
struct kj::Describe<ks::PresetForArgs> {
  using T = ks::PresetForArgs;
  static constexpr std::string_view name = "PresetForArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("game", &T::game), field("window", &T::window)};
};
KAVREL_JSON_DEFINE(ks::PresetForArgs);

template <>
struct kj::Describe<ks::SelectionIdArgs> {
  using T = ks::SelectionIdArgs;
  static constexpr std::string_view name = "SelectionIdArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("selection_id", &T::selection_id)};
};
KAVREL_JSON_DEFINE(ks::SelectionIdArgs);

template <>
struct kj::Describe<ks::SelectionCommitArgs> {
  using T = ks::SelectionCommitArgs;
  static constexpr std::string_view name = "SelectionCommitArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("selection_id", &T::selection_id),
                                            field("monitor_index", &T::monitor_index).usize(),
                                            field("region", &T::region)};
};
KAVREL_JSON_DEFINE(ks::SelectionCommitArgs);

template <>
struct kj::Describe<ks::PauseArgs> {
  using T = ks::PauseArgs;
  static constexpr std::string_view name = "PauseArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields =
      std::tuple{field("reason", &T::reason).defaulted(kavrel::ops::AutoOcrPauseReason::Selecting)};
};
KAVREL_JSON_DEFINE(ks::PauseArgs);

template <>
struct kj::Describe<ks::ResumeArgs> {
  using T = ks::ResumeArgs;
  static constexpr std::string_view name = "ResumeArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields =
      std::tuple{field("area", &T::area), field("monitor_index", &T::monitor_index).usize()};
};
KAVREL_JSON_DEFINE(ks::ResumeArgs);

template <>
struct kj::Describe<ks::SelectionOpenArgs> {
  using T = ks::SelectionOpenArgs;
  static constexpr std::string_view name = "SelectionOpenArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields =
      std::tuple{field("purpose", &T::purpose).defaulted(kavrel::ops::SelectionPurpose::Region),
                 field("monitor_index", &T::monitor_index).usize(), field("keep_running_area", &T::keep_running_area)};
};
KAVREL_JSON_DEFINE(ks::SelectionOpenArgs);

template <>
struct kj::Describe<ks::SelectionTextReply> {
  using T = ks::SelectionTextReply;
  static constexpr std::string_view name = "SelectionTextReply";
  static constexpr auto fields =
      std::tuple{field("available", &T::available), field("lines", &T::lines), field("line_count", &T::line_count)};
};
KAVREL_JSON_DEFINE(ks::SelectionTextReply);

template <>
struct kj::Describe<ks::PresetArea> {
  using T = ks::PresetArea;
  static constexpr std::string_view name = "PresetArea";
  static constexpr auto fields =
      std::tuple{field("monitor_index", &T::monitor_index).usize(), field("region", &T::region)};
};
KAVREL_JSON_DEFINE(ks::PresetArea);

template <>
struct kj::Describe<ks::OcrPresetReply> {
  using T = ks::OcrPresetReply;
  static constexpr std::string_view name = "OcrPresetReply";
  static constexpr auto fields = std::tuple{field("game", &T::game),
                                            field("chat_area", &T::chat_area),
                                            field("screen_area", &T::screen_area),
                                            field("upscale", &T::upscale),
                                            field("invert", &T::invert),
                                            field("has_chat_grammar", &T::has_chat_grammar),
                                            field("handling", &T::handling)};
};
KAVREL_JSON_DEFINE(ks::OcrPresetReply);

template <>
struct kj::Describe<ks::ScreenSelection> {
  using T = ks::ScreenSelection;
  static constexpr std::string_view name = "ScreenSelection";
  static constexpr auto fields =
      std::tuple{field("selection_id", &T::selection_id), field("purpose", &T::purpose),
                 field("monitor_index", &T::monitor_index).usize(), field("bounds", &T::bounds)};
};
KAVREL_JSON_DEFINE(ks::ScreenSelection);

template <>
struct kj::Describe<ks::ScreenStatusReply> {
  using T = ks::ScreenStatusReply;
  static constexpr std::string_view name = "ScreenStatusReply";
  static constexpr auto fields = std::tuple{field("running", &T::running), field("phase", &T::phase),
                                            field("session_id", &T::session_id), field("version", &T::version),
                                            field("selection", &T::selection)};
};
KAVREL_JSON_DEFINE(ks::ScreenStatusReply);

namespace kavrel::ops::screen {

bool operator==(const OcrPresetReply& a, const OcrPresetReply& b) {
  return a.game == b.game && a.chat_area == b.chat_area && a.screen_area == b.screen_area && a.upscale == b.upscale &&
         a.invert == b.invert && a.has_chat_grammar == b.has_chat_grammar && a.handling == b.handling;
}

std::expected<SelectionOpenArgs, OpError> SelectionOpenArgs::read(const json::Value& args) {
  auto read = read_args<SelectionOpenArgs>(args);
  if (!read) return read;
  if (read->purpose == SelectionPurpose::Region && !read->monitor_index)
    return std::unexpected(OpError::invalid_args("monitor_index is required to select a screen-translation area"));
  if (read->purpose == SelectionPurpose::Snapshot && read->keep_running_area)
    return std::unexpected(OpError::invalid_args("keep_running_area applies to a screen-translation area only"));
  return read;
}

}  // namespace kavrel::ops::screen
