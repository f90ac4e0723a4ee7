// Engine start-up: numbering and registry entries, the selector seeding and the settings an
// engine starts with.

#include "engine/startup.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/asr/mode_selector.h"
#include "engine/audio/mute_state.h"
#include "engine/engine_registry.h"
#include "engine/host/host_hooks.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::testing {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = runtime::Runtime::create().value().release(); }

  startup::EngineBuilder builder(std::optional<records::EngineSettings> settings = std::nullopt) {
    startup::EngineBuilder b;
    b.hooks = std::make_shared<host::HostHooks>(nullptr, nullptr, nullptr);
    b.runtime = runtime_;
    b.settings = std::move(settings);
    return b;
  }

  static inline runtime::Runtime* runtime_ = nullptr;
};

TEST_F(StartupTest, EnginesAreNumberedAndRegisteredUntilReleased) {
  const std::size_t before = engine::registry::size();
  auto first = startup::init_session_services(builder());
  auto second = startup::init_session_services(builder());
  EXPECT_EQ(second->id(), first->id() + 1);
  EXPECT_EQ(engine::registry::size(), before + 2);

  EXPECT_FALSE(engine::registry::any_busy());
  second->busy() = true;
  EXPECT_TRUE(engine::registry::any_busy());

  engine::registry::release_owned(second->id());
  EXPECT_EQ(engine::registry::size(), before + 1);
  EXPECT_FALSE(engine::registry::any_busy());
  first.reset();  // the last reference: its entry goes too
  EXPECT_EQ(engine::registry::size(), before);
}

TEST_F(StartupTest, SelectorPrefersQwenUnlessTheTierIsExactlyLegacy) {
  struct Case {
    std::optional<std::string> tier;  // none: no settings from the host
    bool prefer_qwen;
  };
  const Case cases[] = {{std::nullopt, true}, {"standard", true}, {"legacy", false}, {"Legacy", true}, {"legacy ", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier.value_or("(no settings)"));
    std::optional<records::EngineSettings> settings;
    if (c.tier) {
      settings.emplace();
      settings->models.asr_mode = *c.tier;
    }
    CapturedLog log(log::Level::info);
    auto engine = startup::init_session_services(builder(settings));
    EXPECT_EQ(engine->mode_selector().prefer_qwen(), c.prefer_qwen);
    int seeded = 0;
    for (const auto& line : log.snapshot())
      seeded += line.find("[ASR-MODE] selector seeded with prefer_qwen=true (host settings)") != std::string::npos;
    EXPECT_EQ(seeded, c.prefer_qwen ? 1 : 0);
  }
}

TEST_F(StartupTest, SessionTierLegacyChoiceKeepsTheSelectorDefault) {
  asr::g_session_tier_legacy = true;
  auto engine = startup::init_session_services(builder());
  asr::g_session_tier_legacy = false;
  EXPECT_FALSE(engine->mode_selector().prefer_qwen());
}

TEST_F(StartupTest, EngineStartsWithTheHostSettingsOrTheDefaults) {
  records::EngineSettings given;
  given.languages.native = "ja";
  given.models.mt_model_id = "cloud";
  EXPECT_EQ(startup::init_session_services(builder(given))->initial_settings(), given);
  EXPECT_EQ(startup::init_session_services(builder())->initial_settings(), records::EngineSettings{});
}

TEST_F(StartupTest, MuteStateIsInMemoryUnlessPersistenceIsAsked) {
  auto engine = startup::init_session_services(builder());
  EXPECT_FALSE(engine->mute_state().persists());
  EXPECT_EQ(engine->mute_state().current(), std::nullopt);
}

}  // namespace
}  // namespace kavrel::testing
