// Every direction this computer translates, through the engine's own on-device service as the
// engine builds it (LocalMt with the translator out of English, t5-small, and the translator into
// English, each in a folder of its own, each pair sent to the model whose config names it, the
// pair offered through English by both in turn), on gamer_talk.json's sentences: for each
// direction the corpus chrF (character 6-grams, beta 2, white space left out, as sacrebleu's
// default chrF computes it) against the set's references, the median and 95th-percentile time a
// sentence (the model loaded and warmed up, one sentence at a time, the service's cache off), and
// the memory a model adds (t5-small: the resident size after its first direction minus the size
// before it; a model into English: the resident size after each of its directions minus the size
// before its load, and the peak since). Every pair that can go through English (into English with
// the model measured, out of it with t5-small) is measured too, offered here or not: a pair is
// offered where it scores at least the weakest direction a model gives directly.
// A sentence a model gives nothing for (the service answers that it gave no translation) is
// scored as an empty translation and counted ("untranslated"), and so is one the translator
// refuses for saying a phrase over and over ("refused"); the translations that say a phrase three
// times or more in a row are counted ("repeated_3x"), and those of them whose sentence does not
// say any phrase as often ("runaway": what the engine's router refuses to show).
// The callouts of direction_words.json (left, right, behind, in front, above, below, up, down and
// the compass points) are translated into English by each model into English: for each language
// how many translations keep the direction, turn it into the opposite one or lose it (the file's
// "about" says how a translation is judged); each one that does not keep it is printed on stderr.
//
// The fragments of misheard_fragments.json (one-word callouts as a recognizer may hand them over,
// misheard or not, and English calls said three times) are translated as written, from their
// language into their target (BM_MisheardFragments): how many translations say a phrase three
// times or more in a row, how many of them more often than the fragment does ("runaway"), and how
// many the translator refuses for it ("refused"); each of these is printed on stderr.
//
// The callouts of negation_words.json (24 with not, no, don't, never, nothing or their German,
// French and Spanish forms, 12 without) are translated in every direction into and out of English
// and through English (BM_Negations): how many keep the negation, lose it, and get one added.
// The translators decode as the engine's do (greedy, a second decoding with beams where greedy
// gives nothing, t5-small's short lines with beams); $KAVREL_BENCH_MT_BEAMS=N decodes every text
// of every translator with N beams (1: greedy), $KAVREL_BENCH_MT_FALLBACK=0 leaves out the second
// decoding.
//
// The models: ${KAVREL_DEPS_DIR}/real-models/t5-small and .../<name> for each name of
// $KAVREL_INTO_ENGLISH, separated by commas, measured in turn in this one run (each dropped
// before the next is made; make bench links the ones make run's catalogue serves; without the
// variable, the tests' flan-t5-small-en). $KAVREL_BENCH_MT_OUT names a JSON file the
// translations are written to.
// Run on two cores: taskset -c 4,5 build/bench/mt/bench_directions (two intra-op threads).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/model_names.h"
#include "tests/support/mt/chrf.h"
#include "core/runtime/runtime.h"
#include "core/text/repeated_phrase.h"
#include "core/text/utf8.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/mt/inference/model_pairs.h"
#include "engine/mt/local/local_mt.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

fs::path real_model(const std::string& name) { return fs::path{KAVREL_DEPS_DIR} / "real-models" / name; }

using kavrel::testing::chrf::add_sentence;
using kavrel::testing::chrf::chrf;
using kavrel::testing::chrf::NgramCounts;

// A size of this process's /proc/self/status in MB: "VmHWM:" (the peak resident size so far) or
// "VmRSS:" (the resident size now).
double status_mb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  return 0;
}
double peak_mb() { return status_mb("VmHWM:"); }
double resident_mb() { return status_mb("VmRSS:"); }

// ---- the service and the set

// The models into English, in the order they are measured: $KAVREL_INTO_ENGLISH, names of
// real-models folders separated by commas (make bench: the ones make run's catalogue serves),
// else the tests' flan-t5-small-en.
std::vector<std::string> into_english_names() {
  return kavrel::bench_models::names_from_env("KAVREL_INTO_ENGLISH", "flan-t5-small-en");
}

// Forgets the peak resident size so far: VmHWM starts again from the size now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The beams every decoding takes: $KAVREL_BENCH_MT_BEAMS, else 1 (greedy, as the engine decodes).
std::size_t beams_from_env() {
  const char* beams = std::getenv("KAVREL_BENCH_MT_BEAMS");
  const long n = beams != nullptr ? std::atol(beams) : 0;
  return n > 1 ? static_cast<std::size_t>(n) : 1;
}

// `out_of_english`: the translator out of English, which decodes short lines with beams as the
// engine's does (unless $KAVREL_BENCH_MT_BEAMS names the beams of every translator).
std::shared_ptr<kavrel::mt::TranslatorSlot> slot(const fs::path& folder, bool out_of_english = false) {
  kavrel::mt::EncoderDecoderTranslator translator;
  translator.model_dir = folder;
  translator.num_threads = 2;
  translator.num_beams = beams_from_env();
  if (out_of_english && std::getenv("KAVREL_BENCH_MT_BEAMS") == nullptr) {
    translator.num_beams = kavrel::mt::encdec::kShortLineBeams;
    translator.beams_up_to_input_tokens = kavrel::mt::encdec::kShortLineTokens;
  }
  // $KAVREL_BENCH_MT_FALLBACK=0: a greedy decoding that gives nothing stays as it is.
  if (const char* fallback = std::getenv("KAVREL_BENCH_MT_FALLBACK"); fallback != nullptr && *fallback != '\0')
    translator.fallback_beams = static_cast<std::size_t>(std::atol(fallback));
  return std::make_shared<kavrel::mt::TranslatorSlot>(std::move(translator));
}

struct Setup {
  std::unique_ptr<kavrel::runtime::Runtime> rt;
  std::shared_ptr<kavrel::mt::TranslatorSlot> out_of_english;  // t5-small, loaded by its first direction
  // The service with t5-small and the model into English measured now (one at a time: the one
  // before is dropped, its memory given back, before the next is made).
  std::shared_ptr<kavrel::mt::LocalMt> local;
  int model = -1;             // the index in into_english_names() of the one `local` holds
  int measured = -1;          // the index the sizes below were taken for
  double before_rss_mb = 0;   // the resident size before the model into English was loaded
  double before_peak_mb = 0;  // the peak then (reset to the size then)
  json sentences;
  json callouts;   // direction_words.json
  json negations;  // negation_words.json
  json fragments;  // misheard_fragments.json
  json translations = json::object();
  std::string error;

  Setup() {
    std::vector<std::string> needed = into_english_names();
    needed.emplace_back("t5-small");
    for (const std::string& name : needed) {
      if (!fs::is_regular_file(real_model(name) / "config.json")) {
        error = fmt::format("the converted {} is missing under {}: run scripts/bootstrap (make bench links it)", name,
                            real_model("").string());
        return;
      }
    }
    std::ifstream in(fs::path{KAVREL_SOURCE_DIR} / "bench" / "mt" / "gamer_talk.json");
    const json set = json::parse(in, nullptr, false);
    if (set.is_discarded() || !set.contains("sentences")) {
      error = "bench/mt/gamer_talk.json cannot be read";
      return;
    }
    sentences = set["sentences"];
    std::ifstream words(fs::path{KAVREL_SOURCE_DIR} / "bench" / "mt" / "direction_words.json");
    callouts = json::parse(words, nullptr, false);
    if (callouts.is_discarded() || !callouts.contains("sentences") || !callouts.contains("directions")) {
      error = "bench/mt/direction_words.json cannot be read";
      return;
    }
    std::ifstream negated(fs::path{KAVREL_SOURCE_DIR} / "bench" / "mt" / "negation_words.json");
    negations = json::parse(negated, nullptr, false);
    if (negations.is_discarded() || !negations.contains("sentences") || !negations.contains("negation_words")) {
      error = "bench/mt/negation_words.json cannot be read";
      return;
    }
    std::ifstream misheard(fs::path{KAVREL_SOURCE_DIR} / "bench" / "mt" / "misheard_fragments.json");
    fragments = json::parse(misheard, nullptr, false);
    if (fragments.is_discarded() || !fragments.contains("fragments")) {
      error = "bench/mt/misheard_fragments.json cannot be read";
      return;
    }
    auto ort = kavrel::inference::init_onnxruntime_from(KAVREL_SHERPA_DIR "/libonnxruntime.so");
    if (!ort) {
      error = ort.error().message;
      return;
    }
    rt = kavrel::runtime::Runtime::create().value();
    out_of_english = slot(real_model("t5-small"), /*out_of_english=*/true);
    use(0);
  }

  // The service with the index's model into English (unloaded until a direction needs it).
  void use(int index) {
    if (index == model) return;
    local.reset();  // the model before, with its translator slot
    model = index;
    const std::string name = into_english_names()[static_cast<std::size_t>(index)];
    kavrel::mt::LocalMtConfig config;
    config.cache_capacity = 0;
    config.models.push_back({std::string(kavrel::mt::LocalMt::kMadladId), "T5 small", real_model("t5-small"), "auto",
                             "auto", 0});
    config.translator = out_of_english;
    config.models.push_back({"t5-into-english", name, real_model(name), "auto", "en", 0, slot(real_model(name))});
    local = std::make_shared<kavrel::mt::LocalMt>(std::move(config));
  }
  // The sizes the model's memory is measured from, taken before its first direction loads it
  // (after the directions out of English: t5-small is in them).
  void measure_from(int index) {
    if (index == measured) return;
    measured = index;
    before_rss_mb = resident_mb();
    reset_peak();
    before_peak_mb = peak_mb();
  }

  ~Setup() {
    if (const char* out = std::getenv("KAVREL_BENCH_MT_OUT"); out != nullptr && *out != '\0') {
      std::ofstream(out) << translations.dump(1) << "\n";
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

struct Direction {
  const char* source;
  const char* target;
};
// The directions a model translates directly: out of English (t5-small), then into English.
constexpr Direction kOutOfEnglish[] = {{"en", "de"}, {"en", "fr"}, {"en", "ro"}};
constexpr Direction kIntoEnglish[] = {{"de", "en"}, {"fr", "en"}, {"es", "en"}, {"ro", "en"}};
// Every pair the two models can translate through English, offered or not: into English with the
// model measured, out of it with t5-small.
constexpr Direction kThroughEnglish[] = {{"es", "de"}, {"es", "fr"}, {"es", "ro"}, {"de", "fr"}, {"fr", "de"},
                                         {"de", "ro"}, {"fr", "ro"}, {"ro", "de"}, {"ro", "fr"}};

// The service's error for a sentence the model gave nothing for (it stopped at once).
constexpr std::string_view kNoTranslation = "the model gave no translation";

// One sentence of the set translated, through English when `pivot`.
std::expected<std::string, std::string> translate(Setup& s, const std::string& text, const Direction& d, bool pivot) {
  const auto one = [&](const std::string& in, const char* source, const char* target)
      -> std::expected<std::string, std::string> {
    auto got = s.rt->block_on(s.local->translate(in, source, target));
    if (!got) return std::unexpected(std::string("the run did not finish"));
    if (!*got) return std::unexpected(got->error().text());
    return **got;
  };
  if (!pivot) return one(text, d.source, d.target);
  auto english = one(text, d.source, "en");
  if (!english) return english;
  return one(*english, "en", d.target);
}

// The set's sentences in one direction: chrF, median and p95 time a sentence, and the memory.
void measure(benchmark::State& state, Setup& s, const Direction& d, bool pivot, const std::string& model) {
  // The direction's models loaded and warmed up by a sentence outside the set.
  static const std::map<std::string_view, const char*> kWarmUp = {
      {"en", "Good game."}, {"de", "Gutes Spiel."}, {"fr", "Bien joué."}, {"es", "Buen juego."}, {"ro", "Joc bun."}};
  if (auto warm = translate(s, kWarmUp.at(d.source), d, pivot); !warm) {
    state.SkipWithError(("the warm-up translation failed: " + warm.error()).c_str());
    return;
  }
  NgramCounts counts;
  std::vector<double> ms;
  int untranslated = 0;
  int repeated = 0;
  int runaway = 0;
  int refused = 0;
  json& out = s.translations[fmt::format("{}-{} {}", d.source, d.target, model)] = json::array();
  for (auto _ : state) {
    for (const json& row : s.sentences) {
      const std::string text = row.value(d.source, "");
      const auto begin = Clock::now();
      auto got = translate(s, text, d, pivot);
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      if (!got && got.error().ends_with(kNoTranslation)) {
        // The model stopped at once: the player sees no translation, scored as an empty one.
        ++untranslated;
        got = std::string();
      }
      if (!got && got.error().find(kavrel::text::kRepeatedItselfText) != std::string::npos) {
        // The translation said a phrase over and over: the player sees the line untranslated.
        ++refused;
        got = std::string();
      }
      if (!got) {
        state.SkipWithError(fmt::format("\"{}\" was not translated: {}", text, got.error()).c_str());
        return;
      }
      ms.push_back(took);
      if (kavrel::text::most_repeats_in_a_row(*got) >= kavrel::text::kRunawayRepeats) ++repeated;
      if (kavrel::text::repeats_more_than_source(text, *got)) ++runaway;
      add_sentence(counts, *got, row.value(d.target, ""));
      out.push_back(*got);
    }
  }
  std::ranges::sort(ms);
  state.counters["sentences"] = static_cast<double>(ms.size());
  state.counters["untranslated"] = untranslated;
  state.counters["repeated_3x"] = repeated;
  state.counters["runaway"] = runaway;
  state.counters["refused"] = refused;
  state.counters["chrF"] = chrf(counts);
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 95) / 100)];
}

void BM_OutOfEnglish(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const Direction d = kOutOfEnglish[state.range(0)];
  state.SetLabel(fmt::format("{}->{} t5-small", d.source, d.target));
  const double before = resident_mb();
  measure(state, s, d, false, "t5-small");
  // What the model out of English holds, from before its first direction (0 for the others).
  state.counters["resident_mb"] = resident_mb() - before;
}
BENCHMARK(BM_OutOfEnglish)->DenseRange(0, static_cast<int>(std::size(kOutOfEnglish)) - 1)->Iterations(1)->Unit(benchmark::kMillisecond);

// range(0): the model into English (into_english_names()); range(1): the direction into English,
// then the pairs through English.
// The setup with the model into English of range(0) in use; null, the run skipped, when there is
// no such model or the setup failed.
Setup* with_model(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return nullptr;
  }
  if (static_cast<std::size_t>(state.range(0)) >= into_english_names().size()) {
    state.SkipWithError("$KAVREL_INTO_ENGLISH names fewer models");
    return nullptr;
  }
  s.use(static_cast<int>(state.range(0)));
  return &s;
}

void BM_IntoEnglish(benchmark::State& state) {
  Setup* ready = with_model(state);
  if (ready == nullptr) return;
  Setup& s = *ready;
  const auto names = into_english_names();
  s.measure_from(static_cast<int>(state.range(0)));
  const std::string& model = names[static_cast<std::size_t>(state.range(0))];
  const auto at = static_cast<std::size_t>(state.range(1));
  const bool pivot = at >= std::size(kIntoEnglish);
  const Direction d = pivot ? kThroughEnglish[at - std::size(kIntoEnglish)] : kIntoEnglish[at];
  state.SetLabel(pivot ? fmt::format("{}->en->{} {} + t5-small{}", d.source, d.target, model,
                                     kavrel::mt::pairs::through_english(d.source, d.target) ? " (offered)" : "")
                       : fmt::format("{}->en {}", d.source, model));
  measure(state, s, d, pivot, model);
  // What the model into English adds (resident now and its peak, from before its load).
  state.counters["resident_mb"] = resident_mb() - s.before_rss_mb;
  state.counters["peak_mb"] = peak_mb() - s.before_peak_mb;
}
// Each model's directions together, so that each is loaded once: the models one after another.
void into_english_runs(benchmark::internal::Benchmark* b) {
  const int directions = static_cast<int>(std::size(kIntoEnglish) + std::size(kThroughEnglish));
  for (int model = 0; model < static_cast<int>(into_english_names().size()); ++model) {
    for (int d = 0; d < directions; ++d) b->Args({model, d});
  }
}
BENCHMARK(BM_IntoEnglish)->Apply(into_english_runs)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- misheard fragments

// range(0): the model into English (into_english_names()); t5-small translates the English ones.
void BM_MisheardFragments(benchmark::State& state) {
  Setup* ready = with_model(state);
  if (ready == nullptr) return;
  Setup& s = *ready;
  const std::string model = into_english_names()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(fmt::format("misheard fragments {} + t5-small", model));
  int repeated = 0;
  int runaway = 0;
  int refused = 0;
  json& out = s.translations[fmt::format("fragments {}", model)] = json::array();
  for (auto _ : state) {
    for (const json& row : s.fragments["fragments"]) {
      const std::string text = row.value("text", "");
      const std::string source = row.value("source", "");
      auto got = s.rt->block_on(s.local->translate(text, source, row.value("target", "")));
      std::string shown;
      std::string why;
      if (got && *got) {
        shown = **got;
      } else if (got) {
        why = got->error().text();
      }
      const bool thrice = kavrel::text::most_repeats_in_a_row(shown) >= kavrel::text::kRunawayRepeats;
      const bool away = kavrel::text::repeats_more_than_source(text, shown);
      const bool refusal = why.find(kavrel::text::kRepeatedItselfText) != std::string::npos;
      repeated += thrice ? 1 : 0;
      runaway += away ? 1 : 0;
      refused += refusal ? 1 : 0;
      if (thrice || refusal) {
        std::fprintf(stderr, "%s %s [%s] %s -> %s\n", model.c_str(), refusal ? "refused" : away ? "runaway" : "thrice",
                     source.c_str(), text.c_str(), shown.c_str());
      }
      out.push_back({{"input", text}, {"source", source}, {"translation", shown}, {"error", why}});
    }
  }
  state.counters["fragments"] = static_cast<double>(s.fragments["fragments"].size());
  state.counters["repeated_3x"] = repeated;
  state.counters["runaway"] = runaway;
  state.counters["refused"] = refused;
}
void misheard_fragment_runs(benchmark::internal::Benchmark* b) {
  for (int model = 0; model < static_cast<int>(into_english_names().size()); ++model) b->Args({model});
}
BENCHMARK(BM_MisheardFragments)->Apply(misheard_fragment_runs)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- directions named in callouts

// Whether `text` holds one of `words` as a whole word or phrase, in any case.
bool holds(const std::string& text, const json& words) {
  for (const json& word : words) {
    const std::regex pattern("\\b" + word.get<std::string>() + "\\b", std::regex::icase);
    if (std::regex_search(text, pattern)) return true;
  }
  return false;
}

// "kept", "turned" or "lost": the direction's words and none of the opposite's, one of the
// opposite's, neither.
std::string verdict(const json& directions, const std::string& text, const std::string& direction) {
  const json& own = directions.at(direction);
  if (holds(text, directions.at(own.at("opposite").get<std::string>()).at("words"))) return "turned";
  return holds(text, own.at("words")) ? "kept" : "lost";
}

// range(0): the model into English (into_english_names()); range(1): the source language, an index
// of direction_words.json's "languages".
void BM_DirectionWords(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto names = into_english_names();
  const json& languages = s.callouts["languages"];
  if (static_cast<std::size_t>(state.range(0)) >= names.size() ||
      static_cast<std::size_t>(state.range(1)) >= languages.size()) {
    state.SkipWithError("no such model or language");
    return;
  }
  s.use(static_cast<int>(state.range(0)));
  const std::string& model = names[static_cast<std::size_t>(state.range(0))];
  const std::string source = languages[static_cast<std::size_t>(state.range(1))].get<std::string>();
  state.SetLabel(fmt::format("directions {}->en {}", source, model));
  int kept = 0;
  int turned = 0;
  int lost = 0;
  json& out = s.translations[fmt::format("directions {}-en {}", source, model)] = json::array();
  for (auto _ : state) {
    for (const json& row : s.callouts["sentences"]) {
      const std::string text = row.value(source, "");
      // A callout the model gives nothing for (or fails on) is judged as an empty translation: lost.
      auto got = s.rt->block_on(s.local->translate(text, source, "en"));
      std::string english;
      if (got && *got) english = **got;
      const std::string judged = verdict(s.callouts["directions"], english, row.value("direction", ""));
      (judged == "kept" ? kept : judged == "turned" ? turned : lost) += 1;
      if (judged != "kept") std::fprintf(stderr, "%s %s [%s] %s -> %s\n", model.c_str(), judged.c_str(), source.c_str(),
                                         text.c_str(), english.c_str());
      out.push_back({{"direction", row.value("direction", "")}, {"input", text}, {"translation", english},
                     {"verdict", judged}});
    }
  }
  state.counters["kept"] = kept;
  state.counters["turned"] = turned;
  state.counters["lost"] = lost;
}
// Each model's languages together: direction_words.json's four ("de", "fr", "es", "ro").
void direction_word_runs(benchmark::internal::Benchmark* b) {
  constexpr int kLanguages = 4;
  for (int model = 0; model < static_cast<int>(into_english_names().size()); ++model) {
    for (int language = 0; language < kLanguages; ++language) b->Args({model, language});
  }
}
BENCHMARK(BM_DirectionWords)->Apply(direction_word_runs)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- negations in callouts

// Whether `text` holds one of `words` as a whole word, in any case (ASCII letters; the words are
// lower case); a word ending in an apostrophe ("n'") also bound to the word after it. Any byte
// outside ASCII counts as a letter of the word around it.
bool holds_negation(std::string text, const json& words) {
  for (std::string::size_type at = 0; (at = text.find("\u2019", at)) != std::string::npos;) text.replace(at, 3, "'");
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto letter = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) != 0 || c == '_' || c == '\'';
  };
  for (const json& entry : words) {
    const std::string word = entry.get<std::string>();
    for (std::string::size_type at = 0; (at = text.find(word, at)) != std::string::npos; ++at) {
      const std::size_t after = at + word.size();
      if (at > 0 && letter(text[at - 1])) continue;
      if (!word.ends_with('\'') && after < text.size() && letter(text[after])) continue;
      return true;
    }
  }
  return false;
}

// range(0): the model into English (into_english_names()); range(1): the direction, an index of
// kNegationDirections: into English, out of English (t5-small), then through English.
constexpr Direction kNegationDirections[] = {{"de", "en"}, {"fr", "en"}, {"es", "en"}, {"en", "de"}, {"en", "fr"},
                                             {"es", "fr"}, {"es", "de"}, {"de", "fr"}, {"fr", "de"}};
void BM_Negations(benchmark::State& state) {
  Setup* ready = with_model(state);
  if (ready == nullptr) return;
  Setup& s = *ready;
  const auto names = into_english_names();
  const Direction d = kNegationDirections[state.range(1)];
  const bool pivot = std::string_view(d.source) != "en" && std::string_view(d.target) != "en";
  const std::string model = std::string_view(d.source) == "en" ? std::string("t5-small")
                            : pivot ? names[static_cast<std::size_t>(state.range(0))] + " + t5-small"
                                    : names[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(fmt::format("negations {}->{} {} ({} beams)", d.source, d.target, model, beams_from_env()));
  int kept = 0;
  int lost = 0;
  int added = 0;
  int negated = 0;
  json& out = s.translations[fmt::format("negations {}-{} {}", d.source, d.target, model)] = json::array();
  const json& words = s.negations["negation_words"][d.target];
  for (auto _ : state) {
    for (const json& row : s.negations["sentences"]) {
      const std::string text = row.value(d.source, "");
      // A callout the model gives nothing for (or fails on) is judged as an empty translation.
      auto got = translate(s, text, d, pivot);
      const std::string translation = got ? *got : std::string();
      const bool holds = holds_negation(translation, words);
      const bool is_negated = row.value("negated", false);
      const char* judged = is_negated ? (holds ? "kept" : "lost") : (holds ? "added" : "none");
      if (is_negated) {
        ++negated;
        (holds ? kept : lost) += 1;
      } else if (holds) {
        ++added;
      }
      if (std::string_view(judged) == "lost" || std::string_view(judged) == "added")
        std::fprintf(stderr, "%s %s [%s-%s] %s -> %s\n", model.c_str(), judged, d.source, d.target, text.c_str(),
                     translation.c_str());
      out.push_back({{"negated", is_negated}, {"input", text}, {"translation", translation}, {"verdict", judged}});
    }
  }
  state.counters["kept"] = kept;
  state.counters["lost"] = lost;
  state.counters["added"] = added;
  state.counters["negated"] = negated;
}
// Out of English once (t5-small alone), the rest for each model into English.
void negation_runs(benchmark::internal::Benchmark* b) {
  for (int model = 0; model < static_cast<int>(into_english_names().size()); ++model) {
    for (int d = 0; d < static_cast<int>(std::size(kNegationDirections)); ++d) {
      const bool out_of_english = std::string_view(kNegationDirections[d].source) == "en";
      if (!out_of_english || model == 0) b->Args({model, d});
    }
  }
}
BENCHMARK(BM_Negations)->Apply(negation_runs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
