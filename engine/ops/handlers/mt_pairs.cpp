#include "engine/ops/handlers/mt_pairs.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/lang/language_codes.h"
#include "engine/models/roles.h"
#include "engine/mt/inference/model_pairs.h"
#include "engine/mt/local/local_mt.h"
#include "platform/paths/paths.h"

namespace kavrel::ops::mt {

namespace {

namespace km = kavrel::mt;
namespace pairs = kavrel::mt::pairs;
using records::PairStatus;

constexpr std::string_view kOutOfEnglishRole = "mt/madlad400-int4-awq";
constexpr std::string_view kIntoEnglishRole = "mt/t5-into-english";

// An installed model: the pairs its folder names, none when it names none (any pair).
struct InstalledModel {
  std::optional<std::vector<pairs::Pair>> served;
};

// The models whose files are present, checked as the on-device service checks its records:
// the translator out of English under the MADLAD-400 id, the one into English with a
// translator of its own (an empty slot: nothing is loaded).
std::vector<InstalledModel> installed_models(const PairFolders& folders) {
  std::vector<InstalledModel> out;
  if (folders.out_of_english) {
    const km::MtModelConfig record{std::string(km::LocalMt::kMadladId), "out of English", *folders.out_of_english,
                                   "auto", "auto", 0};
    if (record.files_present()) out.push_back({pairs::served_pairs(record.path)});
  }
  if (folders.into_english) {
    const km::MtModelConfig record{"t5-into-english", "into English", *folders.into_english, "auto", "en", 0,
                                   std::make_shared<km::TranslatorSlot>()};
    if (record.files_present()) out.push_back({pairs::served_pairs(record.path)});
  }
  return out;
}

bool translated_directly(const std::vector<InstalledModel>& models, std::string_view source, std::string_view target) {
  return std::ranges::any_of(models, [&](const InstalledModel& m) {
    return !m.served || pairs::serves(*m.served, source, target);
  });
}

PairStatus status_of(const std::vector<InstalledModel>& models, bool cloud_usable, ThroughEnglishRule offered,
                     std::string_view source, std::string_view target) {
  if (lang::same_language(source, target) || lang::same_primary_subtag(source, target)) {
    return PairStatus::SameLanguage;
  }
  if (!lang::primary_subtag(source)) return PairStatus::Unknown;
  if (translated_directly(models, source, target)) return PairStatus::OnDevice;
  if (offered && offered(source, target) && translated_directly(models, source, "en") &&
      translated_directly(models, "en", target)) {
    return PairStatus::ThroughEnglish;
  }
  return cloud_usable ? PairStatus::Service : PairStatus::None;
}

}  // namespace

PairFolders installed_pair_folders() {
  const storage::StorageDirs dirs = storage::storage_dirs(platform::PathEnv::from_process());
  return {storage::roles::resolve(dirs, kOutOfEnglishRole), storage::roles::resolve(dirs, kIntoEnglishRole)};
}

std::vector<records::PairAnswer> pair_statuses(const PairFolders& folders, bool cloud_usable,
                                               const std::vector<records::LanguagePairArgs>& asked,
                                               ThroughEnglishRule offered) {
  const std::vector<InstalledModel> models = installed_models(folders);
  std::vector<records::PairAnswer> out;
  out.reserve(asked.size());
  for (const auto& pair : asked) {
    out.push_back({pair.source, pair.target, status_of(models, cloud_usable, offered, pair.source, pair.target)});
  }
  return out;
}

std::vector<records::PairAnswer> pair_statuses(const PairFolders& folders, bool cloud_usable,
                                               const std::vector<records::LanguagePairArgs>& asked) {
  return pair_statuses(folders, cloud_usable, asked, &pairs::through_english);
}

}  // namespace kavrel::ops::mt
