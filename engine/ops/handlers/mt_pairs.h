#pragma once
// How this computer translates the language pairs the page asks about ("mt.pairs"): what the
// engine's on-device translation service says of each pair (LocalMt::route: its installed
// models' folders, read without loading a model) and whether the cloud service can be used now.

#include <vector>

#include "core/contract/mt_records.h"

namespace kavrel::mt {
class LocalMt;
}

namespace kavrel::ops::mt {

// The status of each pair, in the order given, the codes as given:
//   same_language    the two codes name one language (the same primary subtag, or both Chinese);
//   unknown          the source is "auto" or blank: what is translated depends on what is heard;
//   on_device        a model of `local` translates the pair directly;
//   through_english  `local` translates it through English with two of its models;
//   service          none of those, and `cloud_usable` (signed in, not offline);
//   none             otherwise.
// `local` null: the engine has no on-device translation.
std::vector<records::PairAnswer> pair_statuses(const kavrel::mt::LocalMt* local, bool cloud_usable,
                                               const std::vector<records::LanguagePairArgs>& pairs);

}  // namespace kavrel::ops::mt
