#include "engine/ops/handlers/mt_pairs.h"

#include <string_view>

#include "core/lang/language_codes.h"
#include "engine/mt/local/local_mt.h"

namespace kavrel::ops::mt {

namespace {

using kavrel::mt::LocalMt;
using kavrel::mt::cloud::ServicePairs;
using records::PairStatus;

std::optional<PairStatus> local_status(const LocalMt* local, std::string_view source, std::string_view target) {
  switch (local ? local->route(source, target) : LocalMt::Route::none) {
    case LocalMt::Route::direct: return PairStatus::OnDevice;
    case LocalMt::Route::through_english: return PairStatus::ThroughEnglish;
    case LocalMt::Route::none: break;
  }
  return std::nullopt;
}

PairStatus status_of(const LocalMt* local, const ServiceAnswers& service, std::string_view source,
                     std::string_view target) {
  if (lang::same_language(source, target) || lang::same_primary_subtag(source, target)) {
    return PairStatus::SameLanguage;
  }
  if (!lang::primary_subtag(source)) return PairStatus::Unknown;
  if (service) {
    const auto answered = service(source, target);
    if (!answered) return PairStatus::ServiceUntried;
    if (*answered == ServicePairs::Answer::Translated) return PairStatus::Service;
    return local_status(local, source, target).value_or(PairStatus::Refused);
  }
  return local_status(local, source, target).value_or(PairStatus::None);
}

}  // namespace

std::vector<records::PairAnswer> pair_statuses(const LocalMt* local, const ServiceAnswers& service,
                                               const std::vector<records::LanguagePairArgs>& asked) {
  std::vector<records::PairAnswer> out;
  out.reserve(asked.size());
  for (const auto& pair : asked) {
    out.push_back({pair.source, pair.target, status_of(local, service, pair.source, pair.target)});
  }
  return out;
}

}  // namespace kavrel::ops::mt
