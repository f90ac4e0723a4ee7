// Chat profiles: a game's chat.json from an installed pack or the profile resource, loaded in the
// background, cached per game, retried after a failure or a new pack install.

#include "engine/ocr/chat/chat_profiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/contract/pack_records.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/resource_manager.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::ocr {
namespace {

namespace fs = std::filesystem;
namespace cp = chat_profiles;
using namespace std::chrono_literals;
using resources::AcquireError;
using resources::AcquireRequest;

// The game field says arena, yet the tests load this text under other ids such as res_once, so a
// profile is not refused for naming another game. Its Team tag is how a test proves that this
// grammar was served.
const std::string kProfile = R"({"schema": 1, "game": "arena", "channel_tags": ["Team"]})";

// Answers every acquisition with the folder it was given, or an error.
class ScriptedResources : public resources::UnavailableResourceManager {
 public:
  // Handed out only when the request's ready check accepts it; with no folder, acquire returns the
  // error.
  std::optional<fs::path> folder;
  // Left empty, a failing acquire returns a default AcquireError.
  std::optional<AcquireError> error;
  // Atomic because acquire runs on the runtime's threads while the test thread reads the count.
  std::atomic<int> calls{0};
  // Not atomic, so it is read only after the entry has settled, when acquire is done writing it.
  std::optional<AcquireRequest> last;

  boost::asio::awaitable<std::expected<fs::path, AcquireError>> acquire(AcquireRequest request) override {
    ++calls;
    // Starts as a failure; only a folder that passes the check on the next line turns it into a
    // success.
    std::expected<fs::path, AcquireError> out = std::unexpected(error.value_or(AcquireError{}));
    // Without a ready callback the folder is not given either.
    if (folder && request.ready && request.ready(*folder)) out = *folder;
    // Must come last: the line above still calls request.ready, which the move would take away.
    last = std::move(request);
    co_return out;
  }
};

// Polls instead of waiting on a signal, as loads finish on another thread. The condition is tested
// before the deadline, so one that is already true returns at once, and a load that never ends
// gives false after 30 seconds instead of a hang.
bool eventually(const std::function<bool()>& done) {
  // Real time, not the fixture's now_, which stands still and would never reach a deadline.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("ocr-profiles-");
    // A fatal failure here leaves SetUp, and gtest then skips the test body, so no test runs
    // without its folder.
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    runtime::RuntimeOptions options;
    options.name = "profiles";
    options.worker_threads = 2;
    auto rt = runtime::Runtime::create(options);
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    // Only names the folder; chat.json is there once put_resource has written it.
    resources_->folder = dir_->path() / "resource";
  }
  // The store reads its clock through this fixture, so adding to now_ moves its retry times
  // without sleeping. With no packs path there is no installed pack to find, and loads go to the
  // resource.
  std::shared_ptr<ChatProfiles> store(std::optional<fs::path> packs = std::nullopt) {
    return ChatProfiles::create(std::move(packs), [this] { return now_; });
  }
  // A game without an entry counts as not settled, just like one that is loading. An entry that is
  // already ready or failed returns at once, so this cannot show that a reload of a ready profile
  // has finished.
  bool settled(const ChatProfiles& s, std::string_view game) {
    return eventually([&] {
      auto e = s.entry(game);
      return e && !std::holds_alternative<ChatProfiles::Loading>(*e);
    });
  }
  // Needs folder to be set, so it cannot be used after folder.reset(). A second call replaces the
  // earlier text.
  void put_resource(std::string_view text) { testing::write_file(*resources_->folder / "chat.json", text); }

  // Declared before rt_, so it is destroyed after it and the files outlast the runtime.
  std::optional<testing::TempDir> dir_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<ScriptedResources> resources_ = std::make_shared<ScriptedResources>();
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 100000s;
};

TEST(ChatProfileIds, OnlyValidGameIdsNameAResource) {
  // Lower-case letters and underscores pass up to 64 characters; upper case, a hyphen, an empty id
  // and a 65th character are refused.
  const std::pair<std::string, bool> cases[] = {
      {"arena", true}, {"_x", true}, {std::string(64, 'a'), true},
      {"Arena", false}, {"are-na", false}, {"", false}, {std::string(65, 'a'), false},
  };
  for (const auto& [game, named] : cases) {
    auto id = cp::resource_id(game);
    EXPECT_EQ(id.has_value(), named) << game;
    // EXPECT_EQ does not end the test, so the refused ids need this guard before the value is
    // read.
    if (id) {
      EXPECT_EQ(*id, "ocr_chat/" + game);
    }
  }
}

TEST_F(Profiles, ReadsAProfileFileOrSaysWhyNot) {
  const fs::path p = dir_->path() / "chat.json";
  std::string at_cap = kProfile;
  // Trailing spaces are still valid JSON, so this file is exactly 2 MiB (2 * 1024 * 1024 = 2097152
  // bytes) and must be read. The case with one more space is refused, and its message gives the
  // real size, 2097153.
  at_cap.resize(2097152, ' ');
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {kProfile, ""},
      {at_cap, ""},
      {at_cap + " ", "chat profile is 2097153 bytes"},
      {R"({"schema": 2})", "chat profile schema 2 (this build reads 1)"},
      {R"({"game": "arena"})", "chat profile: "},
      {"{\"schema\": 1, \"game\": \"\xff\"}", "UTF-8"},
  };
  for (const Case& c : cases) {
    testing::write_file(p, c.text);
    auto got = cp::read_profile_file(p);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ((*got)->game, "arena");
    } else {
      ASSERT_FALSE(got);
      // A part of the message is enough, because the text after "chat profile: " depends on what
      // the parser reports.
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
  EXPECT_FALSE(cp::read_profile_file(dir_->path() / "missing.json"));
  // The explicit length 3 keeps the NUL inside the name; built from the bare literal, the string
  // would end after "a".
  EXPECT_EQ(cp::read_profile_file(fs::path(std::string("a\0b", 3))).error(),
            "file name contained an unexpected NUL byte");
  EXPECT_FALSE(cp::has_profile_file(dir_->path() / "nowhere"));
  // The loop's last case left a chat.json with a bad UTF-8 byte here, so this check is about the
  // file being present, not about its content.
  EXPECT_TRUE(cp::has_profile_file(dir_->path()));
}

TEST_F(Profiles, AGameWithoutAResourceIdOrAProfileReadsWithTheGenericGrammar) {
  auto s = store();
  s->refresh(rt_.get(), resources_, "Arena");
  // Upper case gives no resource id, so refresh leaves no entry at all, not even a failed one, and
  // acquires nothing.
  EXPECT_FALSE(s->entry("Arena"));
  EXPECT_EQ(s->grammar_for("Arena"), chat_grammar::generic());
  EXPECT_EQ(s->grammar_for(std::nullopt), chat_grammar::generic());
  EXPECT_EQ(resources_->calls, 0);
}

TEST_F(Profiles, LoadsTheResourceOnceAndServesItsGrammar) {
  testing::CapturedLog log(log::Level::info);
  put_resource(kProfile);
  auto s = store();
  s->refresh(rt_.get(), resources_, "res_once");
  // Whether the first load is still running or already done, this second call must not start
  // another.
  s->refresh(rt_.get(), resources_, "res_once");
  ASSERT_TRUE(settled(*s, "res_once"));
  EXPECT_EQ(resources_->calls, 1);
  ASSERT_TRUE(resources_->last);
  EXPECT_EQ(resources_->last->id, "ocr_chat/res_once");
  EXPECT_EQ(resources_->last->stall_timeout, 120s);
  EXPECT_EQ(resources_->last->queue_wait_cap, 120s);
  auto g = s->grammar_for("res_once");
  ASSERT_NE(g, chat_grammar::generic());
  EXPECT_TRUE(chat_grammar::is_known_tag(*g, chat_grammar::TagList::Channel, "Team"));
  EXPECT_TRUE(log.contains("[Auto OCR] Chat profile ready"));
  // Loaded with the generation unchanged: nothing more is started.
  s->refresh(rt_.get(), resources_, "res_once");
  EXPECT_EQ(resources_->calls, 1);
}

TEST_F(Profiles, AResourceTheManifestDoesNotListFailsQuietlyAndIsTriedAgainAfterHalfAnHour) {
  testing::CapturedLog log(log::Level::warn);
  // With the folder gone, acquire falls through to the error set on the next line.
  resources_->folder.reset();
  resources_->error = AcquireError::not_in_manifest("ocr_chat/unlisted");
  auto s = store();
  s->refresh(rt_.get(), resources_, "unlisted");
  ASSERT_TRUE(settled(*s, "unlisted"));
  EXPECT_TRUE(std::holds_alternative<ChatProfiles::Failed>(*s->entry("unlisted")));
  // The capture starts at warn: a profile that simply does not exist is no reason for a warning,
  // unlike one that is broken.
  EXPECT_FALSE(log.contains("Chat profile unavailable"));

  // One second short of the 1800 s wait, so the failure stands and nothing is acquired.
  now_ += 1799s;
  s->refresh(rt_.get(), resources_, "unlisted");
  EXPECT_EQ(resources_->calls, 1);
  // Exactly 1800 s after the failure: the limit itself already allows the retry.
  now_ += 1s;
  s->refresh(rt_.get(), resources_, "unlisted");
  ASSERT_TRUE(settled(*s, "unlisted"));
  EXPECT_EQ(resources_->calls, 2);
}

TEST_F(Profiles, AProfileThatDoesNotCheckIsLoggedAndLeavesTheGenericGrammar) {
  testing::CapturedLog log(log::Level::warn);
  // The unknown tag text stands in the file so that the last check can show that the log gives the
  // reason but none of the profile's content.
  put_resource(R"({"schema": 2, "channel_tags": ["secret-tag"]})");
  auto s = store();
  s->refresh(rt_.get(), resources_, "schema_two");
  ASSERT_TRUE(settled(*s, "schema_two"));
  EXPECT_TRUE(std::holds_alternative<ChatProfiles::Failed>(*s->entry("schema_two")));
  EXPECT_EQ(s->grammar_for("schema_two"), chat_grammar::generic());
  EXPECT_TRUE(log.contains("[Auto OCR] Chat profile unavailable; generic chat grammar"));
  EXPECT_TRUE(log.contains("chat profile schema 2 (this build reads 1)"));
  EXPECT_FALSE(log.contains("secret-tag"));
}

TEST_F(Profiles, ANewPackInstallReloadsAndABrokenNewProfileKeepsTheOldGrammar) {
  testing::CapturedLog log(log::Level::warn);
  put_resource(kProfile);
  auto s = store();
  s->refresh(rt_.get(), resources_, "reinstalled");
  ASSERT_TRUE(settled(*s, "reinstalled"));
  // Kept to compare with after the failed reload: the same grammar must still be served.
  const SharedChatGrammar first = s->grammar_for("reinstalled");
  ASSERT_NE(first, chat_grammar::generic());

  put_resource("{broken");
  // Without the new generation the loaded entry would be final and the broken file never read.
  resources::packs::bump_chat_generation("reinstalled");
  s->refresh(rt_.get(), resources_, "reinstalled");
  // The old profile stays usable during the reload, so settled would return at once. The second
  // acquisition and then the warning show that the reload has run and failed.
  ASSERT_TRUE(eventually([&] { return resources_->calls == 2; }));
  ASSERT_TRUE(eventually([&] { return log.contains("Chat profile unavailable"); }));
  EXPECT_EQ(s->grammar_for("reinstalled"), first);
  // The failed reload is not repeated: the generation is the same and the clock has not moved.
  s->refresh(rt_.get(), resources_, "reinstalled");
  EXPECT_EQ(resources_->calls, 2);

  // A recent failure is tried again at once after the next install.
  auto other = store();
  // A new store has an empty cache, but the call count goes on from 2 because the resources are
  // shared.
  other->refresh(rt_.get(), resources_, "failed_then_installed");
  ASSERT_TRUE(settled(*other, "failed_then_installed"));
  EXPECT_EQ(resources_->calls, 3);
  other->refresh(rt_.get(), resources_, "failed_then_installed");
  EXPECT_EQ(resources_->calls, 3);
  put_resource(kProfile);
  resources::packs::bump_chat_generation("failed_then_installed");
  other->refresh(rt_.get(), resources_, "failed_then_installed");
  // Holds only if refresh has taken the entry out of its failed state before returning; otherwise
  // settled would accept the old failure.
  ASSERT_TRUE(settled(*other, "failed_then_installed"));
  EXPECT_EQ(resources_->calls, 4);
  EXPECT_NE(other->grammar_for("failed_then_installed"), chat_grammar::generic());
}

TEST_F(Profiles, AnInstalledPackIsReadWithoutTheResourceAndABrokenOneIsNotBackedUp) {
  const fs::path packs = dir_->path() / "data";
  ops::records::PackState state;
  for (const char* game : {"packed", "packed_broken"})
    state.packs[std::string("ocr_chat/") + game] = {"1", "p", "ocr_chat", "sub", 9, {"chat.json"}, 1700000000};
  // The pack must be listed in this state file as well as lie on disk; not_installed below is in
  // neither and gives no path.
  testing::write_file(packs / "secure_packs/state.json", ops::records::pack_state_file_text(state));
  testing::write_file(packs / "ocr_chat/packed/chat.json", kProfile);
  // Valid JSON with a number where the game's name belongs, so it is the profile check that fails,
  // not the parser.
  testing::write_file(packs / "ocr_chat/packed_broken/chat.json", R"({"schema": 1, "game": 7})");
  // A good resource is on offer, so falling back to it would show at the end as a loaded
  // packed_broken and a call count above 0.
  put_resource(kProfile);
  EXPECT_EQ(cp::installed_pack_file(packs, "ocr_chat/packed"), packs / "ocr_chat/packed/chat.json");
  EXPECT_FALSE(cp::installed_pack_file(packs, "ocr_chat/not_installed"));

  auto s = store(packs);
  s->refresh(rt_.get(), resources_, "packed");
  s->refresh(rt_.get(), resources_, "packed_broken");
  ASSERT_TRUE(settled(*s, "packed"));
  ASSERT_TRUE(settled(*s, "packed_broken"));
  EXPECT_NE(s->grammar_for("packed"), chat_grammar::generic());
  EXPECT_TRUE(std::holds_alternative<ChatProfiles::Failed>(*s->entry("packed_broken")));
  EXPECT_EQ(resources_->calls, 0);
}

TEST_F(Profiles, WithoutARuntimeTheGameFailsAtOnce) {
  auto s = store();
  s->refresh(nullptr, resources_, "no_runtime");
  // Read without waiting: with no runtime to load on, the entry is failed by the time refresh
  // returns.
  auto e = s->entry("no_runtime");
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<ChatProfiles::Failed>(*e));
  EXPECT_EQ(resources_->calls, 0);
}

}  // namespace
}  // namespace kavrel::ocr
