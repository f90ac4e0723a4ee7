#pragma once
// How the lines of the language pairs the page asks about are translated ("mt.pairs"): what the
// engine's on-device translation service says of each pair (LocalMt::route: its installed
// models' folders, read without loading a model) and, while the cloud service can be used, what
// the service answered for the pair so far (mt::cloud::ServicePairs). A session's router sends
// every line to the service first while it can be used and falls back to the models here when
// the service refuses the pair.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/contract/mt_records.h"
#include "engine/mt/cloud/service_pairs.h"
#include "engine/records/resource_manifest.h"

namespace kavrel::mt {
class LocalMt;
}

namespace kavrel::ops::mt {

// The cloud service as the statuses see it: empty when it cannot be used now (signed out,
// offline); else what it answered for a pair (source, target), none for a pair not asked yet.
using ServiceAnswers =
    std::function<std::optional<kavrel::mt::cloud::ServicePairs::Answer>(std::string_view, std::string_view)>;

// The status of each pair, in the order given, the codes as given:
//   same_language    the two codes name one language (the same primary subtag, or both Chinese);
//   unknown          the source is "auto" or blank: what is translated depends on what is heard;
//   service          `service` usable and it translated the pair;
//   service_untried  `service` usable and it has not answered for the pair yet;
//   on_device        a model of `local` translates the pair directly (`service` not usable, or it
//                    refused the pair);
//   through_english  `local` translates it through English with two of its models (the same);
//   refused          `service` refused the pair and `local` does not translate it;
//   none             otherwise.
// While the service is not `answering` (it left a live line unanswered and has not answered
// since), a pair it would serve (service, service_untried) is service_not_answering when `local`
// translates it, else waiting_for_service.
// `local` null: the engine has no on-device translation.
std::vector<records::PairAnswer> pair_statuses(const kavrel::mt::LocalMt* local, const ServiceAnswers& service,
                                               const std::vector<records::LanguagePairArgs>& pairs,
                                               bool answering = true);

// The service's answers with what the catalogue lists of its pairs: a pair it has not answered for
// yet and the list leaves out is one it refuses, so the note says so before a start. The list
// compares the languages by their primary subtags ("es-MX" is "es"), Chinese of either script one
// language. `listed` none (the catalogue does not say), or `answered` empty: `answered` as it is.
ServiceAnswers with_listed_pairs(ServiceAnswers answered, std::optional<std::vector<resources::LanguagePair>> listed);

}  // namespace kavrel::ops::mt
