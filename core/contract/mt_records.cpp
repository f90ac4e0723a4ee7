/*
 * Maps the "mt." argument and reply records to JSON through one Describe table per type, and adds
 * read_pairs_args, which puts limits on top of the plain reading of "mt.pairs". Records are
 * described by fields, enums by words. Argument tables set refuse_unknown and reply tables do not.
 * read_pairs_args first lets read_args build a PairsArgs, then checks the number of pairs, the
 * length of each code and that each target names a language, and stops at the first failure.
 */
#include "core/contract/mt_records.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/op_reply.h"
#include "core/json/record.h"

namespace MR = kavrel::ops::records;

template <>
struct kavrel::json::Describe<MR::TranslateArgs> {
  using T = MR::TranslateArgs;
  static constexpr std::string_view name = "TranslateArgs";
  static constexpr bool refuse_unknown = true;
  // The snake_case spelling is the main key and the camelCase one an alias. The "auto" default is
  // a string_view over a literal, which can be held in a constexpr table. It repeats the member
  // initialiser in the struct, so the two must be changed together; the same goes for Typed.
  static constexpr auto fields = std::tuple{
      field("text", &T::text),
      field("source_lang", &T::source_lang).alias("sourceLang").defaulted(std::string_view("auto")),
      field("target_lang", &T::target_lang).alias("targetLang"),
      field("modality", &T::modality).defaulted(kavrel::ops::InputModality::Typed),
      field("ocr_trigger", &T::ocr_trigger),
      field("collection_metadata", &T::collection_metadata)};
};
KAVREL_JSON_DEFINE(MR::TranslateArgs);

template <>
struct kavrel::json::Describe<MR::LanguagePairArgs> {
  using T = MR::LanguagePairArgs;
  static constexpr std::string_view name = "LanguagePairArgs";
  static constexpr bool refuse_unknown = true;
  // Both codes are plain strings here, with no limit on length or content; for "mt.pairs" those
  // limits are applied later, in read_pairs_args.
  static constexpr auto fields = std::tuple{field("source", &T::source), field("target", &T::target)};
};
KAVREL_JSON_DEFINE(MR::LanguagePairArgs);

template <>
struct kavrel::json::Describe<MR::PairsArgs> {
  using T = MR::PairsArgs;
  static constexpr std::string_view name = "PairsArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("pairs", &T::pairs)};
};
KAVREL_JSON_DEFINE(MR::PairsArgs);

template <>
struct kavrel::json::Describe<MR::PairStatus> {
  using E = MR::PairStatus;
  static constexpr std::string_view name = "PairStatus";
  // Each text is tied to its enumerator by name, so the order of this list need not follow the
  // enum. An enumerator added to PairStatus needs its own entry here, or it has no word.
  static constexpr std::array words = {word("same_language", E::SameLanguage), word("unknown", E::Unknown),
                                       word("on_device", E::OnDevice), word("through_english", E::ThroughEnglish),
                                       word("service", E::Service), word("service_untried", E::ServiceUntried),
                                       word("refused", E::Refused), word("none", E::None),
                                       word("service_not_answering", E::ServiceNotAnswering),
                                       word("waiting_for_service", E::WaitingForService)};
};
KAVREL_JSON_DEFINE(MR::PairStatus);

template <>
struct kavrel::json::Describe<MR::PairAnswer> {
  using T = MR::PairAnswer;
  static constexpr std::string_view name = "PairAnswer";
  // status goes through the word table of PairStatus, so a pair served by two models carries
  // "through_english" rather than a number.
  static constexpr auto fields =
      std::tuple{field("source", &T::source), field("target", &T::target), field("status", &T::status)};
};
KAVREL_JSON_DEFINE(MR::PairAnswer);

template <>
struct kavrel::json::Describe<MR::PairsReply> {
  using T = MR::PairsReply;
  static constexpr std::string_view name = "PairsReply";
  static constexpr auto fields = std::tuple{field("pairs", &T::pairs)};
};
KAVREL_JSON_DEFINE(MR::PairsReply);

namespace kavrel::ops::records {

namespace {

// Names one code of one pair for an error message, counting from 0: index 2 and side "target" give
// `pairs[2].target`, back quotes included. The side is copied into a string because a string and a
// string_view do not join with + in C++23.
std::string pair_field(std::size_t index, std::string_view side) {
  return "`pairs[" + std::to_string(index) + "]." + std::string(side) + "`";
}

// The code without surrounding white space, lower-cased.
std::string folded(std::string_view code) {
  const auto first = code.find_first_not_of(" \t\r\n");
  // An empty code or one of white space only ends here, so the last non-space position below is
  // sure to exist.
  if (first == std::string_view::npos) return {};
  // For " EN\r\n" the first kept position is 1 and the last is 2, so the length is 2 - 1 + 1 = 2
  // and "EN" remains.
  code = code.substr(first, code.find_last_not_of(" \t\r\n") - first + 1);
  std::string out(code);
  for (char& c : out) {
    // Only the ASCII letters A to Z change, whatever the locale; other bytes, such as those of
    // UTF-8 text, pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The pairs come back in the order given and with their original spelling: the folded form serves
// the check alone. An empty list skips the loop and is returned as read.
std::expected<PairsArgs, OpError> read_pairs_args(const json::Value& args) {
  auto read = read_args<PairsArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  // Checked before the loop, so a long list is refused without looking at its pairs. 16 pairs
  // pass; 17 are refused with "`pairs` holds 17 pairs; at most 16".
  if (read->pairs.size() > kMaxPairsAsked) {
    return std::unexpected(OpError::invalid_args("`pairs` holds " + std::to_string(read->pairs.size()) +
                                                 " pairs; at most " + std::to_string(kMaxPairsAsked)));
  }
  for (std::size_t i = 0; i < read->pairs.size(); ++i) {
    const LanguagePairArgs& pair = read->pairs[i];
    // The list holds pointers to the two codes, which avoids copying the strings; they stay valid
    // because read is not changed during the loop.
    for (const auto& [side, code] : {std::pair{"source", &pair.source}, std::pair{"target", &pair.target}}) {
      // Counts bytes before trimming, so surrounding white space uses up the limit: "en" followed
      // by 34 spaces is 36 bytes and is refused. Coming before folded, the check also bounds what
      // is copied there.
      if (code->size() > kMaxLanguageCodeBytes) {
        return std::unexpected(OpError::invalid_args(pair_field(i, side) + " is " + std::to_string(code->size()) +
                                                     " bytes; a language code is at most " +
                                                     std::to_string(kMaxLanguageCodeBytes)));
      }
    }
    const std::string target = folded(pair.target);
    // " Auto " folds to "auto" and is refused like an empty target, since neither says what to
    // translate into. The source has no such check, because it may be left to detection.
    if (target.empty() || target == "auto") {
      return std::unexpected(OpError::invalid_args(pair_field(i, "target") + " must name a language"));
    }
  }
  return std::move(*read);
}

}  // namespace kavrel::ops::records

template <>
struct kavrel::json::Describe<MR::OfflineStatusArgs> {
  using T = MR::OfflineStatusArgs;
  static constexpr std::string_view name = "OfflineStatusArgs";
  static constexpr bool refuse_unknown = true;
  // The default is given as a value here and again as the member initialiser in the struct; keep
  // the two equal.
  static constexpr auto fields = std::tuple{field("refresh", &T::refresh).defaulted(false)};
};
KAVREL_JSON_DEFINE(MR::OfflineStatusArgs);

template <>
struct kavrel::json::Describe<MR::NoteQuotaArgs> {
  using T = MR::NoteQuotaArgs;
  static constexpr std::string_view name = "NoteQuotaArgs";
  static constexpr bool refuse_unknown = true;
  // spent has no default in this table, while reset_in_s is optional in the struct, so that zero
  // seconds stays distinct from no time given.
  static constexpr auto fields = std::tuple{field("spent", &T::spent), field("reset_in_s", &T::reset_in_s)};
};
KAVREL_JSON_DEFINE(MR::NoteQuotaArgs);

template <>
struct kavrel::json::Describe<MR::QuotaHoldArgs> {
  using T = MR::QuotaHoldArgs;
  static constexpr std::string_view name = "QuotaHoldArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("modalities", &T::modalities)};
};
KAVREL_JSON_DEFINE(MR::QuotaHoldArgs);

template <>
struct kavrel::json::Describe<MR::WebSocketStatus> {
  using T = MR::WebSocketStatus;
  static constexpr std::string_view name = "WebSocketStatus";
  // Three keys match their members; only circuit_state is written in camelCase, as "circuitState".
  static constexpr auto fields = std::tuple{
      field("status", &T::status), field("enabled", &T::enabled), field("connected", &T::connected),
      field("circuitState", &T::circuit_state)};
};
KAVREL_JSON_DEFINE(MR::WebSocketStatus);

template <>
struct kavrel::json::Describe<MR::OfflineLevel> {
  using E = MR::OfflineLevel;
  static constexpr std::string_view name = "OfflineLevel";
  static constexpr std::array words = {word("full", E::Full), word("transcription_only", E::TranscriptionOnly),
                                       word("none", E::None)};
};
KAVREL_JSON_DEFINE(MR::OfflineLevel);

template <>
struct kavrel::json::Describe<MR::OfflineReason> {
  using E = MR::OfflineReason;
  static constexpr std::string_view name = "OfflineReason";
  // These words are the values of "reason" in OfflineStatus, so changing one changes that reply.
  static constexpr std::array words = {word("network_unavailable", E::NetworkUnavailable),
                                       word("cloud_error", E::CloudError),
                                       word("circuit_breaker_open", E::CircuitBreakerOpen),
                                       word("user_forced", E::UserForced), word("rate_limited", E::RateLimited)};
};
KAVREL_JSON_DEFINE(MR::OfflineReason);

template <>
struct kavrel::json::Describe<MR::OfflineStatus> {
  using T = MR::OfflineStatus;
  static constexpr std::string_view name = "OfflineStatus";
  // omit_if_none drops the "reason" key when the optional is empty, so a reader must test for the
  // key rather than for null.
  static constexpr auto fields = std::tuple{
      field("isOffline", &T::is_offline), field("level", &T::level), field("reason", &T::reason).omit_if_none(),
      field("localMtReady", &T::local_mt_ready), field("asrReady", &T::asr_ready)};
};
KAVREL_JSON_DEFINE(MR::OfflineStatus);

template <>
struct kavrel::json::Describe<MR::AccountConnectReply> {
  using T = MR::AccountConnectReply;
  static constexpr std::string_view name = "AccountConnectReply";
  static constexpr auto fields = std::tuple{field("router", &T::router), field("client", &T::client),
                                            field("connected", &T::connected), field("error", &T::error)};
};
KAVREL_JSON_DEFINE(MR::AccountConnectReply);

template <>
struct kavrel::json::Describe<MR::TranslateReply> {
  using T = MR::TranslateReply;
  static constexpr std::string_view name = "TranslateReply";
  // Two ways of saying "none" meet here: detectedLanguage keeps its key, while processingMode and
  // fallbackReason lose theirs.
  static constexpr auto fields = std::tuple{
      field("translatedText", &T::translated_text), field("detectedLanguage", &T::detected_language),
      field("actualTargetLanguage", &T::actual_target_language), field("latencyMs", &T::latency_ms),
      field("processingMode", &T::processing_mode).omit_if_none(),
      field("fallbackReason", &T::fallback_reason).omit_if_none()};
};
KAVREL_JSON_DEFINE(MR::TranslateReply);

template <>
struct kavrel::json::Describe<MR::CloudHealthReply> {
  using T = MR::CloudHealthReply;
  static constexpr std::string_view name = "CloudHealthReply";
  // None of the three optional texts is marked omit_if_none, unlike the optional ones at the end
  // of TranslateReply.
  static constexpr auto fields = std::tuple{field("available", &T::available), field("status", &T::status),
                                            field("message", &T::message), field("error", &T::error)};
};
KAVREL_JSON_DEFINE(MR::CloudHealthReply);
