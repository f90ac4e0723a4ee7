// Cost of folding a language text into the engine's code, over a mix of what
// hosts, recognisers and users send: codes, three-letter codes, locale tags,
// names with remarks and suffixes, non-ASCII names and texts that fold into
// nothing.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "core/lang/language_codes.h"

namespace {

const std::array<std::string, 16> kMix = {
    "en",                          // a code
    "zh-TW",                       // a locale tag, capitals
    "jpn",                         // three letters
    "Cantonese (Hong Kong)",       // a name with a remark
    "  Sichuan dialect ",          // a regional name, padded, with a suffix
    "English accent accent",       // repeated suffix
    "Portuguese",                  // a plain name
    "\u212Aorean",                 // non-ASCII that folds (KELVIN SIGN)
    "zh-HK",                       // misses from here on
    "fr-CA",
    "Klingon",
    "Chinese accent language",
    "\u65E5\u672C\u8A9E",          // non-ASCII that folds into nothing
    "",
    "Fran\u00E7ais",
    "a sentence that is clearly not the name of any language at all",
};

void BM_NormalizeLanguageCodeMix(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    std::string_view code = kavrel::lang::normalize_language_code(kMix[i]);
    benchmark::DoNotOptimize(code);
    i = (i + 1) % kMix.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NormalizeLanguageCodeMix);

// One benchmark per kind of input, to see where the time goes.
void BM_NormalizeLanguageCodeOne(benchmark::State& state) {
  const std::string& input = kMix[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(input);
  for (auto _ : state) {
    std::string_view code = kavrel::lang::normalize_language_code(input);
    benchmark::DoNotOptimize(code);
  }
}
BENCHMARK(BM_NormalizeLanguageCodeOne)->DenseRange(0, static_cast<int>(kMix.size()) - 1);

}  // namespace

BENCHMARK_MAIN();
