#pragma once
// The recognizer models the engine knows: every lookup builds a complete
// SherpaModelConfig with the model's folder and files resolved on disk afresh
// (nothing is cached here; callers resolve an entry once per build), so a
// record always names real paths, or the default paths where nothing is
// installed yet. Also the two older static lists: the four-row legacy model
// list and the model ids the model selector starts with.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/recognizers/model_config.h"
#include "engine/asr/stream/model_selector.h"
#include "engine/models/model_files.h"
#include "engine/models/model_locations.h"

namespace kavrel::asr::sherpa_config {

// Every lookup below finds the model's folder and files through the model
// locations of `places` (role layout, data folder, install resources,
// executable folder; never the working directory).

// Exact match over the 36 catalogue ids. The Whisper entries ("whisper_tiny",
// "whisper_base", "whisper_small") are multilingual and leave the language to
// the model.
std::optional<SherpaModelConfig> entry_for_exact_id(const models::ModelPlaces& places, std::string_view id);
// The default entry of a language, given as a code or English name in any case.
// A language whose default (streaming_zipformer_en_int8 for English) has no
// files installed finds an installed Whisper entry instead (the one
// models::whisper_model_for picks among the installed: the language's own
// Whisper default, else the larger), set to that language; with neither
// installed it finds the default. A language without a default entry that
// Whisper hears (models::whisper_serves), and "auto", find the installed
// Whisper entry picked the same way, else the language's default Whisper
// download, set to it ("auto" left to detect the language); any other finds none.
std::optional<SherpaModelConfig> catalogue_entry(const models::ModelPlaces& places, std::string_view language);
// "sherpa/" + the id of the language's default entry.
std::optional<std::string> default_model_id(std::string_view language);
// The model a recognition lane runs in place of `id`, the model its selector
// chose: for an entry of one language Whisper hears without its files while a
// Whisper entry's files are installed, that Whisper entry's lane id
// "<entry id>_<language>" (the language's own Whisper default first, else the
// larger model: whisper_base_de before whisper_tiny_de); for a Whisper lane id,
// the same language on the installed Whisper entry picked that way when that is
// another; none otherwise, and the lane runs `id`.
std::optional<std::string> lane_stand_in(const models::ModelPlaces& places, std::string_view id);
// The same where the service's catalogue is known: `served` answers whether it lists a resource.
// An entry of one language Whisper hears, without its files, whose download the catalogue does
// not list, is heard by Whisper even before a Whisper model is there: the installed one as above,
// else the lane of the listed Whisper model a start downloads for the language
// (models::whisper_model_for: "whisper_tiny_de" where the catalogue lists tiny alone); a lane
// never names a model nobody serves. Nothing listed that hears it: none, as above.
std::optional<std::string> lane_stand_in(const models::ModelPlaces& places, std::string_view id,
                                         const std::function<bool(std::string_view resource)>& served);
// The Whisper model a lane that chooses `id` (a Whisper lane id, or an entry of one language
// Whisper hears) runs once the download under way for it lands, as "<entry id>_<language>":
// the one models::whisper_model_for gives the language with the model folders as the installed
// models and the downloads under way (`downloading` answers for a resource) as the offered ones,
// where its files are not installed yet; none where nothing is on its way for the lane.
std::optional<std::string> lane_coming(const models::ModelPlaces& places, std::string_view id,
                                       const std::function<bool(std::string_view resource)>& downloading);
// The same for a lane whose language is "auto": where `id` is a Whisper lane id
// or an entry without its files, the preferred installed Whisper entry's lane id
// "<entry id>_auto" (the model detects the language); none otherwise.
std::optional<std::string> detecting_stand_in(const models::ModelPlaces& places, std::string_view id);
// The nine entries offered for download, in their fixed order: the five
// Zipformers, SenseVoice, Whisper Tiny, Whisper Base and Whisper Small.
std::vector<SherpaModelConfig> listed_entries(const models::ModelPlaces& places);
// The listed entries whose files are present.
std::vector<SherpaModelConfig> available_entries(const models::ModelPlaces& places);

}  // namespace kavrel::asr::sherpa_config

namespace kavrel::asr {

// The entry for an id as the engine names it: "-" reads as "_", an id without
// a precision suffix finds its "_int8" entry, and a Whisper lane id
// "<Whisper entry id>_<language>" (a primary subtag in lower case that Whisper
// hears, or "auto") finds the Whisper entry set to recognise that language (its `language`, and
// its parameters' language as Whisper spells it; "auto" sets neither, and the
// model detects it); the record keeps the entry's own id.
std::optional<SherpaModelConfig> resolve_model_config(const models::ModelPlaces& places, std::string_view id);

// The files a configuration names, by the variant of its parameters: Paraformer
// and SenseVoice read model_path, a streaming Paraformer and Whisper their
// encoder and decoder, transducers their encoder, decoder and joiner, CTC its model.
models::ModelFileSet model_file_set(const SherpaModelConfig& config);
// The plausibility check of those files (model_files.h) run before a build.
std::optional<std::string> validate_model_files(const SherpaModelConfig& config);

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
// candidate languages zh, en, ja, ko, vi, and the table's model ids. With
// `places`, a stream whose language is "auto" runs an installed Whisper model
// that detects the language where the model chosen for it has no files
// (detecting_stand_in, asked at most once a second for each chosen id).
std::unique_ptr<stream::ModelSelector> make_model_selector(stream::QwenLanguageSupport qwen = {});
std::unique_ptr<stream::ModelSelector> make_model_selector(stream::QwenLanguageSupport qwen,
                                                           const models::ModelPlaces& places);

}  // namespace kavrel::asr
