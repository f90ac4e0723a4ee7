/*
 * Answers, for each language pair asked about, which side would translate it: the cloud service,
 * this computer's models, or neither. Each pair goes through the same ordered checks, in which the
 * service's answer is weighed before the local route. The service is seen only through a callable,
 * which can be wrapped beforehand so that a catalogue's list fills in for pairs it has not
 * answered.
 */
#include "engine/ops/handlers/mt_pairs.h"

#include <string_view>

#include "core/lang/language_codes.h"
#include "engine/mt/local/local_mt.h"

namespace kavrel::ops::mt {

namespace {

using kavrel::mt::LocalMt;
using kavrel::mt::cloud::ServicePairs;
using records::PairStatus;

// The same language: the same primary subtag, or Chinese of either script.
bool same_tongue(std::string_view a, std::string_view b) { return lang::same_language(a, b) || lang::same_primary_subtag(a, b); }

// A null `local` counts as a route of none, so callers need no check of their own. No value leaves
// the caller to choose between Refused and None.
std::optional<PairStatus> local_status(const LocalMt* local, std::string_view source, std::string_view target) {
  switch (local ? local->route(source, target) : LocalMt::Route::none) {
    case LocalMt::Route::direct: return PairStatus::OnDevice;
    case LocalMt::Route::through_english: return PairStatus::ThroughEnglish;
    case LocalMt::Route::none: break;
  }
  return std::nullopt;
}

PairStatus status_of(const LocalMt* local, const ServiceAnswers& service, std::string_view source,
                     std::string_view target, bool answering) {
  if (same_tongue(source, target)) return PairStatus::SameLanguage;
  if (!lang::primary_subtag(source)) return PairStatus::Unknown;
  if (service) {
    const auto answered = service(source, target);
    // No answer yet is treated like Translated, since the service would still be tried. Only a
    // refusal falls to the local models: refused with a route through English gives
    // ThroughEnglish, refused with no route gives Refused.
    if (!answered || *answered == ServicePairs::Answer::Translated) {
      if (!answering) {
        return local_status(local, source, target) ? PairStatus::ServiceNotAnswering : PairStatus::WaitingForService;
      }
      return answered ? PairStatus::Service : PairStatus::ServiceUntried;
    }
    return local_status(local, source, target).value_or(PairStatus::Refused);
  }
  return local_status(local, source, target).value_or(PairStatus::None);
}

}  // namespace

ServiceAnswers with_listed_pairs(ServiceAnswers answered, std::optional<std::vector<resources::LanguagePair>> listed) {
  if (!answered || !listed) return answered;
  return [answered = std::move(answered), listed = std::move(*listed)](
             std::string_view source, std::string_view target) -> std::optional<ServicePairs::Answer> {
    // A real answer outranks the list, so a pair the service has translated stays Translated even
    // when unlisted.
    if (auto said = answered(source, target)) return said;
    for (const auto& pair : listed) {
      if (same_tongue(pair.source, source) && same_tongue(pair.target, target)) return std::nullopt;
    }
    // With only es to en listed, "es-MX" to "en" stays unanswered and fr to en is refused. A list
    // that is present but empty refuses every unanswered pair.
    return ServicePairs::Answer::Refused;
  };
}

std::vector<records::PairAnswer> pair_statuses(const LocalMt* local, const ServiceAnswers& service,
                                               const std::vector<records::LanguagePairArgs>& asked, bool answering) {
  std::vector<records::PairAnswer> out;
  out.reserve(asked.size());
  for (const auto& pair : asked) {
    out.push_back({pair.source, pair.target, status_of(local, service, pair.source, pair.target, answering)});
  }
  return out;
}

}  // namespace kavrel::ops::mt
