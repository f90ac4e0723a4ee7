// The creation options of an engine: the document the application writes is
// the one the engine reads.

#include "core/contract/engine_options.h"

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::ops {
namespace {

using json::Value;

TEST(EngineOptionsRecord, TheHostsCreationDocumentReadsAsTheEnginesConfig) {
  EngineOptions options;
  options.api_base = "https://api.kavrel.test";  // a host-record text: never in the document
  options.distribution = "steam";
  options.settings = std::make_shared<const Value>(json::to_value(::kavrel::records::EngineSettings{}));
  options.extra = std::make_shared<const Value>(Value{{"frame_source", "host"}, {"distribution", "standalone"}});
  options.persist_audio_mute = true;
  const auto doc = options.create_document();
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(doc->contains("api_base"));
  const auto config = json::from_value<CreateConfig>(*doc);
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->distribution, "steam");  // the option wins over `extra`
  EXPECT_EQ(config->settings, ::kavrel::records::EngineSettings{});
  EXPECT_TRUE(config->persist_audio_mute);
  EXPECT_EQ(config->frame_source, OutputSide::Host);
  EXPECT_EQ(config->voice_output, std::nullopt);
  EXPECT_EQ(config->dev_recording, std::nullopt);
}

TEST(EngineOptionsRecord, TheEngineRefusesWhatItDoesNotKnow) {
  EngineOptions options;
  options.extra = std::make_shared<const Value>(Value{{"owned_slots_typo", 1}});
  const auto config = json::from_value<CreateConfig>(*options.create_document());
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().text().starts_with("unknown field `owned_slots_typo`")) << config.error().text();
  // A false audio-mute choice and no other key give no document at all.
  EXPECT_EQ(EngineOptions{}.create_document(), std::nullopt);
}

}  // namespace
}  // namespace kavrel::ops
