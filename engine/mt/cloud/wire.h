#pragma once
// What the cloud translation client sends and reads: the request bodies of the
// main and the platform route, and the answers of translation, health and
// upgrade. Answers are read strictly (a repeated key fails; unknown keys are
// ignored) from an object or from an array in the declared field order.

#include <optional>
#include <string>
#include <vector>

#include "core/json/io.h"
#include "engine/mt/cloud_port.h"

namespace kavrel::mt::cloud {

struct UsageInfo {
  std::optional<float> usage_percent;
  std::optional<bool> is_warning;
  std::optional<bool> is_critical;
};

struct HotwordMapping {
  std::string source;
  std::string target;
};

struct TranslationResponse {
  std::string translated_text;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::optional<double> tokens_used;
  std::optional<double> latency_ms;
  std::optional<UsageInfo> usage;
  std::vector<HotwordMapping> hotwords_applied;
  std::optional<std::string> processing_mode;
  std::optional<std::string> domain_used;
  std::optional<std::string> detected_source_lang;
  std::optional<float> confidence;
  std::optional<std::string> llm_pending;
};

struct PlatformResponse {
  std::string translated_text;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::optional<bool> is_final;
};

struct HealthCheckResponse {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::string> timestamp;
};

struct UpgradeResponse {
  std::string translated_text;
  std::optional<std::string> processing_mode;
  // How sure the service is of it, 0 to 1, when it says.
  std::optional<float> confidence;
};

// The main route's body; `text` is the normalised text.
std::string main_request_body(const CloudArgs& args, const std::string& text, const std::optional<std::string>& model);
// The platform route's body; the utterance fields only for a voice request with a context.
std::string platform_request_body(const CloudArgs& args, const std::string& text);
// {"ticket": ticket}
std::string upgrade_request_body(const std::string& ticket);

// "full_cloud", "hybrid" or "local".
std::string_view placement_word(PlatformRequestContext::Placement placement) noexcept;

}  // namespace kavrel::mt::cloud

KAVREL_JSON_DECLARE(kavrel::mt::cloud::UsageInfo);
KAVREL_JSON_DECLARE(kavrel::mt::cloud::HotwordMapping);
KAVREL_JSON_DECLARE(kavrel::mt::cloud::TranslationResponse);
KAVREL_JSON_DECLARE(kavrel::mt::cloud::PlatformResponse);
KAVREL_JSON_DECLARE(kavrel::mt::cloud::HealthCheckResponse);
KAVREL_JSON_DECLARE(kavrel::mt::cloud::UpgradeResponse);
