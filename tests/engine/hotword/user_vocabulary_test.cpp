// The user vocabulary file: listing, adding, updating, removing and saving within its limits.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "engine/hotword/manager.h"
#include "tests/engine/hotword/phrases.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::hotword {
namespace {

namespace stdfs = std::filesystem;
using testing_util::entry;
using testing_util::phrases;
using Texts = std::vector<std::string>;

class UserVocabulary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::TempDir::create("hotword-user-");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use m_
    // without checking it.
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    ManagerEnvironment env{[] { return Texts{}; }, [] { return std::nullopt; }};
    auto m = HotwordManager::create(tmp_->path() / "hw", {}, env);
    ASSERT_TRUE(m);
    m_ = *m;
    file_ = tmp_->path() / "hw" / "user_custom.yaml";
  }
  std::string file_text() const {
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Members are destroyed in reverse order, so the fixture lets go of the manager before the
  // folder it works in.
  std::optional<testing::TempDir> tmp_;
  std::shared_ptr<HotwordManager> m_;
  stdfs::path file_;
};

TEST_F(UserVocabulary, AddUpdateAndRemoveByFoldedPhrase) {
  // Reading without a file succeeds with an empty list, and removing an unknown word succeeds with
  // false. Neither creates the file.
  EXPECT_TRUE(m_->read_user_dictionary()->empty());
  EXPECT_FALSE(*m_->remove_user_hotword("x"));
  EXPECT_FALSE(stdfs::exists(file_));

  ASSERT_TRUE(m_->add_user_hotword(entry("valorant")));
  ASSERT_TRUE(m_->add_user_hotword(entry("Ärger")));
  // "Valorant" folds to the same key as "valorant", so this replaces the first entry, spelling and
  // score included. The new entry goes to the end of the list and does not take the old one's
  // place.
  ASSERT_TRUE(m_->add_user_hotword(entry("Valorant", {}, 4.5f)));
  const auto listed = *m_->read_user_dictionary();
  EXPECT_EQ(phrases(listed), (Texts{"Ärger", "Valorant"}));
  EXPECT_EQ(listed[1].score, 4.5f);
  EXPECT_EQ(phrases(m_->user_vocabulary()), phrases(listed));

  EXPECT_FALSE(*m_->remove_user_hotword("äRGER"));  // only ASCII letters fold
  EXPECT_TRUE(*m_->remove_user_hotword("VALORANT"));
  EXPECT_EQ(phrases(*m_->read_user_dictionary()), Texts{"Ärger"});
  // Saving must not leave a temporary file behind in the folder once it has finished.
  for (const auto& left : stdfs::directory_iterator(tmp_->path() / "hw"))
    EXPECT_NE(left.path().extension(), ".tmp") << left.path();
}

TEST_F(UserVocabulary, LimitsApplyWhenSaving) {
  std::vector<HotwordEntry> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(entry("w" + std::to_string(i)));
  // Ten entries are exactly the limit and are accepted.
  ASSERT_TRUE(m_->save_user_dictionary(ten));
  auto full = m_->add_user_hotword(entry("eleven"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "Validation error: Maximum 10 user hotwords reached");
  // "W3" replaces "w3", so the count stays at ten. The limit therefore has to be checked after the
  // match by folded phrase, or a full vocabulary could no longer be edited.
  EXPECT_TRUE(m_->add_user_hotword(entry("W3")));  // an update of a present hotword
  EXPECT_EQ(m_->read_user_dictionary()->size(), 10u);

  // The file's text is kept to show that a refused save writes nothing: the checks have to pass
  // before the file is touched.
  const std::string before = file_text();
  auto eleven = ten;
  eleven.push_back(entry("x"));
  const std::string p50(50, 'a'), p51(51, 'b');
  const struct {
    std::vector<HotwordEntry> entries;
    std::string error;  // empty: saved
  } cases[] = {
      {eleven, "Validation error: Maximum 10 user hotwords allowed, got 11"},
      {{entry("   ")}, "Validation error: Hotword phrase cannot be empty"},
      {{entry(p51)}, "Validation error: Hotword phrase '" + p51 + "' too long (max 50 chars)"},
      {{entry("a", {}, 5.5f)}, "Validation error: Invalid score 5.5 for hotword 'a' (must be 0.0-5.0)"},
  };
  for (const auto& c : cases) {
    auto saved = m_->save_user_dictionary(c.entries);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), c.error);
    EXPECT_EQ(file_text(), before);
  }
  // Fifty characters are still allowed, against the 51 refused above. Saving an empty list is
  // valid too and clears the vocabulary.
  EXPECT_TRUE(m_->save_user_dictionary({entry(p50)}));
  EXPECT_TRUE(m_->save_user_dictionary({}));
  EXPECT_TRUE(m_->read_user_dictionary()->empty());
}

TEST_F(UserVocabulary, AHandWrittenFileIsReadLooselyButRefusedOnSave) {
  // Sixty characters pass the looser rules for loading but not the limit of 50 for saving.
  const std::string p60(60, 'c');
  testing::write_file(file_, "metadata: {name: U, version: '1'}\nhotwords: [{phrase: " + p60 + "}]\n");
  EXPECT_EQ(phrases(*m_->read_user_dictionary()), Texts{p60});
  // The new word is fine by itself. Adding saves the whole list again, so the long phrase already
  // in the file makes the save fail.
  auto added = m_->add_user_hotword(entry("new"));
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().text.find("too long (max 50 chars)"), std::string::npos);
}

// A file whose content does not load is moved aside untouched, the player is told where, and
// the vocabulary goes on empty: the next word is saved to a fresh file.
TEST(UserVocabularyFile, AnUnloadableFileIsKeptAsideAndAddingGoesOn) {
  // The cases fail at different points: the first has an unclosed list, the second has bytes that
  // are no text, and the third parses but its phrase of 201 characters is too long even for
  // loading.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not YAML", "metadata: [\n"},
      {"not UTF-8", "hotwords: [{phrase: \"\xff\xfe\"}]\n"},
      {"fails the load-time rules", "hotwords: [{phrase: " + std::string(201, 'x') + "}]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tmp = testing::TempDir::create("hotword-user-aside-");
    ASSERT_TRUE(tmp) << tmp.error();
    // The callback holds a reference to this list, so the list is declared before the manager and
    // outlives it.
    std::vector<stdfs::path> told;
    ManagerEnvironment env{[] { return Texts{}; }, [] { return std::nullopt; },
                           [&told](const stdfs::path& aside) { told.push_back(aside); }};
    auto m = HotwordManager::create(tmp->path() / "hw", {}, env);
    ASSERT_TRUE(m);
    const stdfs::path file = tmp->path() / "hw" / "user_custom.yaml";
    // The file is written after the manager was created, so the read below is what comes across
    // the bad content.
    testing::write_file(file, c.bytes);

    auto listed = (*m)->read_user_dictionary();
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_TRUE(listed->empty());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].parent_path(), file.parent_path());
    EXPECT_TRUE(told[0].filename().string().starts_with("user_custom.yaml.corrupt-")) << told[0];
    std::ifstream in(told[0], std::ios::binary);
    // The bytes are compared exactly, because the file set aside is the player's remaining copy of
    // the words.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);

    ASSERT_TRUE((*m)->add_user_hotword(entry("new")));
    EXPECT_EQ(phrases(*(*m)->read_user_dictionary()), Texts{"new"});
    // The fresh file loads, so neither the add nor the second read moved anything aside again.
    EXPECT_EQ(told.size(), 1u);
    // The fresh file can be read and written by its owner alone (mode 0600).
    EXPECT_EQ(stdfs::status(file).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  }
}

// A file that cannot be opened is not moved: it may read again, and nothing overwrites it.
TEST_F(UserVocabulary, AFileThatCannotBeOpenedStaysAndRefusesChanges) {
  // A directory under the file's name exists but cannot be read as a file. Unlike removed
  // permissions, this also holds when the tests run as root.
  stdfs::create_directories(file_);
  EXPECT_FALSE(m_->read_user_dictionary());
  // The read reports the failure, while user_vocabulary() simply gives an empty list. An empty
  // result from it is therefore no proof that the player has no words.
  EXPECT_TRUE(m_->user_vocabulary().empty());
  EXPECT_FALSE(m_->add_user_hotword(entry("new")));
  EXPECT_TRUE(stdfs::is_directory(file_));
}

TEST_F(UserVocabulary, TheHotwordsFolderIsPrivate) {
  // Mode 0700: other accounts can neither list the folder nor enter it.
  EXPECT_EQ(stdfs::status(tmp_->path() / "hw").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
}

}  // namespace
}  // namespace kavrel::hotword
