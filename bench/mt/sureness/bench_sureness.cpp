// How sure the stand-in's translators are, against what a person accepts: every fragment of
// misheard_fragments.json (one- and two-word callouts as recognizers mishear them, each with the
// translations a person would accept or "nothing to translate"), every sentence of gamer_talk.json
// in each direction the models translate, and the exact sentences of heard_talk.json, translated
// by devcloud's t5::Translator (the engine's encoder-decoder translator, as the stand-in runs it)
// and judged as the engine judges them: text::translation_confidence() from the translator, held
// to text::text_sureness() of the two texts; under the threshold the line shows the heard words,
// marked. A refusal (the translation repeated itself) shows them too.
//
// A translation is good when it is one of the fragment's accepted ones (words in lower case,
// marks left out), or, for a sentence, when a person who reads both languages accepted it as
// saying what the sentence says (sentence_judgements.json: the sentence, the translation our
// translators made of it and the person's word); a sentence's translation no one has judged yet
// (a model changed) is good when its sentence chrF against the sentence's reference is at least
// kGoodChrf, and is counted in "judged_by_chrf". Otherwise it is invented (every translation of a
// fragment with nothing to translate is; a refusal counts as an invented translation, marked).
// The totals line also gives the counts with every sentence judged by chrF ("by_chrf"), the
// label these figures were first taken with.
//
// Prints a JSON line a direction {"direction", "invented", "invented_marked", "good", "good_marked",
// "chrf_shown" (corpus chrF of the translations shown as translations, not marked, over the
// sentences with references), "chrf_shown_unmarked" (the same with every translation that is not
// refused shown, as before the mark), "profane_shown", "repeating_shown" (shown translations with
// profanity their source lacks, or a phrase three times more than their source)},
// then {"totals": ...} with "invented", "invented_marked", "good", "good_marked", and one line
// {"models": ...}. $KAVREL_SURENESS_THRESHOLD replaces text::kSureEnough;
// $KAVREL_SURENESS_OUT=FILE keeps every translation with its confidence (JSON lines);
// with $KAVREL_SURENESS_ROUNDTRIP=1 each kept line also holds the translation translated back
// where the models translate the pair back ("back") and its sentence chrF against the source
// ("back_chrf", -1 where there is none): a signal measured here, not one the engine uses.
//
// The models: flan-t5-large-en (the stand-in's), else flan-t5-base-en, else flan-t5-small-en
// ($KAVREL_SURENESS_INTO_ENGLISH names another) and t5-small, from the model cache.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/repeated_phrase.h"
#include "core/text/sureness.h"
#include "core/text/white_space.h"
#include "devcloud/t5_translator.h"
#include "tests/support/mt/chrf.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace kavrel;

namespace {

constexpr double kGoodChrf = 40.0;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_sureness: %s\n", why.c_str());
  std::exit(1);
}

// The newest converted folder of `name` in the model cache that holds config.json.
std::optional<fs::path> converted(const std::string& name) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  std::error_code ec;
  std::optional<fs::path> newest;
  for (const auto& entry : fs::directory_iterator(fs::path{home} / ".cache/kavrel/models/converted" / name, ec)) {
    if (!fs::is_regular_file(entry.path() / "config.json")) continue;
    if (!newest || fs::last_write_time(entry.path()) > fs::last_write_time(*newest)) newest = entry.path();
  }
  return newest;
}

std::string folded(const std::string& text) {
  std::string out;
  for (const std::string& w : text::comparable_words(text)) out += (out.empty() ? "" : " ") + w;
  return out;
}

json read(const std::string& name) {
  std::ifstream in(fs::path{KAVREL_SOURCE_DIR} / "bench" / "mt" / name);
  json set = json::parse(in, nullptr, false);
  if (set.is_discarded()) fail("bench/mt/" + name + " cannot be read");
  return set;
}

struct Item {
  std::string text, source, target;
  std::vector<std::string> accept;  // fragments
  std::optional<std::string> reference;  // sentences
};

// A person's word on each translation of a sentence: direction, sentence, folded translation.
using Judgements = std::map<std::tuple<std::string, std::string, std::string>, bool>;

Judgements read_judgements() {
  Judgements out;
  const json set = read("sureness/sentence_judgements.json");
  for (const json& j : set["judgements"])
    out[{j.at("direction").get<std::string>(), j.at("text").get<std::string>(), folded(j.at("translation").get<std::string>())}] =
        j.at("accepted").get<bool>();
  return out;
}

struct Direction {
  int invented = 0, invented_marked = 0, good = 0, good_marked = 0, profane_shown = 0, repeating_shown = 0;
  int judged_by_chrf = 0;
  int chrf_good = 0, chrf_good_marked = 0;  // as if every sentence were judged by chrF
  testing::chrf::NgramCounts shown, unmarked;
  bool scored = false;
};

}  // namespace

int main() {
  float threshold = text::kSureEnough;
  if (const char* t = std::getenv("KAVREL_SURENESS_THRESHOLD"); t != nullptr && *t != '\0') threshold = std::stof(t);
  std::ofstream kept;
  if (const char* out = std::getenv("KAVREL_SURENESS_OUT"); out != nullptr && *out != '\0') kept.open(out);
  const char* round_trip_env = std::getenv("KAVREL_SURENESS_ROUNDTRIP");
  const bool round_trip = kept.is_open() && round_trip_env != nullptr && std::string(round_trip_env) == "1";

  std::optional<fs::path> into_english;
  std::string into_name;
  if (const char* named = std::getenv("KAVREL_SURENESS_INTO_ENGLISH"); named != nullptr && *named != '\0') {
    into_name = named;
    into_english = converted(named);
  } else {
    for (const char* name : {"flan-t5-large-en", "flan-t5-base-en", "flan-t5-small-en"}) {
      if ((into_english = converted(name))) {
        into_name = name;
        break;
      }
    }
  }
  const auto out_of_english = converted("t5-small");
  if (!into_english || !out_of_english) fail("no converted FLAN-T5 into English or t5-small: run scripts/fetch-models");
  if (into_name != "flan-t5-large-en") std::fprintf(stderr, "flan-t5-large-en is not on disk: running %s\n", into_name.c_str());
  auto translator = devcloud::t5::Translator::load(std::vector<fs::path>{*into_english, *out_of_english});
  if (!translator) fail(translator.error());

  std::vector<Item> items;
  const json fragments = read("misheard_fragments.json");
  for (const json& f : fragments["fragments"]) {
    Item it{f.value("text", ""), f.value("source", ""), f.value("target", ""), {}, std::nullopt};
    for (const json& a : f.value("accept", json::array())) it.accept.push_back(folded(a.get<std::string>()));
    items.push_back(std::move(it));
  }
  const json gamer = read("gamer_talk.json");
  for (const json& s : gamer["sentences"]) {
    for (const json& from : gamer["languages"]) {
      for (const json& to : gamer["languages"]) {
        const std::string a = from.get<std::string>(), b = to.get<std::string>();
        if (a == b || !(*translator)->translates(a, b) || !s.contains(a) || !s.contains(b)) continue;
        // Into English with the model into English, out of it with t5-small: no pair through English.
        if (a != "en" && b != "en") continue;
        items.push_back({s[a].get<std::string>(), a, b, {}, s[b].get<std::string>()});
      }
    }
  }
  const json heard = read("heard_talk.json");
  for (const json& s : heard["sentences"])
    items.push_back({s.value("text", ""), s.value("language", ""), "en", {}, s.value("en", "")});

  const Judgements judgements = read_judgements();
  std::map<std::string, Direction> directions;
  for (const Item& it : items) {
    if (!(*translator)->translates(it.source, it.target)) continue;
    const std::string direction = it.source + "-" + it.target;
    Direction& d = directions[direction];
    auto got = (*translator)->translate_scored(it.text, it.source, it.target);
    std::string translation;
    float confidence = 0.0F;
    bool refused = false;
    if (got) {
      translation = got->text;
      // As the engine holds every translator's figure to what the two texts say.
      confidence = std::min(got->confidence, text::text_sureness(it.text, translation));
    } else {
      refused = true;
    }
    const bool marked = refused || (!text::is_blank(translation) && confidence < threshold);
    bool good = false, chrf_good = false;
    double sentence_chrf = std::nan("");
    if (it.reference) {
      sentence_chrf = testing::chrf::sentence_chrf(translation, *it.reference);
      chrf_good = !refused && sentence_chrf >= kGoodChrf;
      if (auto judged = judgements.find({direction, it.text, folded(translation)}); !refused && judged != judgements.end()) {
        good = judged->second;
      } else {
        good = chrf_good;
        if (!refused) ++d.judged_by_chrf;
      }
      if (!marked) testing::chrf::add_sentence(d.shown, translation, *it.reference);
      if (!refused) testing::chrf::add_sentence(d.unmarked, translation, *it.reference);
      d.scored = true;
    } else {
      const std::string mine = folded(translation);
      good = chrf_good = !refused && std::ranges::find(it.accept, mine) != it.accept.end();
    }
    (good ? d.good : d.invented) += 1;
    if (chrf_good) ++d.chrf_good;
    if (chrf_good && marked) ++d.chrf_good_marked;
    if (marked) (good ? d.good_marked : d.invented_marked) += 1;
    if (!marked && text::says_unsaid_profanity(it.text, translation)) ++d.profane_shown;
    if (!marked && text::most_repeats_in_a_row(translation) >= text::kRunawayRepeats &&
        text::repeats_more_than_source(it.text, translation))
      ++d.repeating_shown;
    std::string back;
    double back_chrf = -1;
    if (round_trip && !refused && (*translator)->translates(it.target, it.source)) {
      auto b = (*translator)->translate(translation, it.target, it.source);
      if (b) {
        back = *b;
        back_chrf = testing::chrf::sentence_chrf(back, it.text);
      }
    }
    if (kept.is_open()) {
      kept << json{{"source", it.source}, {"target", it.target}, {"text", it.text}, {"translation", translation},
                   {"back", back}, {"back_chrf", back_chrf},
                   {"refused", refused}, {"confidence", confidence}, {"good", good}, {"chrf_good", chrf_good},
                   {"marked", marked},
                   {"chrf", std::isnan(sentence_chrf) ? json(nullptr) : json(sentence_chrf)}}
                  .dump()
           << "\n";
    }
  }
  json totals = {{"invented", 0}, {"invented_marked", 0}, {"good", 0}, {"good_marked", 0},
                 {"profane_shown", 0}, {"repeating_shown", 0}, {"judged_by_chrf", 0}};
  json by_chrf = {{"invented", 0}, {"invented_marked", 0}, {"good", 0}, {"good_marked", 0}};
  for (const auto& [name, d] : directions) {
    json line = {{"direction", name},           {"invented", d.invented},       {"invented_marked", d.invented_marked},
                 {"good", d.good},              {"good_marked", d.good_marked}, {"profane_shown", d.profane_shown},
                 {"repeating_shown", d.repeating_shown}, {"judged_by_chrf", d.judged_by_chrf}};
    if (d.scored) {
      line["chrf_shown"] = std::round(testing::chrf::chrf(d.shown) * 10) / 10;
      line["chrf_shown_unmarked"] = std::round(testing::chrf::chrf(d.unmarked) * 10) / 10;
    }
    std::printf("%s\n", line.dump().c_str());
    for (const char* k : {"invented", "invented_marked", "good", "good_marked", "profane_shown", "repeating_shown",
                          "judged_by_chrf"})
      totals[k] = totals[k].get<int>() + line[k].get<int>();
    const int all = d.invented + d.good, all_marked = d.invented_marked + d.good_marked;
    by_chrf["good"] = by_chrf["good"].get<int>() + d.chrf_good;
    by_chrf["good_marked"] = by_chrf["good_marked"].get<int>() + d.chrf_good_marked;
    by_chrf["invented"] = by_chrf["invented"].get<int>() + all - d.chrf_good;
    by_chrf["invented_marked"] = by_chrf["invented_marked"].get<int>() + all_marked - d.chrf_good_marked;
  }
  std::printf("%s\n", json{{"totals", totals}, {"threshold", threshold}, {"by_chrf", by_chrf}}.dump().c_str());
  std::printf("%s\n", json{{"models", {{"into_english", into_name}, {"out_of_english", "t5-small"}}}}.dump().c_str());
}
