#pragma once
// The recognizer models the engine knows: every lookup builds a complete
// SherpaModelConfig with the model's folder and files resolved on disk afresh
// (nothing is cached), so a record always names real paths, or the default
// paths where nothing is installed yet. Also the two older static lists: the
// four-row legacy model list and the model ids the model selector starts with.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/models/model_locations.h"
#include "engine/asr/recognizers/model_config.h"
#include "engine/asr/stream/model_selector.h"

namespace kavrel::asr::sherpa_config {

struct TransducerFileSet {
  std::filesystem::path encoder, decoder, joiner, tokens;
};

// Where the catalogue finds a model's folder and files. InstallLocator is the
// engine's search; tests may plug in their own.
class ModelLocator {
 public:
  virtual ~ModelLocator() = default;
  // The folder for the candidate names, in order; never fails.
  virtual std::filesystem::path resolve_model_dir(const std::vector<std::string>& names) const = 0;
  // The application's own asr folder (fixed-folder entries live there).
  virtual std::filesystem::path app_asr_root() const = 0;
  // Encoder, decoder, joiner and tokens in the folder; none when incomplete.
  virtual std::optional<TransducerFileSet> find_transducer_files(const std::filesystem::path& dir,
                                                                 const std::vector<std::string>& names) const = 0;
  // The CTC model file of the folder and its tokens file.
  virtual std::pair<std::filesystem::path, std::filesystem::path> ctc_model_files(
      const std::filesystem::path& dir, const std::vector<std::string>& names) const = 0;
};

// Searches the install places (role layout under the content root, the data
// folder's "asr" folder, the install's resources, the executable's folder) and
// prefers FP16 transducer files where installed, int8 ones otherwise. The
// application's asr folder is <resources>/models/asr, or <data folder>/asr
// while the resources folder is unknown.
class InstallLocator final : public ModelLocator {
 public:
  explicit InstallLocator(ModelPlaces places) : places_(std::move(places)) {}
  // Only a data folder known: its "asr" folder and the role layout under its "content" folder.
  explicit InstallLocator(const std::filesystem::path& data_dir)
      : places_{data_dir, data_dir / "content", std::nullopt, std::nullopt} {}
  std::filesystem::path resolve_model_dir(const std::vector<std::string>& names) const override;
  std::filesystem::path app_asr_root() const override;
  std::optional<TransducerFileSet> find_transducer_files(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& names) const override;
  std::pair<std::filesystem::path, std::filesystem::path> ctc_model_files(
      const std::filesystem::path& dir, const std::vector<std::string>& names) const override;

 private:
  ModelPlaces places_;
};

// Exact match over the 33 catalogue ids.
std::optional<SherpaModelConfig> entry_for_exact_id(const ModelLocator& where, std::string_view id);
// The default entry of a language, given as a code or English name in any case.
std::optional<SherpaModelConfig> catalogue_entry(const ModelLocator& where, std::string_view language);
// "sherpa/" + the id of the language's default entry.
std::optional<std::string> default_model_id(std::string_view language);
// The six entries offered for download, in their fixed order.
std::vector<SherpaModelConfig> listed_entries(const ModelLocator& where);
// The listed entries whose files are present.
std::vector<SherpaModelConfig> available_entries(const ModelLocator& where);

}  // namespace kavrel::asr::sherpa_config

namespace kavrel::asr {

// The entry for an id as the engine names it: "-" reads as "_", and an id
// without a precision suffix finds its "_int8" entry.
std::optional<SherpaModelConfig> resolve_model_config(const sherpa_config::ModelLocator& where, std::string_view id);

}  // namespace kavrel::asr

namespace kavrel::asr::legacy_models {

enum class LegacyModelKind : std::uint8_t { SenseVoice = 0, Paraformer = 1, Zipformer = 2, Whisper = 3 };

struct LegacyModelDescriptor {
  std::string id;
  std::string display_name;
  std::string path;  // relative: models/asr/<id>.onnx
  std::vector<std::string> languages;
  std::uint64_t size_mb = 0;
  bool multilingual = false;
  LegacyModelKind kind = LegacyModelKind::SenseVoice;
};

struct LegacyModelRegistry {
  std::vector<LegacyModelDescriptor> models;
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::string>> loaded = std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::vector<std::string>> order = std::make_shared<std::vector<std::string>>();
  std::uint8_t generation = 3;
};

LegacyModelRegistry registry();

}  // namespace kavrel::asr::legacy_models

namespace kavrel::asr {

struct ModelLanguageRow {
  std::string_view id;
  std::vector<std::string_view> languages;
  std::uint32_t trailing = 0;
};

// The 32 rows the model selector is seeded with, in table order.
const std::vector<ModelLanguageRow>& model_language_table();
std::vector<std::string> model_language_table_ids();

// The model selector as the engine starts it: default language "en", the
// candidate languages zh, en, ja, ko, vi, and the table's model ids.
std::unique_ptr<stream::ModelSelector> make_model_selector(stream::QwenLanguageSupport qwen = {});

}  // namespace kavrel::asr
