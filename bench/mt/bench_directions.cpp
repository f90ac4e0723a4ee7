// Every direction this computer translates, through the engine's own on-device service as the
// engine builds it (LocalMt with the translator out of English, t5-small, and the translator into
// English, each in a folder of its own, each pair sent to the model whose config names it, the
// pair offered through English by both in turn), on gamer_talk.json's sentences: for each
// direction the corpus chrF (character 6-grams, beta 2, white space left out, as sacrebleu's
// default chrF computes it) against the set's references, the median and 95th-percentile time a
// sentence (the model loaded and warmed up, one sentence at a time, the service's cache off), and
// the memory the models loaded so far hold (resident size after the direction minus the size
// before the first load; the directions out of English come first, so the step at the first
// direction into English is what the model into English adds) and the peak since.
//
// The models: ${KAVREL_DEPS_DIR}/real-models/t5-small and .../$KAVREL_INTO_ENGLISH (make bench
// links the one make run's catalogue serves, flan-t5-base-en; without the variable, the tests'
// flan-t5-small-en). $KAVREL_BENCH_MT_OUT names a JSON file the translations are written to.
// Run on two cores: taskset -c 4,5 build/bench/mt/bench_directions (two intra-op threads).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "core/text/utf8.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/mt/inference/model_pairs.h"
#include "engine/mt/local/local_mt.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

fs::path real_model(const std::string& name) { return fs::path{KAVREL_DEPS_DIR} / "real-models" / name; }

std::string into_english_name() {
  const char* name = std::getenv("KAVREL_INTO_ENGLISH");
  return name != nullptr && *name != '\0' ? name : "flan-t5-small-en";
}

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

// ---- chrF (sacrebleu's default: character n-grams of orders 1..6, beta 2, no word n-grams)

constexpr int kOrder = 6;
constexpr double kBeta = 2.0;

struct NgramCounts {
  std::array<double, kOrder> hyp{}, ref{}, match{};
};

std::vector<std::u32string> ngrams_of(const std::u32string& s, int n) {
  std::vector<std::u32string> out;
  for (std::size_t i = 0; i + static_cast<std::size_t>(n) <= s.size(); ++i) out.push_back(s.substr(i, n));
  return out;
}

std::u32string without_space(std::string_view text) {
  std::u32string out;
  for (char32_t c : kavrel::text::scalars_of(text)) {
    if (c != U' ' && c != U'\t' && c != U'\n' && c != U'\r') out.push_back(c);
  }
  return out;
}

void add_sentence(NgramCounts& counts, std::string_view hypothesis, std::string_view reference) {
  const std::u32string h = without_space(hypothesis);
  const std::u32string r = without_space(reference);
  for (int n = 1; n <= kOrder; ++n) {
    std::map<std::u32string, int> hc, rc;
    for (auto& g : ngrams_of(h, n)) ++hc[g];
    for (auto& g : ngrams_of(r, n)) ++rc[g];
    double match = 0;
    for (const auto& [g, c] : hc) {
      if (auto it = rc.find(g); it != rc.end()) match += std::min(c, it->second);
    }
    counts.hyp[n - 1] += static_cast<double>(h.size() >= static_cast<std::size_t>(n) ? h.size() - n + 1 : 0);
    counts.ref[n - 1] += static_cast<double>(r.size() >= static_cast<std::size_t>(n) ? r.size() - n + 1 : 0);
    counts.match[n - 1] += match;
  }
}

double chrf(const NgramCounts& c) {
  constexpr double kEps = 1e-16;
  const double factor = kBeta * kBeta;
  double score = 0;
  int effective = 0;
  for (int i = 0; i < kOrder; ++i) {
    if (c.hyp[i] > 0 && c.ref[i] > 0) ++effective;
    const double prec = c.hyp[i] > 0 ? c.match[i] / c.hyp[i] : kEps;
    const double rec = c.ref[i] > 0 ? c.match[i] / c.ref[i] : kEps;
    const double denom = factor * prec + rec;
    score += denom > 0 ? (1 + factor) * prec * rec / denom : kEps;
  }
  return effective > 0 ? 100.0 * score / effective : 0.0;
}

// ---- the service and the set

struct Setup {
  std::unique_ptr<kavrel::runtime::Runtime> rt;
  std::shared_ptr<kavrel::mt::LocalMt> local;
  json sentences;
  json translations = json::object();
  double before_mb = 0;       // the peak resident size before the first load
  double before_rss_mb = 0;   // the resident size then
  std::string error;

  Setup() {
    for (const std::string& name : {std::string("t5-small"), into_english_name()}) {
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
    auto ort = kavrel::inference::init_onnxruntime_from(KAVREL_SHERPA_DIR "/libonnxruntime.so");
    if (!ort) {
      error = ort.error().message;
      return;
    }
    rt = kavrel::runtime::Runtime::create().value();
    before_mb = peak_mb();
    before_rss_mb = resident_mb();
    const auto slot = [](const fs::path& folder) {
      kavrel::mt::EncoderDecoderTranslator translator;
      translator.model_dir = folder;
      translator.num_threads = 2;
      return std::make_shared<kavrel::mt::TranslatorSlot>(std::move(translator));
    };
    kavrel::mt::LocalMtConfig config;
    config.cache_capacity = 0;
    config.models.push_back({std::string(kavrel::mt::LocalMt::kMadladId), "T5 small", real_model("t5-small"), "auto",
                             "auto", 0});
    config.translator = slot(real_model("t5-small"));
    config.models.push_back({"t5-into-english", "Translation into English", real_model(into_english_name()), "auto",
                             "en", 0, slot(real_model(into_english_name()))});
    local = std::make_shared<kavrel::mt::LocalMt>(std::move(config));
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
// Every direction the product offers on this computer.
constexpr Direction kDirections[] = {
    {"en", "de"}, {"en", "fr"}, {"en", "ro"}, {"de", "en"}, {"fr", "en"}, {"es", "en"}, {"ro", "en"}, {"es", "fr"},
};

void BM_Direction(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const Direction d = kDirections[state.range(0)];
  const auto route = s.local->route(d.source, d.target);
  if (route == kavrel::mt::LocalMt::Route::none) {
    state.SkipWithError(fmt::format("{}->{} is not translated here", d.source, d.target).c_str());
    return;
  }
  state.SetLabel(fmt::format("{}->{} {}{}", d.source, d.target,
                             route == kavrel::mt::LocalMt::Route::through_english ? "through English, " : "",
                             d.target == std::string_view("en") || route != kavrel::mt::LocalMt::Route::direct
                                 ? into_english_name()
                                 : std::string("t5-small")));
  // The direction's model loaded and warmed up by a sentence outside the set (the other model
  // stays unloaded until a direction needs it).
  static const std::map<std::string_view, const char*> kWarmUp = {
      {"en", "Good game."}, {"de", "Gutes Spiel."}, {"fr", "Bien joué."}, {"es", "Buen juego."}, {"ro", "Joc bun."}};
  if (auto warm = s.rt->block_on(s.local->translate(kWarmUp.at(d.source), d.source, d.target)); !warm || !*warm) {
    state.SkipWithError("the warm-up translation failed");
    return;
  }
  NgramCounts counts;
  std::vector<double> ms;
  json& out = s.translations[fmt::format("{}-{}", d.source, d.target)] = json::array();
  for (auto _ : state) {
    for (const json& row : s.sentences) {
      const std::string text = row.value(d.source, "");
      const auto begin = Clock::now();
      auto got = s.rt->block_on(s.local->translate(text, d.source, d.target));
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      if (!got || !*got) {
        state.SkipWithError(fmt::format("\"{}\" was not translated: {}", text,
                                        got ? got->error().text() : std::string("the run did not finish"))
                                .c_str());
        return;
      }
      ms.push_back(took);
      add_sentence(counts, **got, row.value(d.target, ""));
      out.push_back(**got);
    }
  }
  std::ranges::sort(ms);
  state.counters["sentences"] = static_cast<double>(ms.size());
  state.counters["chrF"] = chrf(counts);
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 95) / 100)];
  // What the models loaded so far hold now, and the peak since before the first load.
  state.counters["resident_mb"] = resident_mb() - s.before_rss_mb;
  state.counters["peak_mb"] = peak_mb() - s.before_mb;
}
BENCHMARK(BM_Direction)->DenseRange(0, static_cast<int>(std::size(kDirections)) - 1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
