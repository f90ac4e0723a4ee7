// The hotword manager over a real hotwords folder and served folder: load order,
// sources, game and generic lookups, the plain list export and its statistics.

#include "engine/hotword/manager.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/hotword/sealed.h"
#include "platform/shell/process/running.h"
#include "tests/engine/hotword/phrases.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::hotword {
namespace {

namespace stdfs = std::filesystem;

// Builds a dictionary's text: one metadata line, one settings line, then the body as given. The
// body has to bring its own "hotwords:" key and final newline.
std::string doc(std::string_view body, std::string_view strategy = "override") {
  return "metadata: {name: t, version: '1'}\nsettings: {merge_strategy: " + std::string(strategy) + "}\n" +
         std::string(body);
}

// Views the text as bytes without a copy, then builds the file's content from an iterator pair, so
// zero bytes in the sealed data do not cut it short.
void put_sealed(const stdfs::path& p, std::string_view text) {
  const auto sealed_bytes = sealed::seal({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  testing::write_file(p, std::string(sealed_bytes.begin(), sealed_bytes.end()));
}

using testing_util::entry;
using testing_util::phrases;

using Texts = std::vector<std::string>;

class HotwordManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::TempDir::create("hotword-manager-");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    dir_ = tmp_->path() / "hotwords";
    // Has to be data/hotwords below the folder that manager() passes in its environment; otherwise
    // files put here would never be found as served ones.
    served_ = tmp_->path() / "kavrel" / "data" / "hotwords";
  }

  // The process list is captured by value, because the callable lives on in the manager after this
  // function returns. The other callable reads the fixture, so a manager must not be used after
  // the test's end.
  std::shared_ptr<HotwordManager> manager(Texts processes = {}) {
    ManagerEnvironment env{[processes] { return processes; }, [this] { return tmp_->path() / "kavrel"; }};
    auto m = HotwordManager::create(dir_, {}, env);
    EXPECT_TRUE(m) << m.error().display();
    (*m)->wire_served_dir();
    return *m;
  }

  std::optional<testing::TempDir> tmp_;
  stdfs::path dir_;
  stdfs::path served_;
};

TEST_F(HotwordManagerTest, ReloadLoadsBaseContextsAndServedGamesInOrder) {
  put_sealed(served_ / "games" / "g1" / "en" / "hotwords.yaml", doc("hotwords: [{phrase: Boss}]\n"));
  testing::write_file(served_ / "games" / "g1" / "ja.yaml", doc("hotwords: [{phrase: ボス, languages: [ja]}]\n"));
  testing::write_file(served_ / "games" / "g1" / "fr.YAML", doc("hotwords: [{phrase: Patron}]\n"));
  // The list is opened and never closed, so the file does not parse. It is left out without
  // stopping the load: no "game/g2" appears among the sources below.
  testing::write_file(served_ / "games" / "g2" / "broken.yaml", "metadata: [\n");
  testing::write_file(dir_ / "discord.yaml", doc("hotwords: [{phrase: GG, score: 4.0}]\n"));

  // "bash" belongs to no context, the ".exe" ending is optional and case does not matter. Repeats
  // are merged at their first place, so five processes give overwatch, then discord.
  auto m = manager({"bash", "Overwatch.exe", "Discord", "discord.exe", "Overwatch.exe"});
  EXPECT_EQ(m->running_contexts(), (Texts{"overwatch", "discord"}));
  auto sources = m->stats().sources;
  ASSERT_GE(sources.size(), 3u);
  EXPECT_EQ(Texts(sources.begin(), sources.begin() + 3), (Texts{"base_gaming", "overwatch", "discord"}));
  // The base and the contexts have a fixed order, but a folder's files are listed in no particular
  // one. Only the part after the first three is therefore sorted before it is compared.
  std::ranges::sort(sources.begin() + 3, sources.end());
  // Both layouts give the same kind of source name: g1/en/hotwords.yaml becomes "game/g1/en" and
  // g1/ja.yaml becomes "game/g1/ja".
  EXPECT_EQ(Texts(sources.begin() + 3, sources.end()), (Texts{"game/g1/en", "game/g1/ja"}));

  const auto all = phrases(m->all_hotwords());
  EXPECT_NE(std::ranges::find(all, "Reinhardt"), all.end());  // the built-in overwatch dictionary
  EXPECT_NE(std::ranges::find(all, "Boss"), all.end());       // sealed served file
  EXPECT_EQ(std::ranges::find(all, "Patron"), all.end());     // ".YAML" is not picked up
  // The discord dictionary overrides the base's GG.
  const auto all_entries = m->all_hotwords();
  const auto gg = std::ranges::find(all_entries, std::string("GG"), &HotwordEntry::phrase);
  ASSERT_NE(gg, all_entries.end());
  // 4.0 is exact in a float, so plain equality is enough here.
  EXPECT_EQ(gg->score, 4.0f);
  const auto ja = phrases(m->read_dictionaries("ja"));
  EXPECT_NE(std::ranges::find(ja, "ボス"), ja.end());
  EXPECT_EQ(m->runtime_hotword_count(), 0u);
}

TEST_F(HotwordManagerTest, EmptyEverywhereReloadsToAnEmptySet) {
  auto m = HotwordManager::from_entries({}, {});
  EXPECT_TRUE(m->reload());
  EXPECT_EQ(m->stats().total_entries, 0u);
  // The hash is padded to 16 hex digits, so its length is fixed even for a set without entries.
  EXPECT_EQ(m->stats().version_hash.size(), 16u);
  EXPECT_TRUE(m->user_vocabulary().empty());
}

TEST_F(HotwordManagerTest, GameDictionaryRefusesBadNamesAndDoesNotFallBackPastABrokenFile) {
  testing::write_file(served_ / "games" / "deltaforce" / "en.yaml", doc("hotwords: [{phrase: Extract}, {phrase: 撤离, languages: [zh]}]\n"));
  // For g1 and en the folder layout is tried before the flat en.yaml. As this file exists but does
  // not parse, the result is empty and "Never" is not reached.
  testing::write_file(served_ / "games" / "g1" / "en" / "hotwords.yaml", "metadata: [\n");
  testing::write_file(served_ / "games" / "g1" / "en.yaml", doc("hotwords: [{phrase: Never}]\n"));
  // A game's file directly in the served folder, with no language in its name; the entries' own
  // language lists decide what a lookup returns. "FR" matches "fr", and "Any", having no list,
  // matches every language.
  testing::write_file(served_ / "g3.yaml", doc("hotwords: [{phrase: Any}, {phrase: Deux, languages: [FR]}, {phrase: Ja, languages: [ja]}]\n"));
  testing::write_file(tmp_->path() / "home" / "secret.yaml", doc("hotwords: [{phrase: Leak}]\n"));
  auto m = manager();

  EXPECT_EQ(phrases(m->game_dictionary("delta_force", "en")), Texts{"Extract"});  // through the alias
  EXPECT_TRUE(m->game_dictionary("g1", "en").empty());
  EXPECT_EQ(phrases(m->game_dictionary("g3", "fr")), (Texts{"Any", "Deux"}));
  // Ids with capitals, dots or slashes, empty ones and ones of 65 characters are refused, as are
  // languages that are empty, 17 characters long or hold a space or slash. The g3 rows name a file
  // that exists, so only the language can be what empties their result.
  const struct {
    std::string game, language;
  } refused[] = {{"Delta_Force", "en"}, {"../../secret", "en"}, {"..", "en"}, {std::string(65, 'a'), "en"},
                 {"", "en"},            {"g3", std::string(17, 'e')},         {"g3", "e n"},
                 {"g3", "a/b"},         {"g3", ""}};
  for (const auto& r : refused) EXPECT_TRUE(m->game_dictionary(r.game, r.language).empty()) << r.game << "/" << r.language;
  // 64 characters is the longest id accepted; the 65 in the table above is the first length
  // refused.
  EXPECT_TRUE(valid_hotword_game_id(std::string(64, 'a')));
  // Tags with a hyphen or an underscore are accepted. Getting "Any" shows it, since a refused tag
  // would give an empty list.
  EXPECT_EQ(phrases(m->game_dictionary("g3", "zh-Hans")), Texts{"Any"});
  EXPECT_EQ(phrases(m->game_dictionary("g3", "pt_BR")), Texts{"Any"});
}

TEST_F(HotwordManagerTest, GenericDictionariesFallBackAndMarkSlang) {
  testing::write_file(served_ / "base_gaming" / "base_gaming.yaml", doc("hotwords: [{phrase: Only, languages: [ko]}]\n"));
  // Unlike a game's dictionary, a generic one that does not parse is passed over, and the local
  // file of the same name answers with "lol".
  testing::write_file(served_ / "internet_slang.yaml", "not: [a dictionary\n");
  // "kek" is limited to Russian, so an English lookup must leave it out.
  testing::write_file(dir_ / "internet_slang.yaml", doc("hotwords: [{phrase: lol}, {phrase: kek, languages: [ru]}]\n"));
  testing::write_file(dir_ / "gaming_advanced.yaml", doc("hotwords: [{phrase: Solo, languages: [ko]}]\n"));
  auto m = manager();
  const auto generic = m->generic_dictionaries("en");
  Texts slang, plain;
  for (const auto& [is_slang, e] : generic) (is_slang ? slang : plain).push_back(e.phrase);
  EXPECT_EQ(slang, Texts{"lol"});
  // The served base has nothing for en, so the built-in one answers; the local
  // gaming_advanced has nothing for en and contributes nothing.
  EXPECT_NE(std::ranges::find(plain, "GG"), plain.end());
  EXPECT_EQ(std::ranges::find(plain, "Only"), plain.end());
  EXPECT_EQ(std::ranges::find(plain, "Solo"), plain.end());
  const auto terms = m->language_terms("en");
  EXPECT_EQ(terms.size(), generic.size());
  // The terms follow the dictionaries one for one, and the last of them is a slang entry, which
  // carries the mark.
  EXPECT_TRUE(terms.back().marked);
}

// The recognizers' set holds the player's words after the dictionaries: a user word replaces a
// dictionary's entry of the same hotword (ASCII case folded) in the player's spelling and score,
// and a vocabulary file that does not read leaves the dictionaries loaded; it is kept aside and
// reported when the player's own vocabulary is read.
TEST_F(HotwordManagerTest, ReloadAddsThePlayersVocabularyAfterTheDictionaries) {
  // Ends with an open "hotwords:" key, so each case appends its list items with a two-space
  // indent.
  const std::string user_doc = "metadata: {name: u, version: '1'}\nsettings: {merge_strategy: override}\nhotwords:\n";
  const struct {
    const char* what;
    std::optional<std::string> user_file;  // none: no user_custom.yaml
    Texts english;                         // phrases the English export holds
    Texts not_english;                     // and phrases it does not
    Texts last;                            // the set's last entries
    // The score of GG in whichever spelling is in the set: 2.5 from the built-in base, or 4.5 once
    // the player's "gg" has replaced it.
    float gg_score;
    bool kept_aside;
  } cases[] = {
      {"dictionaries only", std::nullopt, {"GG", "headshot", "Boss"}, {}, {"Boss"}, 2.5f, false},
      {"a user word joins them", user_doc + "  - {phrase: Tryndamere, score: 4.5}\n",
       {"GG", "Boss", "Tryndamere"}, {}, {"Boss", "Tryndamere"}, 2.5f, false},
      {"user words replace the same hotwords",
       user_doc + "  - {phrase: gg, score: 4.5}\n  - {phrase: BOSS, score: 4.5}\n  - {phrase: Zeraora}\n",
       {"gg", "BOSS", "Zeraora", "headshot"}, {"GG", "Boss"}, {"gg", "BOSS", "Zeraora"}, 4.5f, false},
      {"a damaged vocabulary", std::string("hotwords: [\n"), {"GG", "headshot", "Boss"}, {}, {"Boss"}, 2.5f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, so one case's vocabulary or damaged file cannot reach the
    // next.
    auto made = testing::TempDir::create("hotword-manager-user-");
    ASSERT_TRUE(made) << made.error();
    const stdfs::path dir = made->path() / "hotwords";
    testing::write_file(made->path() / "kavrel" / "data" / "hotwords" / "games" / "g1" / "en.yaml",
                        doc("hotwords: [{phrase: Boss, languages: [en]}]\n"));
    // Without a text the file is not created at all, which is a different case from a file that is
    // there and does not parse.
    if (c.user_file) testing::write_file(dir / "user_custom.yaml", *c.user_file);
    std::vector<stdfs::path> told;
    // The third callable is told the path a damaged vocabulary was moved to. It writes to a local
    // by reference, so that local is declared before the manager.
    ManagerEnvironment env{[] { return Texts{}; }, [&] { return made->path() / "kavrel"; },
                           [&told](const stdfs::path& aside) { told.push_back(aside); }};
    auto m = HotwordManager::create(dir, {}, env);
    ASSERT_TRUE(m) << m.error().display();
    (*m)->wire_served_dir();
    ASSERT_TRUE((*m)->reload());

    const auto english = phrases((*m)->read_dictionaries("en"));
    for (const auto& p : c.english) EXPECT_NE(std::ranges::find(english, p), english.end()) << p;
    for (const auto& p : c.not_english) EXPECT_EQ(std::ranges::find(english, p), english.end()) << p;
    const auto all = phrases((*m)->all_hotwords());
    ASSERT_GE(all.size(), c.last.size());
    // The size check above keeps this from stepping before the beginning, and the cast makes the
    // offset signed for the iterator arithmetic.
    EXPECT_EQ(Texts(all.end() - static_cast<std::ptrdiff_t>(c.last.size()), all.end()), c.last);
    const auto entries = (*m)->all_hotwords();
    const auto gg = std::ranges::find_if(entries, [](const HotwordEntry& e) { return e.phrase == "GG" || e.phrase == "gg"; });
    ASSERT_NE(gg, entries.end());
    EXPECT_EQ(gg->score, c.gg_score);
    const auto sources = (*m)->stats().sources;
    // The player's source is listed last, and only if the file was there and parsed; a damaged one
    // leaves no source behind.
    EXPECT_EQ(!sources.empty() && sources.back() == kUserSource, c.user_file && !c.kept_aside);
    // A reload and the session layer's reads (they also run before the page listens) leave a
    // damaged file where it is; the player's own read keeps it aside and says so, once.
    ASSERT_TRUE((*m)->reload());
    // Reads as "if the file is damaged, the vocabulary is empty"; for the other cases it checks
    // nothing.
    EXPECT_TRUE((*m)->user_vocabulary().empty() || !c.kept_aside);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(stdfs::exists(dir / "user_custom.yaml"), c.user_file.has_value());
    (void)(*m)->read_user_dictionary();
    EXPECT_EQ(told.size(), c.kept_aside ? 1u : 0u);
  }
}

TEST_F(HotwordManagerTest, PlainListExportAndStatistics) {
  // Three kinds of entry: one for every language at the score of 2.0 that entry() gives by
  // default, one for English with a higher score, and one for Japanese that the English export
  // must drop.
  const HotwordEntry a = entry("GG"), b = entry("Rein", {"en"}, 2.5f), c = entry("ボス", {"ja"}, 2.005f);
  auto m = HotwordManager::from_entries({a, b, c}, {});
  const stdfs::path out = tmp_->path() / "out" / "hotwords.txt";
  stdfs::create_directories(out.parent_path());
  ASSERT_TRUE(m->export_to_file("en", out));
  std::ifstream in(out);
  // An entry at 2.0 is written without a score, while 2.5 gives "Rein :2.5". Phrases keep their
  // own case here, unlike in the cached export, which has them in capitals.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "GG\nRein :2.5\n");
  // No temporary file may stay beside the finished one.
  EXPECT_FALSE(stdfs::exists(tmp_->path() / "out" / "hotwords.tmp"));
  // The export does not create a missing parent folder; it fails instead.
  EXPECT_FALSE(m->export_to_file("en", tmp_->path() / "missing" / "x.txt"));

  // The same entries inserted in the same order by hand must give the manager's fingerprint, so it
  // depends on the content and not on how the set came about.
  HotwordSet same;
  for (const auto& e : {a, b, c}) same.insert(e, false);
  same.update_fingerprint();
  EXPECT_EQ(m->fingerprint(), same.fingerprint);
  const auto stats = m->stats();
  EXPECT_EQ(stats.total_entries, 3u);
  EXPECT_EQ(stats.version_hash, fmt::format("{:016x}", same.fingerprint));
  EXPECT_TRUE(stats.last_updated.ends_with("+00:00")) << stats.last_updated;
  EXPECT_FALSE(m->dictionary_exists(stdfs::path() / "overwatch.yaml"));  // never the store
}

TEST_F(HotwordManagerTest, DeployedCopiesAreRemoved) {
  // None of these contents is a dictionary, so the removal must go by file name alone.
  testing::write_file(dir_ / "overwatch.yaml", "x");
  testing::write_file(dir_ / "internet_slang.yaml", "x");
  testing::write_file(dir_ / "user_custom.yaml", "x");
  HotwordManager::remove_deployed_dictionaries(dir_);
  EXPECT_FALSE(stdfs::exists(dir_ / "overwatch.yaml"));
  EXPECT_FALSE(stdfs::exists(dir_ / "internet_slang.yaml"));
  EXPECT_TRUE(stdfs::exists(dir_ / "user_custom.yaml"));
  // A folder that does not exist yet is created, with nothing to remove from it.
  HotwordManager::remove_deployed_dictionaries(tmp_->path() / "fresh");
  EXPECT_TRUE(stdfs::is_directory(tmp_->path() / "fresh"));
}

TEST_F(HotwordManagerTest, ProcessNamesFromAProcTree) {
  const stdfs::path proc = tmp_->path() / "proc";
  // The explicit length keeps the zero bytes that separate arguments; without it the string would
  // end at the first one. The path has 30 characters, and the zero bytes, "--x" and the literal's
  // own terminator make 36.
  testing::write_file(proc / "12" / "cmdline", std::string("C:\\Games\\League of Legends.exe\0--x\0", 36));
  testing::write_file(proc / "13" / "cmdline", std::string("/usr/bin/steam\0", 15));
  // An empty command line makes the name come from comm, whose final newline is dropped.
  testing::write_file(proc / "14" / "cmdline", "");
  testing::write_file(proc / "14" / "comm", "kworker\n");
  // Only folders with a numeric name are processes; if "self" were read too, "nope" would be in
  // the result.
  testing::write_file(proc / "self" / "cmdline", "nope");
  auto names = platform::shell::running_process_names(proc);
  std::ranges::sort(names);
  // Paths are cut after the last slash or backslash and arguments are dropped, but spaces within a
  // name stay. The sort is by byte, so the capital L comes before the lower-case names.
  EXPECT_EQ(names, (Texts{"League of Legends.exe", "kworker", "steam"}));
  EXPECT_FALSE(platform::shell::running_process_names("/proc").empty());
}

}  // namespace
}  // namespace kavrel::hotword
