#pragma once
// How this computer translates the language pairs the page asks about ("mt.pairs"): read from
// the installed on-device translation models' folders (their config.json and whether their
// files are there; no model is loaded) and from whether the cloud service can be used now.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/contract/mt_records.h"

namespace kavrel::ops::mt {

// The folders of the two on-device translation models; none where the role has no folder.
struct PairFolders {
  std::optional<std::filesystem::path> out_of_english;  // role "mt/madlad400-int4-awq"
  std::optional<std::filesystem::path> into_english;    // role "mt/t5-into-english"
};

// The folders the storage roles resolve to now, where the data folder lies (as the engine's
// on-device translation service finds them at start-up).
PairFolders installed_pair_folders();

// Whether a pair no model translates directly is offered through English.
using ThroughEnglishRule = bool (*)(std::string_view source, std::string_view target);

// The status of each pair, in the order given, the codes as given:
//   same_language    the two codes name one language (the same primary subtag, or both Chinese);
//   unknown          the source is "auto" or blank: what is translated depends on what is heard;
//   on_device        a model here translates the pair: its files are present and its folder
//                    names the pair among its translation tasks, or names none (any pair);
//   through_english  no model does, but `offered` holds the pair and a model here translates
//                    the source into English and one translates English into the target;
//   service          none of those, and `cloud_usable` (signed in, not offline);
//   none             otherwise.
// Each folder is read once per call.
std::vector<records::PairAnswer> pair_statuses(const PairFolders& folders, bool cloud_usable,
                                               const std::vector<records::LanguagePairArgs>& pairs,
                                               ThroughEnglishRule offered);
// The same with the pairs offered through English on this computer (pairs::through_english).
std::vector<records::PairAnswer> pair_statuses(const PairFolders& folders, bool cloud_usable,
                                               const std::vector<records::LanguagePairArgs>& pairs);

}  // namespace kavrel::ops::mt
