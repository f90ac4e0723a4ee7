#pragma once
// What one cloud translation is asked and answers, and the narrow face of the
// cloud translation client that the router and the operations call. The HTTP
// client itself lives in engine/mt/cloud/.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/io.h"
#include "engine/mt/errors.h"
#include "core/contract/collection_metadata.h"

namespace kavrel::mt {

// The setting a text comes from; the service tunes its wording to it.
// Written into request bodies as {"category":…,"context":…} (json::to_text);
// a request without a domain has no "domain" key at all.
struct TranslationDomain {
  std::string category = "gaming";
  std::string context = "general";
  friend bool operator==(const TranslationDomain&, const TranslationDomain&) = default;
};

// Source term -> target term, in the order the caller gave them.
using Hotwords = std::vector<std::pair<std::string, std::string>>;

// Final, final that accepts a later improved translation, or interim with its index.
struct RequestKind {
  enum class Kind : std::uint8_t { Final, UpgradableFinal, Interim };
  Kind kind = Kind::Final;
  std::uint32_t interim_index = 0;  // Interim only

  static RequestKind final_() { return {}; }
  static RequestKind upgradable_final() { return {Kind::UpgradableFinal, 0}; }
  static RequestKind interim(std::uint32_t index) { return {Kind::Interim, index}; }
  friend bool operator==(const RequestKind&, const RequestKind&) = default;
};

// Where the text came from: speech, typing, or the screen (read on demand or automatically).
struct CloudModality {
  enum class Kind : std::uint8_t { Voice, Typed, Ocr };
  Kind kind = Kind::Voice;
  bool ocr_manual = false;  // Ocr only: the capture was triggered by the user

  static CloudModality voice() { return {}; }
  static CloudModality typed() { return {Kind::Typed, false}; }
  static CloudModality ocr(bool manual) { return {Kind::Ocr, manual}; }
  friend bool operator==(const CloudModality&, const CloudModality&) = default;
};

// What the pipeline knows of the utterance behind a voice translation; the
// platform route sends it along. The caller sets it on the arguments of the
// one translation it belongs to, so concurrent segments never share it.
struct PlatformRequestContext {
  enum class Placement : std::uint8_t { FullCloud, Hybrid, Local };
  std::optional<std::uint64_t> utterance_id;
  std::uint32_t audio_ms = 0;
  Placement placement = Placement::FullCloud;
  friend bool operator==(const PlatformRequestContext&, const PlatformRequestContext&) = default;
};

// The arguments of one cloud translation.
struct CloudArgs {
  std::string text;
  std::string source_hint;  // may be empty or "auto"
  std::string target;
  std::optional<TranslationDomain> domain;
  std::optional<Hotwords> hotwords;
  RequestKind kind;
  CloudModality modality;
  // How the text was produced, sent as "collection_metadata" when present.
  // Shared and immutable, so that this header needs no JSON library.
  std::shared_ptr<const records::CollectionMetadata> collection_metadata;
  // Set by the pipeline's translation tasks; absent everywhere else.
  std::optional<PlatformRequestContext> platform_context = std::nullopt;
  // The caller's whole time for this translation, every attempt and wait included: each
  // attempt's time-out is cut to what is left of it, and no attempt starts once it is spent.
  // None: the client's own time-out for each attempt.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  // The caller translates on this computer when the service cannot be reached: a connection
  // the service refuses (or its "unavailable" answer) is not tried again.
  bool fallback_ready = false;
  // The service is known not to answer now (ServiceHealth): one attempt, no retries; the watch of
  // the service asks it again and the lines that wait are asked once it answers.
  bool single_try = false;
};

// One cloud translation's result.
struct CloudTranslation {
  std::string text;
  std::optional<std::string> processing_mode;
  std::optional<std::string> domain_used;
  std::optional<std::string> upgrade_ticket;
  std::optional<std::string> detected_source;
  // How sure the service is of it (its answer's "confidence", 0 to 1), when it said.
  std::optional<float> confidence = std::nullopt;
};

// What the router keeps of a cloud translation.
struct RouterCloudAnswer {
  std::string text;
  std::optional<std::string> processing_mode;
  std::optional<std::string> domain_used;
  // The source language the service detected, when it named one.
  std::optional<std::string> detected_source = std::nullopt;
  // How sure the service is of it, when it said.
  std::optional<float> confidence = std::nullopt;
};

// The cloud translation client as its callers see it.
class CloudTranslator {
 public:
  virtual ~CloudTranslator() = default;
  // One translation with the client's checks, cap and retries.
  virtual boost::asio::awaitable<std::expected<CloudTranslation, CloudMtError>> translate(CloudArgs args) = 0;
  // The client's local token estimate of `text` (advisory only).
  virtual std::uint32_t estimate_tokens(std::string_view text) const = 0;
  // One call of the service's health route, waiting at most `limit`: true when the service
  // answered it (with its health or a failure of its own), false when it could not be reached
  // or stayed silent; none when this client has no health call.
  virtual boost::asio::awaitable<std::optional<bool>> health_answers(std::chrono::milliseconds limit) {
    static_cast<void>(limit);
    co_return std::nullopt;
  }

  // translate(), keeping what the router needs.
  boost::asio::awaitable<std::expected<RouterCloudAnswer, CloudMtError>> translate_for_router(CloudArgs args) {
    auto result = co_await translate(std::move(args));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return RouterCloudAnswer{std::move(result->text), std::move(result->processing_mode),
                                std::move(result->domain_used), std::move(result->detected_source),
                                result->confidence};
  }
};

}  // namespace kavrel::mt

KAVREL_JSON_DECLARE(kavrel::mt::TranslationDomain);
