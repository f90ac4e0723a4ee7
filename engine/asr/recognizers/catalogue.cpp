/*
 * Turns model ids and languages into recogniser configurations, using fixed tables for what exists
 * and the model folders for where the files lie. Building an entry does not require its files, so
 * presence is a separate test that goes through model_file_set. When a language's own model is
 * missing, the lookups fall back to a Whisper entry set to that language, named by a lane id of
 * the form entry id, underscore, language. The selector at the end receives the table's ids and a
 * briefly cached form of that fallback. The tables are static, so pointers and views into them
 * stay valid.
 */
#include "engine/asr/recognizers/catalogue.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <ranges>
#include <system_error>
#include <type_traits>
#include <variant>

#include "core/text/ascii.h"
#include "engine/asr/recognizers/recognition_result.h"
#include "engine/asr/recognizers/sherpa_recognizer.h"
#include "engine/asr/recognizers/sherpa_types.h"
#include "engine/asr/recognizers/whisper_pace.h"
#include "core/lang/language_sets.h"
#include "engine/models/legacy_models.h"
#include "engine/models/pace_store.h"
#include "engine/models/whisper_default.h"

namespace kavrel::asr::sherpa_config {
namespace {

namespace fs = std::filesystem;

// One row makes one single-language entry. The folders are the names under which the model may be
// installed, and streaming is copied into the entry as it stands.
struct ZipformerRow {
  std::string_view id, display, lang;
  bool streaming;
  bool cjkchar;  // token type "cjkchar" instead of "bpe"
  std::vector<std::string> folders;
  std::uint64_t size_mb;
};

// Built once on first use. The ids are views of string literals, which is why model_language_table
// can keep them without copying.
const std::vector<ZipformerRow>& zipformer_rows() {
  static const std::vector<ZipformerRow> rows = {
      {"streaming_zipformer_zh_int8", "Streaming Zipformer Chinese (INT8, 2025-06-30)", "zh", true, false,
       {"sherpa-onnx-streaming-zipformer-zh-int8-2025-06-30", "sherpa-onnx-streaming-zipformer-multi-zh-hans-2023-12-12",
        "zipformer-zh"},
       70},
      {"streaming_zipformer_en_int8", "Streaming Zipformer English (INT8, Fine-Tuned)", "en", true, false,
       {"sherpa-onnx-streaming-zipformer-en-2023-06-26", "zipformer-en"}, 70},
      {"zipformer_ja_int8", "ReazonSpeech Japanese (INT8)", "ja", false, true,
       {"zipformer-ja", "sherpa-onnx-zipformer-ja-reazonspeech-2024-08-01"}, 154},
      {"zipformer_ru_int8", "Zipformer Russian (INT8, Vosk)", "ru", false, false,
       {"sherpa-onnx-zipformer-ru-int8-2025-04-20", "zipformer-ru"}, 60},
      {"zipformer_vi_int8", "VietASR Vietnamese (INT8)", "vi", false, false,
       {"zipformer-vi", "sherpa-onnx-zipformer-vi-int8-2025-04-20"}, 65},
  };
  return rows;
}

// Each row yields two entries, a CTC one and a transducer one, whose ids are both made from lang;
// the folder names play no part in the ids.
struct FastConformerRow {
  std::string_view lang, name, ctc_folder, transducer_folder;
};

// The check below ties this order to the family's language list, so a language added, removed or
// moved in one place has to change in the other as well, or the build stops.
constexpr std::array<FastConformerRow, 13> kFastConformerRows = {{
    {"de", "German", "sherpa-onnx-nemo-stt_de_fastconformer_hybrid_large_pc-int8",
     "sherpa-onnx-nemo-stt_de_fastconformer_hybrid_large_pc-transducer-int8"},
    {"es", "Spanish", "sherpa-onnx-nemo-fast-conformer-ctc-es-1424-int8", "sherpa-onnx-nemo-fast-conformer-rnnt-es-1424-int8"},
    {"fr", "French", "sherpa-onnx-nemo-stt_fr_fastconformer_hybrid_large_pc-int8",
     "sherpa-onnx-nemo-stt_fr_fastconformer_hybrid_large_pc-transducer-int8"},
    {"it", "Italian", "sherpa-onnx-nemo-stt_it_fastconformer_hybrid_large_pc-int8",
     "sherpa-onnx-nemo-stt_it_fastconformer_hybrid_large_pc-transducer-int8"},
    {"pl", "Polish", "sherpa-onnx-nemo-stt_pl_fastconformer_hybrid_large_pc-int8",
     "sherpa-onnx-nemo-stt_pl_fastconformer_hybrid_large_pc-transducer-int8"},
    {"nl", "Dutch", "sherpa-onnx-nemo-stt_nl_fastconformer_hybrid_large_pc-int8",
     "sherpa-onnx-nemo-stt_nl_fastconformer_hybrid_large_pc-transducer-int8"},
    {"be", "Belarusian", "sherpa-onnx-nemo-stt_be_fastconformer_hybrid_large_pc-int8",
     "sherpa-onnx-nemo-stt_be_fastconformer_hybrid_large_pc-transducer-int8"},
    // The Ukrainian folders say "ua"; the id and language stay "uk".
    {"uk", "Ukrainian", "sherpa-onnx-nemo-stt_ua_fastconformer_hybrid_large_pc-int8",
     "sherpa-onnx-nemo-stt_ua_fastconformer_hybrid_large_pc-transducer-int8"},
    {"hr", "Croatian", "sherpa-onnx-nemo-stt_hr_fastconformer_hybrid_large_pc-int8",
     "sherpa-onnx-nemo-stt_hr_fastconformer_hybrid_large_pc-transducer-int8"},
    {"hy", "Armenian", "sherpa-onnx-nemo-stt_hy_fastconformer_hybrid_large_pc-int8",
     "sherpa-onnx-nemo-stt_hy_fastconformer_hybrid_large_pc-transducer-int8"},
    {"ka", "Georgian", "sherpa-onnx-nemo-stt_ka_fastconformer_hybrid_large_pc-int8",
     "sherpa-onnx-nemo-stt_ka_fastconformer_hybrid_large_pc-transducer-int8"},
    {"ar", "Arabic", "sherpa-onnx-nemo-stt_ar_fastconformer_hybrid_large_pc_v1.0-int8",
     "sherpa-onnx-nemo-stt_ar_fastconformer_hybrid_large_pc_v1.0-transducer-int8"},
    {"fa", "Persian", "sherpa-onnx-nemo-stt_fa_fastconformer_hybrid_large-int8",
     "sherpa-onnx-nemo-stt_fa_fastconformer_hybrid_large-transducer-int8"},
}};

// The rows follow their family's languages, in order.
static_assert([] {
  // The sizes are compared first so that one index is valid in both lists.
  const auto& languages = models::family("fast_conformer").languages;
  if (languages.size() != kFastConformerRows.size()) return false;
  for (std::size_t i = 0; i < languages.size(); ++i) {
    if (languages[i] != kFastConformerRows[i].lang) return false;
  }
  return true;
}());

// The Whisper entries, in the order a lane prefers them: the larger model first
// (models::kWhisperModels' order).
struct WhisperRow {
  std::string_view id, display, size;
  std::vector<std::string> folders;
  std::uint64_t size_mb;
  models::WhisperWindow window;
  // The table element this row was copied from; build_whisper_entry reads its confidence threshold
  // and thread count.
  const models::WhisperModel* model;
};

const std::vector<WhisperRow>& whisper_rows() {
  static const std::vector<WhisperRow> rows = [] {
    std::vector<WhisperRow> out;
    // Has to iterate by reference, because the address of m is kept in the row; the address of a
    // loop copy would dangle.
    for (const models::WhisperModel& m : models::kWhisperModels) {
      out.push_back({m.entry_id, m.display, m.size, {m.folders.begin(), m.folders.end()}, m.size_mb, m.window, &m});
    }
    return out;
  }();
  return rows;
}

// The languages SenseVoice hears, as its family lists them.
std::vector<std::string> sensevoice_languages() {
  const auto& languages = models::family("sensevoice").languages;
  return {languages.begin(), languages.end()};
}

// The languages a Whisper entry lists: every game-audio language (Whisper hears
// other codes too, as a lane's language).
const std::vector<std::string>& whisper_languages() {
  static const std::vector<std::string> languages(language::kDesktopLanguages.begin(),
                                                  language::kDesktopLanguages.end());
  return languages;
}

// The language part of a Whisper lane id: "auto" (Whisper detects the
// language) or a code Whisper hears, a primary subtag in lower case.
bool whisper_lane_language(std::string_view language) {
  if (language == "auto") return true;
  // Lets a language have a single spelling in lane ids: "EN" fails the lower-case test and "pt_br"
  // the separator test. The underscore is also what divides the entry id from the language.
  return models::whisper_serves(language) && language.find_first_of("-_") == std::string_view::npos &&
         text::ascii_lower(language) == language;
}

// This is also the beginning of the transducer prefix. For a transducer id, fast_conformer_row
// would read the language as "transducer_de" under this prefix, which matches no row, so the two
// kinds do not mix.
constexpr std::string_view kCtcPrefix = "fast_conformer_";
constexpr std::string_view kNemoTransducerPrefix = "fast_conformer_transducer_";

// The parameter structs hold paths as text. model_file_set later takes the encoder, decoder and
// joiner from that text and not from the original paths.
std::string text_of(const fs::path& p) { return lossy_utf8(p.native()); }

// The Zipformer and CTC builders use this to pick the provider: fp16 weights get Auto, others the
// CPU. The files found decide, even though the entry's id says int8.
bool is_fp16(const fs::path& p) { return models::precision_of_path(p) == models::WeightPrecision::fp16; }

// The folder of the entries that live at fixed names in the application's own
// asr folder; the data folder's while the install's resources are unknown.
fs::path fixed_models_root(const models::ModelPlaces& places) {
  return models::app_asr_root(places).value_or(models::installed_asr_root(places));
}

// Fills both the list and the chosen language. entry_language depends on the list having exactly
// one element, so an entry for several languages must not start here.
SherpaModelConfig single_language(std::string id, std::string display, std::string_view lang) {
  SherpaModelConfig c;
  c.id = std::move(id);
  c.display_name = std::move(display);
  c.languages = {std::string{lang}};
  c.language = std::string{lang};
  return c;
}

// Also writes the model and tokens paths into c. The encoder stands for the model as a whole: its
// parent folder is the one model_folder_damaged looks at.
TransducerParams transducer_params(const models::TransducerEntryFiles& entry, SherpaModelConfig& c) {
  c.model_path = entry.files.encoder;
  c.tokens_path = entry.files.tokens;
  TransducerParams p;
  p.encoder = text_of(entry.files.encoder), p.decoder = text_of(entry.files.decoder);
  p.joiner = text_of(entry.files.joiner);
  return p;
}

SherpaModelConfig build_zipformer_entry(const models::ModelPlaces& places, const ZipformerRow& row) {
  SherpaModelConfig c = single_language(std::string{row.id}, std::string{row.display}, row.lang);
  const models::TransducerEntryFiles files = models::transducer_entry_files(places, row.folders);
  TransducerParams p = transducer_params(files, c);
  // A cjkchar model is given no BPE vocabulary. For the others the unit is set to "bpe" only
  // together with a vocabulary file that was found; without one both fields keep their defaults.
  if (row.cjkchar) {
    p.modeling_unit = "cjkchar";
  } else if (auto vocab = models::transducer_bpe_vocab(files)) {
    p.bpe_vocab = text_of(*vocab), p.modeling_unit = "bpe";
  }
  c.params = std::move(p);
  c.size_mb = row.size_mb;
  c.streaming = row.streaming;
  // Has to follow transducer_params, which sets the model path tested here.
  c.provider = is_fp16(c.model_path) ? SherpaProvider::Auto : SherpaProvider::Cpu;
  c.family = ModelFamily::Transducer;
  return c;
}

SherpaModelConfig build_fast_conformer_ctc_entry(const models::ModelPlaces& places, const FastConformerRow& row) {
  const std::string lang{row.lang};
  SherpaModelConfig c = single_language(std::string{kCtcPrefix} + lang + "_int8",
                                        "Fast Conformer " + std::string{row.name} + " (INT8)", lang);
  // Two folder names are accepted for the same model: for German, "fast-conformer-de-int8" and the
  // longer name from the row.
  const std::vector<std::string> names = {"fast-conformer-" + lang + "-int8", std::string{row.ctc_folder}};
  const models::CtcEntryFiles files = models::fast_conformer_ctc_files(places, names);
  c.model_path = files.model;
  c.tokens_path = files.tokens;
  CtcParams p;
  p.model = text_of(files.model);
  if (files.bpe) p.modeling_unit = "bpe";
  c.params = std::move(p);
  c.size_mb = 115;
  c.provider = is_fp16(files.model) ? SherpaProvider::Auto : SherpaProvider::Cpu;
  c.family = ModelFamily::FastConformer;
  return c;
}

SherpaModelConfig build_nemo_transducer_entry(const models::ModelPlaces& places, const FastConformerRow& row) {
  const std::string lang{row.lang};
  SherpaModelConfig c = single_language(std::string{kNemoTransducerPrefix} + lang + "_int8",
                                        "Fast Conformer " + std::string{row.name} + " Transducer (INT8)", lang);
  const std::vector<std::string> names = {"fast-conformer-transducer-" + lang + "-int8",
                                          std::string{row.transducer_folder}};
  c.params = transducer_params(models::transducer_entry_files(places, names), c);
  c.size_mb = 180;
  // Set without looking at the weights' precision, unlike in the CTC builder.
  c.provider = SherpaProvider::Auto;
  c.family = ModelFamily::FastConformerTransducer;
  return c;
}

// Uses fixed file names in one fixed folder, with no search through alternative names. Since it is
// marked multilingual and has no chosen language, entry_language yields nothing for it, and so
// lane_stand_in offers no replacement.
SherpaModelConfig sensevoice_entry(const models::ModelPlaces& places) {
  SherpaModelConfig c;
  c.id = "sensevoice_small";
  c.display_name = "SenseVoice Small (Multilingual)";
  const fs::path dir = fixed_models_root(places) / "sensevoice_small";
  c.model_path = dir / "model.onnx";
  c.tokens_path = dir / "tokens.txt";
  c.languages = sensevoice_languages();
  SenseVoiceParams p;
  p.model = text_of(c.model_path);
  c.params = std::move(p);
  c.size_mb = 1024;
  c.multilingual = true;
  c.provider = SherpaProvider::Cpu;
  c.family = ModelFamily::SenseVoice;
  return c;
}

// The result carries no language of its own yet. Callers that run it for a lane pass it through
// whisper_for_language; those that just test for files use it as it is.
SherpaModelConfig build_whisper_entry(const models::ModelPlaces& places, const WhisperRow& row) {
  SherpaModelConfig c;
  c.id = std::string{row.id};
  c.display_name = std::string{row.display};
  const models::WhisperEntryFiles files = models::whisper_entry_files(places, row.folders, row.size);
  c.model_path = files.encoder;
  c.tokens_path = files.tokens;
  c.languages = whisper_languages();
  WhisperParams p;
  p.encoder = text_of(files.encoder), p.decoder = text_of(files.decoder);
  p.window = row.window;
  if (row.model) p.confidence_threshold = row.model->confidence_threshold;
  p.num_threads = static_cast<std::int32_t>(models::whisper_threads_here(*row.model));
  c.params = std::move(p);
  c.size_mb = row.size_mb;
  c.multilingual = true;
  c.provider = SherpaProvider::Cpu;
  c.family = ModelFamily::Whisper;
  return c;
}

// The entry set to recognise one language: the model is told the language (as
// Whisper spells it) instead of guessing it from the audio. "auto" leaves the
// language empty, and the model detects it.
SherpaModelConfig whisper_for_language(SherpaModelConfig c, std::string_view language) {
  // Two spellings are kept: the entry's language is the caller's, the parameter is Whisper's.
  // Where Whisper has no name for the language, the entry's language is left untouched and the
  // parameter becomes empty. The entry must hold WhisperParams, otherwise std::get throws.
  const std::string_view told = models::whisper_language(language).value_or(std::string_view{});
  if (!told.empty()) c.language = std::string{language};
  std::get<WhisperParams>(c.params).language = std::string{told};
  return c;
}

// Finds the row by entry id. The rows are made from models::kWhisperModels, so a model of that
// table is found; the last row answers for a model from elsewhere.
const WhisperRow& whisper_row(const models::WhisperModel& model) {
  const auto& rows = whisper_rows();
  auto it = std::ranges::find(rows, model.entry_id, &WhisperRow::id);
  return it != rows.end() ? *it : rows.back();
}

// The Whisper row whose files are installed that hears `language` (models::whisper_model_for with
// the model folders as both the installed and the offered models): the language's default, else
// the larger installed one; none where none is installed or Whisper does not hear the language.
// An installed model this processor has not measured yet and may run is measured in the
// background (whisper_pace::measure_soon): the choice takes it once its figure says it keeps a
// line's times.
const WhisperRow* installed_whisper_row(const models::ModelPlaces& places, std::string_view language) {
  // Set before the choice, so that measuring and choosing work with the pace file of this data
  // folder.
  models::pace_store::use_file(models::pace_store::file_in(places.data_dir));
  const models::Computer computer = models::this_computer();
  // The choice asks of a model more than once: its files are looked at once.
  std::map<const models::WhisperModel*, bool> seen;
  const auto installed = [&](const models::WhisperModel& m) {
    if (const auto known = seen.find(&m); known != seen.end()) return known->second;
    const bool present = model_files_present(build_whisper_entry(places, whisper_row(m)));
    // Stored before the measuring request, so one call of this function asks for a model's
    // measurement at most once, however often the choice repeats its question.
    seen.emplace(&m, present);
    if (present && whisper_pace::worth_measuring(m, computer)) {
      whisper_pace::measure_soon(m, models::whisper_entry_files(places, whisper_row(m).folders, m.size));
    }
    return present;
  };
  // The same test serves as installed and as offered, which keeps a model that would first need
  // downloading out of the choice.
  const auto* model = models::whisper_model_for(language, computer, installed, installed);
  return model ? &whisper_row(*model) : nullptr;
}

// The preferred Whisper entry whose files are installed, set to `language`; else the preferred one
// whose folder is there but damaged, which its load refuses in words naming it and the fault.
std::optional<SherpaModelConfig> installed_whisper(const models::ModelPlaces& places, std::string_view language) {
  if (const WhisperRow* row = installed_whisper_row(places, language)) {
    return whisper_for_language(build_whisper_entry(places, *row), language);
  }
  // Reached when no usable model was chosen. A damaged one may be returned from here, so a result
  // of this function does not prove that its files are complete; a caller that needs that must
  // test model_files_present itself.
  for (const auto& row : whisper_rows()) {
    SherpaModelConfig c = build_whisper_entry(places, row);
    if (model_folder_damaged(c)) return whisper_for_language(std::move(c), language);
  }
  return std::nullopt;
}

// Found by its exact id but absent from listed_entries. It uses StreamingZipformerParams, where
// the newer Zipformer rows use TransducerParams, and its files have fixed names in a fixed folder.
SherpaModelConfig legacy_zipformer_en_entry(const models::ModelPlaces& places) {
  SherpaModelConfig c = single_language("zipformer_en", "Zipformer English (DEPRECATED)", "en");
  const fs::path dir = fixed_models_root(places) / "zipformer_en";
  c.model_path = dir / "encoder.onnx";
  c.tokens_path = dir / "tokens.txt";
  StreamingZipformerParams p;
  p.encoder = text_of(c.model_path), p.decoder = text_of(dir / "decoder.onnx"), p.joiner = text_of(dir / "joiner.onnx");
  c.params = std::move(p);
  c.size_mb = 800;
  c.streaming = true;
  c.provider = SherpaProvider::Auto;
  c.family = ModelFamily::Zipformer;
  return c;
}

// Accepts codes and English names in either case, but no region tags: "JA" and "Japanese" match,
// "ja-JP" does not. The returned views are of literals and outlive the lowered copy.
std::optional<std::string_view> default_id_for(std::string_view language) {
  const std::string l = text::ascii_lower(language);
  if (l == "zh" || l == "cmn" || l == "chinese") return "streaming_zipformer_zh_int8";
  if (l == "en" || l == "english") return "streaming_zipformer_en_int8";
  if (l == "ja" || l == "japanese") return "zipformer_ja_int8";
  if (l == "ru" || l == "russian") return "zipformer_ru_int8";
  if (l == "vi" || l == "vietnamese") return "zipformer_vi_int8";
  return std::nullopt;
}

// The code whose default entry `language` (a code or an English name) finds.
std::optional<std::string_view> default_language_code(std::string_view language) {
  const auto id = default_id_for(language);
  if (!id) return std::nullopt;
  // Goes by way of the id to turn a name into a code: "Chinese" gives streaming_zipformer_zh_int8,
  // and the first family code with that same default is the answer.
  for (std::string_view code : models::family("zipformer").languages) {
    if (default_id_for(code) == id) return code;
  }
  return std::nullopt;
}

// The language is a view into the id that was parsed, so a lane must not outlive that string. The
// row lies in the static table.
struct WhisperLane {
  const WhisperRow* row;
  std::string_view language;
};

// A lane's Whisper id, "<entry id>_<language>": its row and language.
std::optional<WhisperLane> parse_whisper_lane(std::string_view id) {
  for (const auto& row : whisper_rows()) {
    // The length test comes before the index, so the character after the entry id exists when it
    // is read. It also demands at least one character of language after the underscore.
    if (!id.starts_with(row.id) || id.size() <= row.id.size() + 1 || id[row.id.size()] != '_') continue;
    const std::string_view language = id.substr(row.id.size() + 1);
    if (!whisper_lane_language(language)) return std::nullopt;
    return WhisperLane{&row, language};
  }
  return std::nullopt;
}

// A lane's Whisper id as the entry set to that language.
std::optional<SherpaModelConfig> whisper_lane_entry(const models::ModelPlaces& places, std::string_view id) {
  const auto lane = parse_whisper_lane(id);
  if (!lane) return std::nullopt;
  return whisper_for_language(build_whisper_entry(places, *lane->row), lane->language);
}

// The language of an entry the catalogue lists for one language (none for a multilingual one).
std::optional<std::string> entry_language(const models::ModelPlaces& places, std::string_view id) {
  const auto entry = entry_for_exact_id(places, id);
  // A successful answer implies that the id names a known entry, which is why lane_stand_in may
  // dereference a second lookup of the same id.
  if (!entry || entry->multilingual || entry->languages.size() != 1) return std::nullopt;
  return entry->languages.front();
}

const FastConformerRow* fast_conformer_row(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix) || !id.ends_with("_int8")) return nullptr;
  // The 5 is the length of "_int8": for "fast_conformer_uk_int8", 22 - 15 - 5 leaves the two
  // characters "uk". In "fast_conformer_int8" prefix and suffix share an underscore; the count
  // wraps round, substr stops at the end, and "int8" matches no row.
  const std::string_view lang = id.substr(prefix.size(), id.size() - prefix.size() - 5);
  auto it = std::ranges::find(kFastConformerRows, lang, &FastConformerRow::lang);
  return it == kFastConformerRows.end() ? nullptr : &*it;
}

}  // namespace

// Returns an entry for a known id whether or not its files are installed. It does no normalising
// and takes no lane ids; resolve_model_config adds both.
std::optional<SherpaModelConfig> entry_for_exact_id(const models::ModelPlaces& places, std::string_view id) {
  for (const auto& row : zipformer_rows()) {
    if (row.id == id) return build_zipformer_entry(places, row);
  }
  if (id == "sensevoice_small") return sensevoice_entry(places);
  if (id == "zipformer_en") return legacy_zipformer_en_entry(places);
  for (const auto& row : whisper_rows()) {
    if (row.id == id) return build_whisper_entry(places, row);
  }
  if (const auto* row = fast_conformer_row(id, kNemoTransducerPrefix)) return build_nemo_transducer_entry(places, *row);
  if (const auto* row = fast_conformer_row(id, kCtcPrefix)) return build_fast_conformer_ctc_entry(places, *row);
  return std::nullopt;
}

std::optional<SherpaModelConfig> catalogue_entry(const models::ModelPlaces& places, std::string_view language) {
  if (const auto id = default_id_for(language)) {
    auto entry = entry_for_exact_id(places, *id);
    // The language's own model wins when its files are there. If they are missing, an installed
    // Whisper model is used, and failing that the incomplete entry itself is returned, so the
    // caller still learns which model belongs to the language.
    if (entry && !model_files_present(*entry)) {
      // The dereference relies on default_id_for and the zipformer family covering the same
      // languages. A default added there for a language the family lacks would leave this optional
      // empty.
      if (auto whisper = installed_whisper(places, *default_language_code(language))) return whisper;
    }
    return entry;
  }
  // Languages without a default model are left to Whisper. Lowering the code first gives the
  // spelling that lane ids require.
  const std::string code = text::ascii_lower(language);
  if (code != "auto" && !models::whisper_serves(code)) return std::nullopt;
  if (auto whisper = installed_whisper(places, code)) return whisper;
  // With nothing installed, the answer is Whisper's default model for the language, whose files
  // the caller must not take to be present.
  return whisper_for_language(build_whisper_entry(places, whisper_row(models::default_whisper_model(code))), code);
}

// Names the lane to run in place of id, or nothing when id should run as it is or no replacement
// was found. The result has the form parse_whisper_lane reads, so it can be resolved like another
// lane id.
std::optional<std::string> lane_stand_in(const models::ModelPlaces& places, std::string_view id) {
  if (const auto lane = parse_whisper_lane(id)) {
    // A Whisper lane runs the installed Whisper model that hears its language.
    const WhisperRow* row = installed_whisper_row(places, lane->language);
    // No answer when the lane's own model is already the chosen one, so a lane is not replaced by
    // itself.
    if (row == nullptr || row->id == lane->row->id) return std::nullopt;
    return std::string{row->id} + "_" + std::string{lane->language};
  }
  const auto language = entry_language(places, id);
  // A language Whisper does not hear ends here, before the folders are examined for a replacement.
  if (!language || !models::whisper_serves(*language)) return std::nullopt;
  if (model_files_present(*entry_for_exact_id(places, id))) return std::nullopt;
  if (auto whisper = installed_whisper(places, *language)) return whisper->id + "_" + *language;
  return std::nullopt;
}

std::optional<std::string> lane_stand_in(const models::ModelPlaces& places, std::string_view id,
                                         const std::function<bool(std::string_view resource)>& served) {
  if (auto installed = lane_stand_in(places, id)) return installed;
  if (!served || parse_whisper_lane(id)) return std::nullopt;
  const auto language = entry_language(places, id);
  if (!language || !models::whisper_serves(*language)) return std::nullopt;
  const models::LegacyModel* own = models::find_legacy_model(*language);
  // When the language's own model can be downloaded, no replacement is wanted. Nor is one sought
  // when the language has no such model on record.
  if (own == nullptr || served(own->int8_resource)) return std::nullopt;
  // Needed because the first overload gives the same empty answer for "own files present" as for
  // "no Whisper found"; in the former case the lane can run unaided.
  if (model_files_present(*entry_for_exact_id(places, id))) return std::nullopt;
  // No Whisper model is installed (the stand-in above found none): the one a start downloads.
  const models::WhisperModel* whisper = models::whisper_model_for(
      *language, [](const models::WhisperModel&) { return false; },
      [&served](const models::WhisperModel& m) { return served(m.resource); });
  if (whisper == nullptr) return std::nullopt;
  return std::string{whisper->entry_id} + "_" + *language;
}

// Names the Whisper lane that would take over once a running download has finished. It accepts
// both a Whisper lane id and the id of a single-language entry, and reduces either to its language
// first.
std::optional<std::string> lane_coming(const models::ModelPlaces& places, std::string_view id,
                                       const std::function<bool(std::string_view resource)>& downloading) {
  if (!downloading) return std::nullopt;
  std::string language;
  if (const auto lane = parse_whisper_lane(id)) {
    language = std::string{lane->language};
  } else if (auto own = entry_language(places, id)) {
    language = std::move(*own);
  } else {
    return std::nullopt;
  }
  if (!models::whisper_serves(language)) return std::nullopt;
  std::map<const models::WhisperModel*, bool> seen;
  // Remembers its answers like the test in installed_whisper_row, but requests no measurement, so
  // asking what is coming starts no background work.
  const auto installed = [&](const models::WhisperModel& m) {
    if (const auto known = seen.find(&m); known != seen.end()) return known->second;
    return seen.emplace(&m, model_files_present(build_whisper_entry(places, whisper_row(m)))).first->second;
  };
  const auto* model = models::whisper_model_for(
      language, installed, [&](const models::WhisperModel& m) { return downloading(m.resource); });
  // The choice may fall on a model that is already installed; that is not one to wait for. Both
  // conditions are therefore tested again on the model actually chosen.
  if (model == nullptr || installed(*model) || !downloading(model->resource)) return std::nullopt;
  return std::string{model->entry_id} + "_" + language;
}

std::optional<std::string> detecting_stand_in(const models::ModelPlaces& places, std::string_view id) {
  if (!parse_whisper_lane(id)) {
    const auto entry = entry_for_exact_id(places, id);
    if (!entry || model_files_present(*entry)) return std::nullopt;
  }
  if (auto whisper = installed_whisper(places, "auto")) return whisper->id + "_auto";
  return std::nullopt;
}

// "JA" gives "sherpa/zipformer_ja_int8". A language that only Whisper covers gives nothing here,
// although catalogue_entry would return an entry for it.
std::optional<std::string> default_model_id(std::string_view language) {
  const auto id = default_id_for(language);
  return id ? std::optional<std::string>("sherpa/" + std::string{*id}) : std::nullopt;
}

// Includes entries whose files are missing. The Fast Conformer models and zipformer_en are not
// listed, though their ids still resolve.
std::vector<SherpaModelConfig> listed_entries(const models::ModelPlaces& places) {
  std::vector<SherpaModelConfig> out;
  for (const auto& row : zipformer_rows()) out.push_back(build_zipformer_entry(places, row));
  out.push_back(sensevoice_entry(places));
  // The rows run from the larger model to the smaller for choosing; reversed, the list shows the
  // smaller one first.
  for (const auto& row : std::views::reverse(whisper_rows())) out.push_back(build_whisper_entry(places, row));
  return out;
}

std::vector<SherpaModelConfig> available_entries(const models::ModelPlaces& places) {
  auto entries = listed_entries(places);
  // A damaged folder counts as missing here, so an entry in it is dropped too.
  std::erase_if(entries, [](const SherpaModelConfig& c) { return !model_files_present(c); });
  return entries;
}

}  // namespace kavrel::asr::sherpa_config

namespace kavrel::asr {

// Tries the id as given, then as a Whisper lane, then with "_int8" added. "zipformer-ru" becomes
// zipformer_ru and then finds zipformer_ru_int8. "zipformer-en" stops at the first step, because
// zipformer_en is an entry in its own right.
std::optional<SherpaModelConfig> resolve_model_config(const models::ModelPlaces& places, std::string_view id) {
  std::string normalized{id};
  std::ranges::replace(normalized, '-', '_');
  if (auto hit = sherpa_config::entry_for_exact_id(places, normalized)) return hit;
  if (auto lane = sherpa_config::whisper_lane_entry(places, normalized)) return lane;
  const std::string_view n = normalized;
  // An id that already states a precision gets no second suffix; it is simply unknown.
  if (n.size() > 4 && (n.ends_with("_int8") || n.ends_with("_fp16") || n.ends_with("_fp32"))) return std::nullopt;
  return sherpa_config::entry_for_exact_id(places, normalized + "_int8");
}

models::ModelFileSet model_file_set(const SherpaModelConfig& config) {
  using V = models::ModelFileSet::Variant;
  models::ModelFileSet files;
  files.tokens = config.tokens_path;
  // A starting value: the SenseVoice and plain Paraformer cases keep it, while the CTC and
  // streaming Paraformer cases replace it from their parameters.
  files.model = config.model_path;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // Both types have the same three file fields and share this branch; only the variant tells
        // them apart.
        if constexpr (std::is_same_v<P, StreamingZipformerParams> || std::is_same_v<P, TransducerParams>) {
          files.variant = std::is_same_v<P, TransducerParams> ? V::transducer : V::streaming_zipformer;
          files.encoder = p.encoder, files.decoder = p.decoder, files.joiner = p.joiner;
        } else if constexpr (std::is_same_v<P, StreamingParaformerParams>) {
          files.variant = V::streaming_paraformer;
          // The streaming Paraformer's encoder goes into the model slot, not the encoder slot.
          files.model = p.encoder, files.decoder = p.decoder;
        } else if constexpr (std::is_same_v<P, CtcParams>) {
          files.variant = V::ctc;
          files.model = p.model;
        } else if constexpr (std::is_same_v<P, WhisperParams>) {
          files.variant = V::whisper;
          files.encoder = p.encoder, files.decoder = p.decoder;
        } else if constexpr (std::is_same_v<P, SenseVoiceParams>) {
          files.variant = V::sense_voice;
        } else {
          // Takes whatever parameter type is left over. A type newly added to the variant would
          // compile and be checked as a Paraformer, so it needs a branch of its own above.
          files.variant = V::paraformer;
        }
      },
      config.params);
  return files;
}

bool model_files_present(const SherpaModelConfig& config) { return models::model_files_present(model_file_set(config)); }

// Damaged means that the folder exists while the file test fails, which sets a broken install
// apart from one that was not made.
bool model_folder_damaged(const SherpaModelConfig& config) {
  if (model_files_present(config)) return false;
  std::error_code ec;
  // Does not follow links, so a link whose target is gone still counts as there. If the folder
  // cannot be examined, for instance for lack of permission, the answer is false.
  const auto there = std::filesystem::symlink_status(config.model_path.parent_path(), ec);
  return !ec && there.type() != std::filesystem::file_type::not_found;
}

std::optional<std::string> validate_model_files(const SherpaModelConfig& config) {
  return models::validate_model_files(model_file_set(config));
}

const std::vector<ModelLanguageRow>& model_language_table() {
  static const std::vector<ModelLanguageRow> table = [] {
    std::vector<ModelLanguageRow> rows;
    for (const auto& z : sherpa_config::zipformer_rows()) rows.push_back({z.id, {z.lang}, 0});
    static std::vector<std::string> ids;  // owns the built ids the rows view
    // Room for all 2 x 13 ids up front. If the vector grew while filling, its strings would move,
    // and views of text stored inside a short string object would dangle. More ids per row need a
    // larger reserve.
    ids.reserve(2 * sherpa_config::kFastConformerRows.size());
    for (std::string_view prefix : {sherpa_config::kCtcPrefix, sherpa_config::kNemoTransducerPrefix}) {
      for (const auto& f : sherpa_config::kFastConformerRows) {
        ids.push_back(std::string{prefix} + std::string{f.lang} + "_int8");
        rows.push_back({ids.back(), {f.lang}, 0});
      }
    }
    const auto& sensevoice = models::family("sensevoice").languages;
    rows.push_back({"sensevoice_small", {sensevoice.begin(), sensevoice.end()}, 1});
    return rows;
  }();
  return table;
}

// Copies the ids into strings of their own, in table order, so the caller does not depend on the
// table's views.
std::vector<std::string> model_language_table_ids() {
  std::vector<std::string> ids;
  for (const auto& row : model_language_table()) ids.emplace_back(row.id);
  return ids;
}

std::unique_ptr<stream::ModelSelector> make_model_selector(stream::QwenLanguageSupport qwen) {
  auto selector = std::make_unique<stream::ModelSelector>("en", model_language_table_ids(), std::move(qwen));
  selector->set_languages({"zh", "en", "ja", "ko", "vi"});
  return selector;
}

std::unique_ptr<stream::ModelSelector> make_model_selector(stream::QwenLanguageSupport qwen,
                                                           const models::ModelPlaces& places) {
  auto selector = make_model_selector(std::move(qwen));
  // The answer looks at the model folders: kept a second for each chosen id.
  struct Answers {
    // Guards by_id, since the callback may be called from several threads. The transparent
    // comparison lets a string_view be looked up without building a string.
    std::mutex lock;
    std::map<std::string, std::pair<std::optional<std::string>, std::chrono::steady_clock::time_point>, std::less<>> by_id;
  };
  selector->set_detecting_stand_in(
      [places, answers = std::make_shared<Answers>()](std::string_view id) -> std::optional<std::string> {
        // Taken before the folders are read, so an answer's second runs from the start of the
        // look. An empty answer is kept as well, so a newly installed model may go unnoticed for
        // up to a second.
        const auto now = std::chrono::steady_clock::now();
        {
          // Held for the lookup and released before the folders are read, so slow disk access
          // blocks no other caller. Two threads may then work out the same answer, and the later
          // one overwrites the earlier.
          std::lock_guard lock(answers->lock);
          if (auto it = answers->by_id.find(id); it != answers->by_id.end() && now - it->second.second < std::chrono::seconds(1))
            return it->second.first;
        }
        auto answer = sherpa_config::detecting_stand_in(places, id);
        std::lock_guard lock(answers->lock);
        answers->by_id.insert_or_assign(std::string{id}, std::pair{answer, now});
        return answer;
      });
  return selector;
}

}  // namespace kavrel::asr

namespace kavrel::asr::legacy_models {

LegacyModelRegistry registry() {
  auto row = [](std::string id, std::string display, std::vector<std::string> langs, std::uint64_t mb, bool multi,
                LegacyModelKind kind) {
    // Built before id is moved into the descriptor below; afterwards the string's content could
    // not be relied on. "paraformer-zh" gives "models/asr/paraformer-zh.onnx".
    std::string path = "models/asr/" + id + ".onnx";
    return LegacyModelDescriptor{std::move(id), std::move(display), std::move(path), std::move(langs), mb, multi, kind};
  };
  // The older list names SenseVoice's languages English first.
  std::vector<std::string> sensevoice = sherpa_config::sensevoice_languages();
  // Stable, so the other languages keep their order behind English: zh, en, ja would become en,
  // zh, ja.
  std::ranges::stable_partition(sensevoice, [](const std::string& code) { return code == "en"; });
  LegacyModelRegistry r;
  r.models = {
      row("sensevoice-small", "SenseVoice Small (Multilingual)", std::move(sensevoice), 1024, true,
          LegacyModelKind::SenseVoice),
      row("paraformer-zh", "Paraformer Chinese", {"zh"}, 512, false, LegacyModelKind::Paraformer),
      row("zipformer-en", "Zipformer English", {"en"}, 800, false, LegacyModelKind::Zipformer),
      row("whisper-small", "Whisper Small (Multilingual)", {}, 1500, true, LegacyModelKind::Whisper),
  };
  return r;
}

}  // namespace kavrel::asr::legacy_models
