/*
 * Tells the JSON layer which keys fill the service's answer types, and builds the request bodies
 * as JSON text. A translation body starts as an ordered object, takes the text and languages
 * first, then passes through the put_ helpers, which append members or leave them out, and ends in
 * dump(). The object keeps insertion order, so the order of those calls is the order of the keys
 * sent.
 */
#include "engine/mt/cloud/wire.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/record.h"
#include "engine/mt/cloud/cloud_text.h"
#include "core/contract/collection_metadata.h"

namespace kj = kavrel::json;
namespace kc = kavrel::mt::cloud;

template <>
struct kj::Describe<kc::UsageInfo> {
  using T = kc::UsageInfo;
  static constexpr std::string_view name = "UsageInfo";
  // Answers may also come as arrays read by position, so this order is part of the format: [80,
  // true, false] sets usage_percent to 80, is_warning to true and is_critical to false.
  static constexpr auto fields = std::tuple{field("usage_percent", &T::usage_percent),
                                            field("is_warning", &T::is_warning),
                                            field("is_critical", &T::is_critical)};
};
KAVREL_JSON_DEFINE(kc::UsageInfo);

template <>
struct kj::Describe<kc::HotwordMapping> {
  using T = kc::HotwordMapping;
  static constexpr std::string_view name = "HotwordMapping";
  static constexpr auto fields = std::tuple{field("source", &T::source), field("target", &T::target)};
};
KAVREL_JSON_DEFINE(kc::HotwordMapping);

// translated_text is the one member here that is neither optional nor marked defaulted();
// hotwords_applied is a plain vector and so carries that mark.
template <>
struct kj::Describe<kc::TranslationResponse> {
  using T = kc::TranslationResponse;
  static constexpr std::string_view name = "TranslationResponse";
  static constexpr auto fields = std::tuple{
      field("translated_text", &T::translated_text),
      field("source_lang", &T::source_lang),
      field("target_lang", &T::target_lang),
      field("tokens_used", &T::tokens_used),
      field("latency_ms", &T::latency_ms),
      field("usage", &T::usage),
      field("hotwords_applied", &T::hotwords_applied).defaulted(),
      field("processing_mode", &T::processing_mode),
      field("domain_used", &T::domain_used),
      field("detected_source_lang", &T::detected_source_lang),
      field("confidence", &T::confidence),
      field("llm_pending", &T::llm_pending)};
};
KAVREL_JSON_DEFINE(kc::TranslationResponse);

template <>
struct kj::Describe<kc::PlatformResponse> {
  using T = kc::PlatformResponse;
  static constexpr std::string_view name = "PlatformResponse";
  static constexpr auto fields = std::tuple{field("translated_text", &T::translated_text),
                                            field("source_lang", &T::source_lang),
                                            field("target_lang", &T::target_lang), field("is_final", &T::is_final)};
};
KAVREL_JSON_DEFINE(kc::PlatformResponse);

template <>
struct kj::Describe<kc::HealthCheckResponse> {
  using T = kc::HealthCheckResponse;
  static constexpr std::string_view name = "HealthCheckResponse";
  static constexpr auto fields = std::tuple{field("status", &T::status), field("message", &T::message),
                                            field("timestamp", &T::timestamp)};
};
KAVREL_JSON_DEFINE(kc::HealthCheckResponse);

template <>
struct kj::Describe<kc::UpgradeResponse> {
  using T = kc::UpgradeResponse;
  static constexpr std::string_view name = "UpgradeResponse";
  static constexpr auto fields = std::tuple{field("translated_text", &T::translated_text),
                                            field("processing_mode", &T::processing_mode),
                                            field("confidence", &T::confidence)};
};
KAVREL_JSON_DEFINE(kc::UpgradeResponse);

namespace kavrel::mt::cloud {

namespace {

using Body = nlohmann::ordered_json;

// The members both routes send after the target language.
void put_domain(Body& body, const CloudArgs& args) {
  // A request without a domain is sent with the struct's defaults, category gaming and context
  // general, so the key is present either way.
  const TranslationDomain domain = args.domain.value_or(TranslationDomain{});
  body["domain"] = Body{{"category", domain.category}, {"context", domain.context}};
}

void put_hotwords(Body& body, const CloudArgs& args) {
  if (!args.hotwords) return;
  Body map = Body::object();
  // A source term given twice keeps its first place and takes the later target: (gg, a) then (gg,
  // b) is sent as gg: b. An empty list is sent as an empty object, an absent one as no key.
  for (const auto& [source, target] : *args.hotwords) map[source] = target;
  body["hotwords"] = std::move(map);
}

void put_modality_and_kind(Body& body, const CloudArgs& args) {
  switch (args.modality.kind) {
    case CloudModality::Kind::Voice: body["input_modality"] = "voice"; break;
    case CloudModality::Kind::Typed: body["input_modality"] = "typed"; break;
    case CloudModality::Kind::Ocr:
      body["input_modality"] = "ocr";
      body["ocr_trigger"] = args.modality.ocr_manual ? "manual" : "auto";
      break;
  }
  // Both kinds of final count as final here; main_request_body sets the upgradable one apart with
  // accepts_llm_upgrade. The index is sent for interims only.
  body["is_final"] = args.kind.kind != RequestKind::Kind::Interim;
  if (args.kind.kind == RequestKind::Kind::Interim) body["interim_index"] = args.kind.interim_index;
}

// "collection_metadata", when the request carries it: the record's own
// written form (declared order, absent fields left out).
void put_collection_metadata(Body& body, const CloudArgs& args) {
  if (!args.collection_metadata) return;
  auto text = json::to_text(*args.collection_metadata);
  // Metadata that cannot be written is left out, and the translation is still requested.
  if (!text) return;
  // Parsed back so that it nests as an object instead of a quoted string, with its keys still in
  // written order.
  body["collection_metadata"] = Body::parse(*text, nullptr, false);
}

// Invalid UTF-8 in a text is sent with replacement characters instead of failing the request.
std::string dump(const Body& body) { return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// The text sent is the parameter, not args.text. When normalize_hint gives nothing, source_lang is
// left out altogether.
std::string main_request_body(const CloudArgs& args, const std::string& text, const std::optional<std::string>& model) {
  Body body = Body::object();
  body["text"] = text;
  if (auto hint = normalize_hint(args.source_hint)) body["source_lang"] = *hint;
  body["target_lang"] = args.target;
  if (model) body["model"] = *model;
  put_hotwords(body, args);
  put_domain(body, args);
  put_modality_and_kind(body, args);
  if (args.kind.kind == RequestKind::Kind::UpgradableFinal) body["accepts_llm_upgrade"] = true;
  put_collection_metadata(body, args);
  return dump(body);
}

// Unlike the main route, this one sends no model, upgrade flag or collection metadata, and it puts
// the domain before the hotwords.
std::string platform_request_body(const CloudArgs& args, const std::string& text) {
  Body body = Body::object();
  body["text"] = text;
  if (auto hint = normalize_hint(args.source_hint)) body["source_lang"] = *hint;
  body["target_lang"] = args.target;
  put_domain(body, args);
  put_hotwords(body, args);
  put_modality_and_kind(body, args);
  if (args.modality.kind == CloudModality::Kind::Voice && args.platform_context) {
    const auto& ctx = *args.platform_context;
    // The id becomes a u and sixteen zero-padded hex digits: 255 gives u00000000000000ff. Without
    // an id, the audio length and placement are still sent.
    if (ctx.utterance_id) body["utterance_id"] = fmt::format("u{:016x}", *ctx.utterance_id);
    body["audio_ms"] = ctx.audio_ms;
    body["placement"] = placement_word(ctx.placement);
  }
  return dump(body);
}

std::string upgrade_request_body(const std::string& ticket) { return dump(Body{{"ticket", ticket}}); }

std::string_view placement_word(PlatformRequestContext::Placement placement) noexcept {
  switch (placement) {
    case PlatformRequestContext::Placement::FullCloud: return "full_cloud";
    case PlatformRequestContext::Placement::Hybrid: return "hybrid";
    case PlatformRequestContext::Placement::Local: return "local";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so the compiler
  // can warn when a new placement has no word.
  return "full_cloud";
}

}  // namespace kavrel::mt::cloud
