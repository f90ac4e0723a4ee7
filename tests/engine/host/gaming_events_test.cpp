// Gaming-mode fan-out, game-detection events and the loading events, as the host's sink sees them.

#include "engine/host/gaming_events.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::host {
namespace {

using json::Value;

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const Value& payload) override { events.emplace_back(std::string(name), payload); }
  std::vector<std::pair<std::string, Value>> events;
};

TEST(GameDetectionEvents, EveryKindWithItsKeys) {
  namespace d = detection;
  const struct {
    GameDetectionEvent event;
    const char* json;
  } cases[] = {
      {{d::GameStarted{"valorant", "Valorant", "VALORANT.exe", 4242}},
       R"({"display_name":"Valorant","game_id":"valorant","pid":4242,"process_name":"VALORANT.exe","type":"game_started"})"},
      {{d::GameStopped{"valorant", "Valorant", 3600}},
       R"({"display_name":"Valorant","duration_secs":3600,"game_id":"valorant","type":"game_stopped"})"},
      {{d::ProfileLoaded{"lol", 12, 85}},
       R"({"game_id":"lol","load_time_ms":85,"npc_count":12,"type":"profile_loaded"})"},
      {{d::ProfileUnloaded{"lol"}}, R"({"game_id":"lol","type":"profile_unloaded"})"},
      {{d::ManualOverrideSet{"dota_2"}}, R"({"game_id":"dota_2","type":"manual_override_set"})"},
      {{d::ManualOverrideCleared{}}, R"({"type":"manual_override_cleared"})"},
      {{d::ServiceStarted{2000}}, R"({"poll_interval_ms":2000,"type":"service_started"})"},
      {{d::ServiceStopped{}}, R"({"type":"service_stopped"})"},
      {{d::DetectionError{"process list unavailable"}},
       R"({"message":"process list unavailable","type":"detection_error"})"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ASSERT_TRUE(emit_game_detection(sink, c.event));
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "game-detection-event");
    EXPECT_EQ(sink.events[0].second.dump(), c.json);
  }
  // A payload that cannot be written is not emitted and the caller gets the reason.
  RecordingSink sink;
  auto bad = emit_game_detection(sink, {d::DetectionError{"\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("serialize 'game-detection-event': ", 0), 0u) << bad.error();
  EXPECT_TRUE(sink.events.empty());
}

TEST(LoadingEvents, NamesAndPayloads) {
  RecordingSink sink;
  emit_hotword_loading_started(sink, "en", HotwordSource::Fresh);
  emit_hotword_loading_started(sink, "ja", HotwordSource::Disk);
  emit_hotword_loaded(sink, "ja", 340, 27);
  emit_profile_loading_started(sink, "genshin", "zh", ProfileSource::Download);
  emit_profile_loading_started(sink, "genshin", "zh", ProfileSource::Disk);
  emit_profile_load_error(sink, "genshin", "zh", "checksum mismatch", ProfileLoadStage::Check);
  emit_profile_load_error(sink, "genshin", "zh", "timed out", ProfileLoadStage::Download);
  emit_profile_load_error(sink, "genshin", "zh", "bad file", ProfileLoadStage::Load);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"hotword-loading-started", R"({"language":"en","source":"fresh"})"},
      {"hotword-loading-started", R"({"language":"ja","source":"disk"})"},
      {"hotword-loaded", R"({"hotwordCount":340,"language":"ja","loadTimeMs":27})"},
      {"profile-loading-started", R"({"game_id":"genshin","language":"zh","source":"download"})"},
      {"profile-loading-started", R"({"game_id":"genshin","language":"zh","source":"disk"})"},
      {"profile-load-error", R"({"error":"checksum mismatch","game_id":"genshin","language":"zh","stage":"check"})"},
      {"profile-load-error", R"({"error":"timed out","game_id":"genshin","language":"zh","stage":"download"})"},
      {"profile-load-error", R"({"error":"bad file","game_id":"genshin","language":"zh","stage":"load"})"},
  };
  ASSERT_EQ(sink.events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sink.events[i].first, expected[i].first);
    EXPECT_EQ(sink.events[i].second.dump(), expected[i].second);
  }
}

TEST(GamingModeFanOut, ListenersAndHostEachGetTheEventWithoutTheOther) {
  const Value event = {{"type", "game_changed"}, {"game_id", "valorant"}};

  // Listeners but no host sink: the listeners see it, nothing is emitted.
  {
    auto [tx, rx] = runtime::broadcast<Value>(4);
    SharedSinkSlot slot;
    emit_gaming_mode_event(tx, slot, event);
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, event);
  }
  // A host sink and no listener: both host events arrive.
  {
    auto channel = runtime::broadcast<Value>(4);
    auto tx = std::move(channel.first);
    { auto drop = std::move(channel.second); }
    SharedSinkSlot slot;
    auto sink = std::make_shared<RecordingSink>();
    slot.set(sink);
    emit_gaming_mode_event(tx, slot, event);
    ASSERT_EQ(sink->events.size(), 2u);
    EXPECT_EQ(sink->events[0].first, "gaming-mode-event");
    EXPECT_EQ(sink->events[0].second, event);
    EXPECT_EQ(sink->events[1].first, "npc-state");
    EXPECT_EQ(sink->events[1].second, (Value{{"kind", "event"}, {"event", event}}));
  }
  // An event that cannot be written reaches the listeners but not the host.
  {
    auto [tx, rx] = runtime::broadcast<Value>(4);
    SharedSinkSlot slot;
    auto sink = std::make_shared<RecordingSink>();
    slot.set(sink);
    emit_gaming_mode_event(tx, slot, Value{{"type", "\xff"}});
    EXPECT_TRUE(rx.try_recv());
    EXPECT_TRUE(sink->events.empty());
  }
}

}  // namespace
}  // namespace kavrel::host
