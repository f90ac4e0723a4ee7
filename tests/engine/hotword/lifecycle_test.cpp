// The hotword manager's initialisation into its slot and the per-language export
// cache with the events the host receives.

#include "engine/hotword/lifecycle.h"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::hotword {
namespace {

namespace stdfs = std::filesystem;

// Keeps each event as one string, the name, a space and the dumped payload, so a test can compare
// both at once or just a prefix or suffix.
class Events final : public host::EventSink {
 public:
  // The lock is needed because the runtime has two worker threads and an event may be emitted from
  // one of them while the test thread holds the list.
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::string(name) + " " + payload.dump());
  }
  // The exchange empties the list under the lock, so a call returns only the events since the
  // previous one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class HotwordLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::TempDir::create("hotword-lifecycle-");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    runtime::RuntimeOptions options;
    options.name = "hotword-test";
    options.worker_threads = 2;
    rt_ = std::move(runtime::Runtime::create(options).value());
    slot_ = std::make_shared<HotwordManagerSlot>();
    // The first callable reports no running processes, so no context dictionary joins the set by
    // way of a running program. The second names the folder whose data/hotwords part the tests
    // below fill with game files.
    env_ = {[] { return std::vector<std::string>{}; }, [this] { return tmp_->path() / "home"; }};
  }

  // Blocks the test thread until the awaitable has finished. The value() here unwraps the
  // runtime's own result; what is returned is the operation's result, which the caller still has
  // to check.
  template <class A>
  auto run(A awaitable) {
    return rt_->block_on(std::move(awaitable)).value();
  }

  // Declared first and so destroyed last: the runtime and the slot are gone before the folder's
  // owner is.
  std::optional<testing::TempDir> tmp_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<HotwordManagerSlot> slot_;
  ManagerEnvironment env_;
  Events events_;
};

TEST_F(HotwordLifecycleTest, InitialisesOnceAndLeavesAFilledSlotAlone) {
  const stdfs::path dir = tmp_->path() / "a" / "hotwords";
  auto first = run(initialize_manager(dir.string(), *slot_, false, env_));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->initialized_now);
  EXPECT_TRUE(stdfs::is_directory(dir));
  // Puts a file under the name of a built-in dictionary, so the second call would have something
  // to remove if it did the work again.
  testing::write_file(dir / "overwatch.yaml", "x");
  auto second = run(initialize_manager(dir.string(), *slot_, true, env_));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->initialized_now);
  EXPECT_TRUE(stdfs::exists(dir / "overwatch.yaml"));  // deployed copies not removed the second time

  // A regular file in the parent's place makes creating the folder fail whatever rights the test
  // runs with.
  testing::write_file(tmp_->path() / "file", "x");
  HotwordManagerSlot other;
  auto refused = run(initialize_manager((tmp_->path() / "file" / "sub").string(), other, false, env_));
  ASSERT_FALSE(refused);
  // Only the prefix is compared, since the rest is expected to depend on the system's error text.
  EXPECT_TRUE(refused.error().starts_with("Failed to create hotwords directory: ")) << refused.error();
}

TEST_F(HotwordLifecycleTest, CachedExportIsReusedUntilTheSetChanges) {
  // The lifecycle shares the slot and does not need a manager in it yet, so it can be built before
  // the initialisation.
  HotwordLifecycle lifecycle(slot_);
  // The load fails before any event goes out, yet the language is remembered. The reload further
  // down depends on that, because it is given no language itself.
  auto early = run(lifecycle.load_for_language("en", *rt_, events_));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "HotwordManager not initialized");
  EXPECT_TRUE(events_.take().empty());
  EXPECT_EQ(lifecycle.current_language(), "en");

  ASSERT_TRUE(run(initialize_manager((tmp_->path() / "hw").string(), *slot_, false, env_)));
  // A reload after the late initialisation exports the language asked for before.
  ASSERT_TRUE(run(lifecycle.reload_dictionaries(*rt_, events_)));
  auto seen = events_.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"(hotword-loading-started {"language":"en","source":"fresh"})");
  // The count depends on the built-in dictionaries, so the comparison stops before the number.
  EXPECT_TRUE(seen[1].starts_with(R"(hotword-loaded {"hotwordCount":)")) << seen[1];
  auto text = lifecycle.cached_hotwords("en");
  // Two things are checked: that the cache has an entry for the language, and that the entry's
  // pointer holds a text.
  ASSERT_TRUE(text && *text);
  EXPECT_NE((*text)->find("GG :2.5\n"), std::string::npos) << **text;  // the built-in base dictionary
  // The cache key is compared with its case, so "EN" does not find the entry for "en".
  EXPECT_FALSE(lifecycle.cached_hotwords("EN"));

  ASSERT_TRUE(run(lifecycle.load_for_language("en", *rt_, events_)));
  seen = events_.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"(hotword-loading-started {"language":"en","source":"disk"})");
  // A load answered from the cache reports a time of exactly 0, which lets the payload's end be
  // compared literally.
  EXPECT_TRUE(seen[1].ends_with(R"("language":"en","loadTimeMs":0})")) << seen[1];

  // A runtime hotword changes the fingerprint: the next load is fresh again.
  auto manager = *rt_->block_on(slot_->lock()).value();
  // The change is made inside the callback and ends with update_fingerprint, since the cached
  // export is judged by the fingerprint and not by the entries themselves.
  manager->with_set([](HotwordSet& set, auto&) {
    // No languages are set, so the entry counts for every language and reaches the English export.
    HotwordEntry e;
    e.phrase = "Zenyatta";
    set.insert(std::move(e), false);
    set.update_fingerprint();
  });
  ASSERT_TRUE(run(lifecycle.load_for_language("en", *rt_, events_)));
  seen = events_.take();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], R"(hotword-loading-started {"language":"en","source":"fresh"})");
  EXPECT_NE((*lifecycle.cached_hotwords("en"))->find("ZENYATTA :"), std::string::npos);
}

TEST_F(HotwordLifecycleTest, ReloadWithoutALanguageExportsNothing) {
  HotwordLifecycle lifecycle(slot_);
  ASSERT_TRUE(run(initialize_manager((tmp_->path() / "hw").string(), *slot_, false, env_)));
  EXPECT_TRUE(run(lifecycle.reload_dictionaries(*rt_, events_)));
  EXPECT_TRUE(events_.take().empty());
  EXPECT_FALSE(lifecycle.current_language());
}

// A listener runs once per reload, after the re-export, and the reload waits for it: what it
// reads from the cache is the new set.
TEST_F(HotwordLifecycleTest, ReloadHandsTheNewExportToItsListenerBeforeItReturns) {
  HotwordLifecycle lifecycle(slot_);
  const stdfs::path dir = tmp_->path() / "hw";
  ASSERT_TRUE(run(initialize_manager(dir.string(), *slot_, false, env_)));
  ASSERT_TRUE(run(lifecycle.load_for_language("en", *rt_, events_)));
  std::vector<std::string> handed;
  // The integer's value is unused; the pointer only marks how long the listener may be called.
  // Resetting it below ends that, which works only while the lifecycle holds no owning reference.
  auto owner = std::make_shared<int>(0);
  // Captures the test's locals by reference. That holds because run() blocks until the reload, and
  // with it the listener, is done.
  lifecycle.follow_reloads(owner, [&](host::EventSink&) -> boost::asio::awaitable<void> {
    auto text = lifecycle.cached_hotwords("en");
    handed.push_back(text && *text ? **text : std::string("<none>"));
    co_return;
  });
  // Written after the first load, so JUNGLER can reach the listener only if the reload reads the
  // served folder again before it exports.
  testing::write_file(tmp_->path() / "home" / "data" / "hotwords" / "games" / "arena" / "en.yaml",
                      "metadata: {name: arena, version: '1'}\nhotwords:\n  - {phrase: jungler}\n");
  ASSERT_TRUE(run(lifecycle.reload_dictionaries(*rt_, events_)));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_NE(handed[0].find("JUNGLER :"), std::string::npos) << handed[0];
  // Once its owner is gone, a listener is not called again.
  owner.reset();
  ASSERT_TRUE(run(lifecycle.reload_dictionaries(*rt_, events_)));
  EXPECT_EQ(handed.size(), 1u);
}

// The prompt's words are the language's hotwords without the generic dictionaries' (a game's
// words and the player's, also where the player's word is a generic one); none without any.
TEST_F(HotwordLifecycleTest, PromptWordsLeaveTheGenericDictionariesOut) {
  HotwordLifecycle lifecycle(slot_);
  const stdfs::path dir = tmp_->path() / "hw";
  ASSERT_TRUE(run(initialize_manager(dir.string(), *slot_, false, env_)));
  ASSERT_TRUE(run(lifecycle.load_for_language("en", *rt_, events_)));
  ASSERT_TRUE(lifecycle.cached_hotwords("en"));
  EXPECT_EQ(lifecycle.cached_prompt_words("en"), nullptr);  // the base dictionary alone

  testing::write_file(tmp_->path() / "home" / "data" / "hotwords" / "games" / "arena" / "en.yaml",
                      "metadata: {name: arena, version: '1'}\nhotwords:\n  - {phrase: Hecarim, score: 3.0}\n");
  // "respawn" stands for a player's word that a generic dictionary has too; it must still reach
  // the prompt, as the player's entry.
  testing::write_file(dir / "user_custom.yaml",
                      "metadata: {name: u, version: '1'}\nhotwords:\n  - {phrase: Tryndamere, score: 4.5, "
                      "context: 'user:{}'}\n  - {phrase: respawn, score: 4.5, context: 'user:{}'}\n");
  ASSERT_TRUE(run(lifecycle.reload_dictionaries(*rt_, events_)));
  const auto prompt = lifecycle.cached_prompt_words("en");
  ASSERT_NE(prompt, nullptr);
  // The game's word comes first, then the player's in file order. Phrases are in capitals and
  // scores have one decimal, so 3.0 and 4.5 give ":3.0" and ":4.5".
  EXPECT_EQ(*prompt, "HECARIM :3.0\nTRYNDAMERE :4.5\nRESPAWN :4.5\n");
  const auto all = lifecycle.cached_hotwords("en");
  ASSERT_TRUE(all && *all);
  EXPECT_NE((*all)->find("GG :2.5\n"), std::string::npos);
  // German was never loaded, so there is nothing cached to take words from.
  EXPECT_EQ(lifecycle.cached_prompt_words("de"), nullptr);
}

TEST(HotwordGameResources, IdsPerLanguageWithTheDeltaForceSpelling) {
  EXPECT_EQ(game_hotword_resource_ids("delta_force", "ja"),
            (std::vector<std::string>{"hotword/games/delta_force/ja", "hotword/games/deltaforce/ja"}));
  EXPECT_EQ(game_hotword_resource_ids("overwatch", "en"), std::vector<std::string>{"hotword/games/overwatch/en"});
}

}  // namespace
}  // namespace kavrel::hotword
