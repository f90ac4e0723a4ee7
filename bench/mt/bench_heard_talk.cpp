// What a translation into English keeps of a sentence when it is translated from the exact text
// and from what the recognizer heard: the sentences of heard_talk.json (five of gamer talk in each
// of German, Spanish and French, each with its English reference) are spoken by espeak-ng in
// their language (16 kHz, as the tests speak), heard by the engine's Whisper recognizer told the
// language (one decode of the whole sentence, its window fitted as a session fits it), and both
// texts are translated into English by the stand-in's translator (devcloud/t5_translator.h: the
// engine's encoder-decoder translator as the stand-in loads and decodes it).
//
// Prints JSON lines on stdout: one a sentence {"language", "exact", "heard", "wer" (word error
// rate of the heard words against the exact ones: lower case, punctuation left out),
// "translation_exact", "translation_heard", "chrf_exact", "chrf_heard" (sentence chrF against the
// reference), "repeated_exact", "repeated_heard" (the most times a phrase of each translation comes
// in a row)}, then one a language {"language", "sentences", "mean_wer", "mean_chrf_exact",
// "mean_chrf_heard", "repeated_3x" (translations, of the exact and the heard text, that say a
// phrase three times or more in a row)}, then {"whisper", "translator"} naming the models run.
//
// The models: the first of ${KAVREL_DEPS_DIR}/real-models/<name> and
// ~/.cache/kavrel/models/converted/<name>/<revision> that holds the files; Whisper small (base when small is
// not there, said on stderr), FLAN-T5 large into English (base when large is not there).
// $KAVREL_HEARD_WHISPER and $KAVREL_HEARD_INTO_ENGLISH name others.
// Run on two cores: taskset -c 4,5 build/bench/mt/bench_heard_talk.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench/asr/whisper_engine.h"
#include "tests/support/mt/chrf.h"
#include "core/text/edit_distance.h"
#include "core/text/repeated_phrase.h"
#include "core/text/utf8.h"
#include "devcloud/t5_translator.h"
#include "engine/asr/recognizers/offline_recognizers.h"
#include "tests/runtimes/runtime_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace kavrel;

constexpr std::uint32_t kRate = 16000;
constexpr int kThreads = 2;

// The converted model `name`: the bootstrap's link, else the model cache's converted folder (one
// folder a revision below the name: the newest that holds `file`); none when neither holds it.
std::optional<fs::path> converted(const std::string& name, const char* file) {
  if (const fs::path linked = fs::path{KAVREL_DEPS_DIR} / "real-models" / name; fs::is_regular_file(linked / file))
    return linked;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  const fs::path cached = fs::path{home} / ".cache" / "kavrel" / "models" / "converted" / name;
  std::error_code ec;
  std::optional<fs::path> newest;
  for (const auto& entry : fs::directory_iterator(cached, ec)) {
    if (!fs::is_regular_file(entry.path() / file)) continue;
    if (!newest || fs::last_write_time(entry.path()) > fs::last_write_time(*newest)) newest = entry.path();
  }
  return newest;
}

// The first of `names` (or the one $variable names) that is on disk.
std::optional<fs::path> first_present(const char* variable, const std::vector<std::string>& names, const char* file) {
  if (const char* named = std::getenv(variable); named != nullptr && *named != '\0') return converted(named, file);
  for (const std::string& name : names) {
    if (auto found = converted(name, file)) {
      if (name != names.front()) std::fprintf(stderr, "%s is not on disk: running %s\n", names.front().c_str(), name.c_str());
      return found;
    }
  }
  return std::nullopt;
}

// The words of `text` as a word error rate compares them: letters (Latin-1's capitals lowered),
// digits and apostrophes; everything else separates words.
std::vector<std::u32string> words_of(std::string_view text) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t c : text::scalars_of(text)) {
    const bool ascii_word = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
    const bool latin_letter = c >= 0xC0 && c != 0xD7 && c != 0xF7;
    if (c >= U'A' && c <= U'Z') {
      word.push_back(c + 0x20);
    } else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
      word.push_back(c + 0x20);
    } else if (ascii_word || latin_letter || c == U'\'' || c == 0x2019) {
      word.push_back(c == 0x2019 ? U'\'' : c);
    } else if (!word.empty()) {
      words.push_back(std::exchange(word, {}));
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

double word_error_rate(std::string_view said, std::string_view heard) {
  const auto reference = words_of(said);
  if (reference.empty()) return 0;
  return static_cast<double>(text::edit_distance(reference, words_of(heard))) / static_cast<double>(reference.size());
}

struct Sentence {
  std::string language, exact, reference, heard;
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_heard_talk: %s\n", why.c_str());
  std::exit(1);
}

// Every sentence spoken and heard, one recognizer a language (released before the next is made).
void hear(std::vector<Sentence>& sentences, const fs::path& whisper, const inference::SherpaRuntime& runtime) {
  const fs::path dir = fs::temp_directory_path() / ("kavrel-heard-talk-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::map<std::string, std::vector<Sentence*>> by_language;
  for (Sentence& s : sentences) by_language[s.language].push_back(&s);
  const models::WhisperModel* family = bench_whisper::whisper_model_named(whisper);
  for (auto& [language, items] : by_language) {
    auto recognizer = asr::sherpa_real::create_for_model(runtime, bench_whisper::whisper_config(whisper, language, kThreads));
    if (!recognizer) fail(whisper.string() + ": " + recognizer.error().text());
    if (family != nullptr) recognizer->offline()->set_whisper_window_fit(family->window);
    for (Sentence* s : items) {
      auto wav = test::write_speech_wav(s->exact, dir, language);
      if (!wav) fail("speaking \"" + s->exact + "\": " + wav.error());
      auto read = test::read_wav(*wav);
      if (!read || read->sample_rate != static_cast<int>(kRate)) fail("reading " + wav->string());
      fs::remove(*wav);
      auto heard = recognizer->transcribe(kRate, read->samples);
      if (!heard) fail("hearing \"" + s->exact + "\": " + heard.error().text());
      s->heard = *heard;
    }
  }
  fs::remove_all(dir);
}

// The translation the player would read: the stand-in's, or nothing where it gives none.
std::string into_english(const devcloud::t5::Translator& translator, const Sentence& s, const std::string& text) {
  auto got = translator.translate(text, s.language, "en");
  if (!got) {
    std::fprintf(stderr, "\"%s\" (%s) was not translated: %s\n", text.c_str(), s.language.c_str(), got.error().c_str());
    return {};
  }
  return *got;
}

}  // namespace

int main() {
  std::ifstream in(fs::path{KAVREL_SOURCE_DIR} / "bench" / "mt" / "heard_talk.json");
  const json set = json::parse(in, nullptr, false);
  if (set.is_discarded() || !set.contains("sentences")) fail("bench/mt/heard_talk.json cannot be read");
  std::vector<Sentence> sentences;
  for (const json& row : set["sentences"])
    sentences.push_back({row.value("language", ""), row.value("text", ""), row.value("en", ""), {}});

  const auto whisper = first_present("KAVREL_HEARD_WHISPER", {"whisper-small", "whisper-base"}, "encoder.onnx");
  if (!whisper) fail("no converted whisper-small or whisper-base: run scripts/fetch-models");
  const auto model =
      first_present("KAVREL_HEARD_INTO_ENGLISH", {"flan-t5-large-en", "flan-t5-base-en"}, "config.json");
  if (!model) fail("no converted flan-t5-large-en or flan-t5-base-en: run scripts/fetch-models");

  {
    auto runtime = bench_whisper::load_runtime();
    if (!runtime) fail(runtime.error());
    hear(sentences, *whisper, *runtime);
  }
  auto translator = devcloud::t5::Translator::load(*model);
  if (!translator) fail(model->string() + ": " + translator.error());

  struct Sums {
    int n = 0;
    int repeated = 0;
    double wer = 0, exact = 0, heard = 0;
  };
  std::vector<std::string> order;
  std::map<std::string, Sums> sums;
  for (const Sentence& s : sentences) {
    const std::string from_exact = into_english(**translator, s, s.exact);
    const std::string from_heard = into_english(**translator, s, s.heard);
    const double wer = word_error_rate(s.exact, s.heard);
    const double chrf_exact = kavrel::testing::chrf::sentence_chrf(from_exact, s.reference);
    const double chrf_heard = kavrel::testing::chrf::sentence_chrf(from_heard, s.reference);
    const std::size_t repeated_exact = text::most_repeats_in_a_row(from_exact);
    const std::size_t repeated_heard = text::most_repeats_in_a_row(from_heard);
    std::printf("%s\n", json{{"language", s.language},
                             {"exact", s.exact},
                             {"heard", s.heard},
                             {"wer", wer},
                             {"translation_exact", from_exact},
                             {"translation_heard", from_heard},
                             {"reference", s.reference},
                             {"chrf_exact", chrf_exact},
                             {"chrf_heard", chrf_heard},
                             {"repeated_exact", repeated_exact},
                             {"repeated_heard", repeated_heard}}
                            .dump()
                            .c_str());
    std::fflush(stdout);
    if (!sums.contains(s.language)) order.push_back(s.language);
    Sums& sum = sums[s.language];
    ++sum.n, sum.wer += wer, sum.exact += chrf_exact, sum.heard += chrf_heard;
    sum.repeated += static_cast<int>(repeated_exact >= text::kRunawayRepeats) +
                    static_cast<int>(repeated_heard >= text::kRunawayRepeats);
  }
  for (const std::string& language : order) {
    const Sums& sum = sums[language];
    std::printf("%s\n", json{{"language", language},
                             {"sentences", sum.n},
                             {"mean_wer", sum.wer / sum.n},
                             {"mean_chrf_exact", sum.exact / sum.n},
                             {"mean_chrf_heard", sum.heard / sum.n},
                             {"repeated_3x", sum.repeated}}
                            .dump()
                            .c_str());
  }
  std::printf("%s\n", json{{"whisper", whisper->string()}, {"translator", model->string()}}.dump().c_str());
  return 0;
}
