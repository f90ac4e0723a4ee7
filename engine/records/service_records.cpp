/*
 * Describes the small service records to the JSON layer and adds four helpers for the places where
 * a plain record read is not enough. Each Describe lists keys and members, and the optional and
 * defaulted ones decide what a sender may leave out. MessageTag is a record private to this code
 * that lets read_server_message_tag look at a message's type alone. The two list and map readers
 * use the lower-level member reader directly, because their targets are containers without a
 * Describe here.
 */
#include "engine/records/service_records.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::records::ResultMs> {
  using T = kavrel::records::ResultMs;
  static constexpr std::string_view name = "ResultMs";
  // enc and enc_wait are std::optional in the struct, so they may be missing or null; the other
  // four are required. {"wait":3,"prefill":10,"gen":40,"total":53} reads with both encoder values
  // none, which differs from a measured 0.
  static constexpr auto fields = std::tuple{
      field("wait", &T::wait), field("prefill", &T::prefill), field("gen", &T::gen),
      field("total", &T::total), field("enc", &T::enc),       field("enc_wait", &T::enc_wait),
  };
};
KAVREL_JSON_DEFINE(kavrel::records::ResultMs);

template <>
struct kavrel::json::Describe<kavrel::records::TtsMs> {
  using T = kavrel::records::TtsMs;
  static constexpr std::string_view name = "TtsMs";
  // Differs from VoiceMs in its middle key ("first" against "synth"). Both are required, so
  // reading one message's times as the other's fails on the missing key.
  static constexpr auto fields = std::tuple{field("queue", &T::queue), field("first", &T::first),
                                            field("total", &T::total)};
};
KAVREL_JSON_DEFINE(kavrel::records::TtsMs);

template <>
struct kavrel::json::Describe<kavrel::records::VoiceMs> {
  using T = kavrel::records::VoiceMs;
  static constexpr std::string_view name = "VoiceMs";
  static constexpr auto fields = std::tuple{field("queue", &T::queue), field("synth", &T::synth),
                                            field("total", &T::total)};
};
KAVREL_JSON_DEFINE(kavrel::records::VoiceMs);

template <>
struct kavrel::json::Describe<kavrel::records::FrameCap> {
  using T = kavrel::records::FrameCap;
  static constexpr std::string_view name = "FrameCap";
  // The four keys are required; min and max take whole numbers, while per_weight and base may have
  // fractions.
  static constexpr auto fields = std::tuple{field("per_weight", &T::per_weight), field("base", &T::base),
                                            field("min", &T::min), field("max", &T::max)};
};
KAVREL_JSON_DEFINE(kavrel::records::FrameCap);

template <>
struct kavrel::json::Describe<kavrel::records::UsageState> {
  using T = kavrel::records::UsageState;
  static constexpr std::string_view name = "UsageState";
  // An empty object is a valid state and reads as 0 percent with both flags false, but a key that
  // is present with null still fails.
  static constexpr auto fields = std::tuple{
      field("usage_percent", &T::usage_percent).defaulted(),
      field("is_warning", &T::is_warning).defaulted(),
      field("is_critical", &T::is_critical).defaulted(),
  };
};
KAVREL_JSON_DEFINE(kavrel::records::UsageState);

template <>
struct kavrel::json::Describe<kavrel::records::WSVerificationInfo> {
  using T = kavrel::records::WSVerificationInfo;
  static constexpr std::string_view name = "WSVerificationInfo";
  static constexpr auto fields = std::tuple{
      field("required", &T::required).defaulted(),
      field("message", &T::message).defaulted(),
      field("tokens_if_verified", &T::tokens_if_verified).defaulted(),
  };
};
KAVREL_JSON_DEFINE(kavrel::records::WSVerificationInfo);

template <>
struct kavrel::json::Describe<kavrel::records::SessionFeatures> {
  using T = kavrel::records::SessionFeatures;
  static constexpr std::string_view name = "SessionFeatures";
  // The order of the fields is part of the format, since the record can also be read from an
  // array: [true, false] sets batch_enabled to true and leaves streaming_translation at false.
  // Reordering them would change what such an array means.
  static constexpr auto fields = std::tuple{
      field("batch_enabled", &T::batch_enabled).defaulted(),
      field("priority_queue", &T::priority_queue).defaulted(),
      field("streaming_translation", &T::streaming_translation).defaulted(),
  };
};
KAVREL_JSON_DEFINE(kavrel::records::SessionFeatures);

template <>
struct kavrel::json::Describe<kavrel::records::ServerMessageType> {
  using E = kavrel::records::ServerMessageType;
  static constexpr std::string_view name = "ServerMessageType";
  // A new enumerator needs its word here before a message with that tag can be read; the array's
  // size follows by itself.
  static constexpr std::array words = {
      word("session_init", E::SessionInit),   word("translation", E::Translation),
      word("cancelled", E::Cancelled),        word("notification", E::Notification),
      word("usage_update", E::UsageUpdate),   word("usage_warning", E::UsageWarning),
      word("quota_exceeded", E::QuotaExceeded), word("pong", E::Pong),
      word("error", E::Error)};
};
KAVREL_JSON_DEFINE(kavrel::records::ServerMessageType);

namespace kavrel::records::detail {

// Only the tag of a service message; its other keys are skipped.
struct MessageTag {
  // The initial value is SessionInit, the enumerator with value 0, so it means something only
  // after a successful read.
  ServerMessageType type{};
};

}  // namespace kavrel::records::detail

template <>
struct kavrel::json::Describe<kavrel::records::detail::MessageTag> {
  using T = kavrel::records::detail::MessageTag;
  static constexpr std::string_view name = "ServerMessage";
  // Not defaulted on purpose of the read: a message without "type" has to fail, or it would pass
  // as SessionInit.
  static constexpr auto fields = std::tuple{field("type", &T::type)};
};
// The other types are declared in the header; this one is local, so its declaration stands here,
// ahead of the definition.
KAVREL_JSON_DECLARE(kavrel::records::detail::MessageTag);
KAVREL_JSON_DEFINE(kavrel::records::detail::MessageTag);

template <>
struct kavrel::json::Describe<kavrel::records::LanguageStats> {
  using T = kavrel::records::LanguageStats;
  static constexpr std::string_view name = "LanguageStats";
  static constexpr auto fields = std::tuple{
      field("detection_count", &T::detection_count),
      field("audio_duration_secs", &T::audio_duration_secs),
      field("last_used", &T::last_used),
  };
};
KAVREL_JSON_DEFINE(kavrel::records::LanguageStats);

template <>
struct kavrel::json::Describe<kavrel::records::FileRecord> {
  using T = kavrel::records::FileRecord;
  static constexpr std::string_view name = "FileRecord";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("size", &T::size),
                                            field("sha256", &T::sha256)};
};
KAVREL_JSON_DEFINE(kavrel::records::FileRecord);

namespace kavrel::records {

// Reads through MessageTag, so the required key and the word list above produce the errors. The
// message itself is left unchanged and can be read again as a full record.
json::Result<ServerMessageType> read_server_message_tag(const json::Value& message) {
  auto tag = json::from_value<detail::MessageTag>(message);
  if (!tag) return std::unexpected(std::move(tag.error()));
  return tag->type;
}

json::Value verification_member(const std::optional<WSVerificationInfo>& notice) {
  // nullptr becomes a JSON null, so the member is present with a null value and not absent.
  if (!notice) return nullptr;
  return json::to_value(*notice);
}

json::Result<std::vector<FileRecord>> read_file_records(const json::Value& files) {
  std::vector<FileRecord> out;
  // The target travels as void*, so the type in this cast must stay the type of `out`; the
  // compiler cannot check a mismatch. The lambda captures nothing and gets the list only through
  // that pointer.
  auto read = [](json::detail::ValueSource& s, void* target) {
    return json::detail::read_member(s, *static_cast<std::vector<FileRecord>*>(target), json::detail::Hint{});
  };
  // The sense is the reverse of json::Result: a value here is the error, and an empty one is
  // success. On failure the partly filled list is dropped.
  if (auto err = json::detail::read_value(files, read, &out)) return std::unexpected(std::move(*err));
  return out;
}

// Decodes straight into the map from the text, without building a json::Value here first. A
// repeated language code is accepted, unlike a repeated file name in read_asset_files, but one bad
// entry still fails the whole file.
json::Result<LanguageUsage> read_language_usage(std::string_view text) {
  LanguageUsage out;
  auto read = [](json::detail::TextSource& s, void* target) {
    return json::detail::read_member(s, *static_cast<LanguageUsage*>(target), json::detail::Hint{});
  };
  if (auto err = json::detail::read_text(text, {}, read, &out)) return std::unexpected(std::move(*err));
  return out;
}

}  // namespace kavrel::records
