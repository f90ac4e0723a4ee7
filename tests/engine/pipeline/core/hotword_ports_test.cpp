// The pipeline's face of the engine's hotword services over a real manager on a
// temporary hotwords folder: the recognizers' hotwords text with its host events,
// the user's vocabulary for the term pairs, and the display-form corrector that
// binds to the manager once one is installed.

#include "engine/pipeline/core/hotword_ports.h"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/hotword/lifecycle.h"
#include "engine/pipeline/results/text_cleanup.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::pipeline {
namespace {

class Events final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value&) override {
    std::lock_guard lock(mutex_);
    names_.emplace_back(name);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(names_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

class HotwordPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::TempDir::create("hotword-ports-");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    runtime::RuntimeOptions options;
    options.name = "hotword-ports";
    options.worker_threads = 2;
    rt_ = std::move(runtime::Runtime::create(options).value());
    slot_ = std::make_shared<hotword::HotwordManagerSlot>();
    lifecycle_ = std::make_shared<hotword::HotwordLifecycle>(slot_);
    ports_ = engine_hotword_ports(lifecycle_, *rt_, events_);
  }

  // Installs a manager whose context dictionary of a running program holds `body` (YAML list items).
  void install(std::string_view body) {
    const auto dir = tmp_->path() / "hotwords";
    testing::write_file(dir / "discord.yaml",
                        "metadata: {name: t, version: '1'}\nsettings: {merge_strategy: override}\nhotwords:\n" +
                            std::string(body));
    hotword::ManagerEnvironment env{[] { return std::vector<std::string>{"Discord"}; }, [this] { return tmp_->path() / "home"; }};
    auto done = rt_->block_on(hotword::initialize_manager(dir.string(), *slot_, false, env)).value();
    ASSERT_TRUE(done) << done.error();
  }

  std::shared_ptr<hotword::HotwordManager> manager() { return *rt_->block_on(slot_->lock()).value(); }

  std::optional<testing::TempDir> tmp_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<hotword::HotwordManagerSlot> slot_;
  std::shared_ptr<hotword::HotwordLifecycle> lifecycle_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<EngineHotwordPorts> ports_;
};

TEST_F(HotwordPorts, BeforeTheManagerExistsLoadsFailAndTextsPassUncorrected) {
  auto loaded = ports_->load_for_language("en");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "HotwordManager not initialized");
  EXPECT_TRUE(events_->take().empty());
  EXPECT_TRUE(ports_->user_vocabulary().empty());
  auto [corrector, rules] = ports_->make_corrector();
  ASSERT_TRUE(corrector);
  EXPECT_EQ(rules, 0u);
  EXPECT_EQ(corrector->snapshot(), nullptr);
  EXPECT_EQ(corrector->apply("i love overwatch 2", "en").corrections, 0u);
}

TEST_F(HotwordPorts, LoadGivesTheExportedTextAndTheSecondLoadReusesIt) {
  install("  - {phrase: overwatch 2, display_form: Overwatch 2, score: 3.0}\n");
  auto first = ports_->load_for_language("en");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_NE((*first)->find("OVERWATCH 2 :3.0\n"), std::string::npos) << **first;
  EXPECT_EQ(events_->take(), (std::vector<std::string>{"hotword-loading-started", "hotword-loaded"}));
  auto again = ports_->load_for_language("en");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);  // the cached export itself, not a copy
}

// A corrector made before the manager exists binds to it once it is there, and
// follows later changes of the set through its snapshot.
TEST_F(HotwordPorts, CorrectorBindsToALateManagerAndFollowsItsSet) {
  auto [corrector, rules] = ports_->make_corrector();
  results::TextCleanup cleanup(corrector, host::system_time());
  const std::optional<std::string> english = "en";
  const auto clean = [&](std::string text) {
    (void)cleanup.clean(results::ResultText{0, true, text, english}, nullptr);
    return text;
  };
  EXPECT_EQ(clean("i love OVERWATCH 2!"), "i love OVERWATCH 2!");

  // The clean-up sees the new snapshot and rebuilds the corrector before it corrects.
  install("  - {phrase: overwatch 2, display_form: Overwatch 2}\n");
  EXPECT_EQ(clean("i love OVERWATCH 2!"), "i love Overwatch 2!");
  const auto before = corrector->snapshot();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(corrector->apply("i love OVERWATCH 2!", "ja").text, "i love Overwatch 2!");  // no languages: every one

  // A runtime change of the set changes the snapshot; the rebuilt corrector knows the new form.
  manager()->with_set([](hotword::HotwordSet& set, auto&) {
    hotword::HotwordEntry e;
    e.phrase = "zen";
    e.display_form = "Zenyatta";
    e.languages = {"en"};
    set.insert(std::move(e), false);
    set.update_fingerprint();
  });
  EXPECT_NE(corrector->snapshot(), before);
  corrector->rebuild();
  EXPECT_EQ(corrector->apply("zen on the roof", "en").text, "Zenyatta on the roof");
  EXPECT_EQ(corrector->apply("zen on the roof", "ja").corrections, 0u);
}

TEST_F(HotwordPorts, UserVocabularyCarriesPhrasesLanguagesAndTranslations) {
  install("  - {phrase: gg}\n");
  hotword::HotwordEntry tank;
  tank.phrase = "tank";
  tank.languages = {"en"};
  tank.translations = {{"ko", "탱커"}, {"ja", "タンク"}};
  ASSERT_TRUE(manager()->add_user_hotword(tank));
  const auto vocabulary = ports_->user_vocabulary();
  ASSERT_EQ(vocabulary.size(), 1u);
  EXPECT_EQ(vocabulary[0].phrase, "tank");
  EXPECT_EQ(vocabulary[0].languages, std::vector<std::string>{"en"});
  EXPECT_EQ(vocabulary[0].translations,
            (std::vector<std::pair<std::string, std::string>>{{"ja", "タンク"}, {"ko", "탱커"}}));
}

}  // namespace
}  // namespace kavrel::pipeline
