// Screen presets: the preset file of a game's screen_chat pack read, cached by its file stamp,
// compiled, and the region chosen for a window.

#include "engine/ocr/frame/screen_preset.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log/log.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::ocr {
namespace {

namespace fs = std::filesystem;
namespace sp = screen_preset;
using records::ScreenRect;
using resources::packs::parse_screen_preset;

// Upscale 3.5 is a value the parser accepts but from_file lowers. "extra" holds a flat list of
// plain values, which handling allows; a list within a list is refused in the table of refused
// documents.
const char* kChatPreset = R"({"schema": 1, "game": "arena",
  "preprocessing": {"upscale": 3.5, "invert": true},
  "regions": [{"mode": "chat", "aspect": "16:9", "x": 0.0, "y": 0.6, "w": 0.3, "h": 0.3, "label": "chat"}],
  "chat": {"channel_tags": ["Team"], "system": ["{text} has joined the game."]},
  "handling": {"mode": "chat", "drop_notices": false, "translate_names": true, "extra": [1, "two", true]}})";

// Gives each test its own pack root, with helpers that place a preset file with a chosen
// modification time.
class Presets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("ocr-preset-");
    ASSERT_TRUE(dir) << dir.error();
    // TempDir comes out of create() as a result that can fail, so the member is an optional filled
    // here; root() must not be called before SetUp has succeeded.
    dir_.emplace(std::move(*dir));
  }
  fs::path root() const { return dir_->path(); }
  fs::path file(std::string_view game) const { return root() / "screen_chat" / std::string(game) / "preset.json"; }
  // The time is set after the write, since writing would stamp the file with the current time. The
  // cache tests rely on the exact time to keep or change the file's stamp.
  void put(std::string_view game, std::string_view text, fs::file_time_type when) {
    testing::write_file(file(game), text);
    fs::last_write_time(file(game), when);
  }
  std::optional<testing::TempDir> dir_;
};

// For texts that are meant to parse. A refusal is recorded as a test failure with its reason, and
// an empty document is returned so that the caller can carry on.
ScreenPresetDocument document(std::string_view text, std::string_view game = "arena") {
  auto doc = parse_screen_preset(text, game);
  if (auto* refused = std::get_if<std::string>(&doc)) {
    ADD_FAILURE() << *refused;
    return {};
  }
  return std::get<ScreenPresetDocument>(doc);
}

TEST(ScreenPresetPath, OnlyValidGameIdsHaveAPath) {
  // Ids hold lower-case letters, digits and underscores, do not start with an underscore, and have
  // 1 to 64 characters: 64 pass and 65 fail. Refusing "../x" keeps an id from leading out of the
  // pack folder.
  const std::pair<std::string, bool> cases[] = {
      {"arena", true}, {"9lives", true}, {"a_b_1", true}, {std::string(64, 'g'), true},
      {"_common", false}, {"_arena", false}, {"Arena", false}, {"are-na", false}, {"", false},
      {std::string(65, 'g'), false}, {"../x", false},
  };
  for (const auto& [id, has] : cases) {
    auto path = resources::packs::screen_preset_path("/packs", id);
    EXPECT_EQ(path.has_value(), has) << id;
    if (path) {
      EXPECT_EQ(*path, fs::path("/packs/screen_chat") / id / "preset.json");
    }
  }
}

TEST(ScreenPresetFile, RefusesDocumentsThisBuildCannotUse) {
  // Each text is paired with a piece of the reason it must give. An upscale of 1 changes nothing,
  // so alone it configures nothing. The region at x 0.5 with w 0.6 ends at 1.1, past the right
  // edge, and a width of 0.005 is below the minimum of 0.01. A repeated key is refused rather than
  // letting one of the two win.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"game": "arena", "handling": {"mode": "chat"}})", "schema"},
      {R"({"schema": 2, "game": "arena", "handling": {"mode": "chat"}})", "schema"},
      {R"({"schema": 1, "game": "other", "handling": {"mode": "chat"}})", "another game"},
      {R"({"schema": 1, "game": "arena"})", "configures nothing"},
      {R"({"schema": 1, "game": "arena", "preprocessing": {"upscale": 1}})", "configures nothing"},
      {R"({"schema": 1, "game": "arena", "preprocessing": {"upscale": 4.5}})", "upscale"},
      {R"({"schema": 1, "game": "arena", "handling": {"mode": null}})", "handling"},
      {R"({"schema": 1, "game": "arena", "handling": {"Mode": "chat"}})", "handling"},
      {R"({"schema": 1, "game": "arena", "handling": {"m": [[1]]}})", "handling"},
      {R"({"schema": 1, "game": "arena", "regions": [{"mode": "chat", "x": 0.5, "y": 0, "w": 0.6, "h": 0.5}]})",
       "past"},
      {R"({"schema": 1, "game": "arena", "regions": [{"mode": "chat", "x": 0, "y": 0, "w": 0.005, "h": 0.5}]})",
       "0.01"},
      {R"({"schema": 1, "game": "arena", "regions": [{"mode": "hud", "x": 0, "y": 0, "w": 0.5, "h": 0.5}]})",
       "mode"},
      {R"({"schema": 1, "game": "arena", "handling": {"mode": "chat"}, "handling": {}})", "duplicate"},
      {R"({"schema": 1, "game": "arena", "handling": {"mode": "chat"}} x)", "preset: "},
      {R"([1, "arena"])", "not a JSON object"},
  };
  for (const auto& [text, reason] : cases) {
    auto doc = parse_screen_preset(text, "arena");
    // The parser returns either a document or the reason as a string; std::get below would throw
    // if it held a document.
    ASSERT_TRUE(std::holds_alternative<std::string>(doc)) << text;
    EXPECT_NE(std::get<std::string>(doc).find(reason), std::string::npos) << text << " -> " << std::get<std::string>(doc);
  }
}

TEST(ScreenPresetFile, FromFileTakesTheSwitchesUpscaleAndChatSection) {
  const ScreenPreset p = ScreenPreset::from_file(document(kChatPreset));
  EXPECT_EQ(p.game, "arena");
  EXPECT_EQ(p.upscale, 2.0F);  // 3.5 in the file, at most 2
  EXPECT_TRUE(p.invert);
  EXPECT_EQ(p.mode, PresetMode::Chat);
  // The switch is an optional, so this also fails when it is unset: a false written in the file is
  // not the same as a missing one, which the second preset below leaves empty.
  EXPECT_EQ(p.drop_notices, false);
  EXPECT_EQ(p.translate_names, true);
  ASSERT_EQ(p.regions.size(), 1u);
  // "16:9" is stored as bucket 2, the number aspect_bucket gives for 1920x1080.
  EXPECT_EQ(p.regions[0].aspect, 2);
  EXPECT_EQ(p.regions[0].label, "chat");
  ASSERT_TRUE(p.grammar);
  EXPECT_EQ(p.grammar->game, "arena");
  // "drop_notices" false: the game's notice reads as an ordinary chat line.
  EXPECT_FALSE(chat_grammar::is_system_notice(*p.grammar, "Alice has joined the game."));

  // The same notice pattern without a handling section: with drop_notices unset, the line is still
  // recognised as a system notice.
  const ScreenPreset kept = ScreenPreset::from_file(
      document(R"({"schema": 1, "game": "arena", "chat": {"system": ["{text} has joined the game."]}})"));
  ASSERT_TRUE(kept.grammar);
  EXPECT_TRUE(chat_grammar::is_system_notice(*kept.grammar, "Alice has joined the game."));
  EXPECT_EQ(kept.upscale, 1.0F);  // no preprocessing
  EXPECT_FALSE(kept.invert);
  EXPECT_FALSE(kept.mode);
  EXPECT_FALSE(kept.drop_notices);
}

TEST(ScreenPresetFile, AChatSectionThatDoesNotCompileLeavesThePresetWithoutAGrammar) {
  // Has to exist before from_file runs, or the warning would be missed.
  testing::CapturedLog log(log::Level::warn);
  std::string tags = "[";
  // Builds 600 distinct tags, "t0" to "t599". The parser takes them, since document() would report
  // a refusal; it is compiling the grammar that fails.
  for (int i = 0; i < 600; ++i) tags += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  tags += "]";
  const ScreenPreset p = ScreenPreset::from_file(document(
      R"({"schema": 1, "game": "arena", "handling": {"mode": "screen"}, "chat": {"channel_tags": )" + tags + "}}"));
  EXPECT_FALSE(p.grammar);
  // Only the grammar is lost; the rest of the preset stays in use.
  EXPECT_EQ(p.mode, PresetMode::Screen);
  EXPECT_TRUE(log.contains("[Auto OCR] Preset chat section not usable"));
}

TEST(ScreenPresetRegion, AspectBuckets) {
  // The buckets allow for real screens that miss the exact ratio: 2560x1080 (2.37) and 3440x1440
  // (2.39) share bucket 3. 1280x1024 is 1.25, not close enough to the 1.33 of bucket 0, and falls
  // into kAspectOther.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint8_t> cases[] = {
      {1024, 768, 0}, {1680, 1050, 1}, {1920, 1080, 2}, {2560, 1080, 3}, {3440, 1440, 3},
      {5120, 1440, 4}, {1280, 1024, sp::kAspectOther}, {1000, 1000, sp::kAspectOther},
  };
  for (const auto& [w, h, bucket] : cases) EXPECT_EQ(sp::aspect_bucket(w, h), bucket) << w << "x" << h;
}

// All regions get the same fractions, so they differ just in what the choice looks at. An empty
// list of window modes fits every mode; space 0 measures from the window and 1 from the display.
PresetRegion region(std::uint8_t mode, std::uint8_t aspect, std::string label, std::vector<std::uint8_t> modes = {},
                    std::uint8_t space = 0) {
  PresetRegion r;
  r.mode = mode;
  r.aspect = aspect;
  r.space = space;
  r.x = 0.1;
  r.y = 0.5;
  r.w = 0.25;
  r.h = 0.25;
  r.window_modes = std::move(modes);
  r.label = std::move(label);
  return r;
}

TEST(ScreenPresetRegion, PicksTheBestRegionForTheWindow) {
  // A region for the exact aspect beats one for any aspect, and one naming the current window mode
  // beats one that names none. A region whose list lacks the current mode is out altogether: a
  // fullscreen 2560x1080 window gets "any", not "21:9 windowed".
  const std::vector<PresetRegion> regions = {
      region(0, sp::kAspectAny, "any"),
      region(0, 2, "16:9"),
      region(0, 2, "16:9 fullscreen", {sp::kFullscreen}),
      region(0, 3, "21:9 windowed", {sp::kWindowed}),
      region(1, 2, "screen 16:9"),
      region(0, sp::kAspectAny, "monitor", {sp::kBorderless}, 1),
  };
  // Differs from every window below in size, so a rectangle measured from the wrong base shows up.
  const ScreenRect display{0, 0, 3840, 2160};
  struct Case {
    ScreenRect window;
    std::uint8_t mode, window_mode;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {{100, 50, 1920, 1080}, 0, sp::kUnknownWindowMode, "16:9"},
      {{100, 50, 1920, 1080}, 0, sp::kFullscreen, "16:9 fullscreen"},
      {{100, 50, 1920, 1080}, 0, sp::kWindowed, "16:9"},
      {{0, 0, 2560, 1080}, 0, sp::kWindowed, "21:9 windowed"},
      {{0, 0, 2560, 1080}, 0, sp::kFullscreen, "any"},
      {{0, 0, 1280, 1024}, 0, sp::kUnknownWindowMode, "any"},
      {{0, 0, 1280, 1024}, 0, sp::kBorderless, "monitor"},
      {{100, 50, 1920, 1080}, 1, sp::kUnknownWindowMode, "screen 16:9"},
      {{0, 0, 1280, 1024}, 1, sp::kUnknownWindowMode, std::nullopt},
      {{0, 0, 0, 1024}, 0, sp::kUnknownWindowMode, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = sp::pick_region(regions, c.mode, c.window, c.window_mode, display);
    ASSERT_EQ(got.has_value(), c.label.has_value()) << c.label.value_or("none");
    if (!got) continue;
    // Finds the expected region by its label, so labels in the list must be unique.
    const PresetRegion& r = *std::ranges::find(regions, *c.label, &PresetRegion::label);
    const ScreenRect& base = r.space == 0 ? c.window : display;
    // For the window at 100,50 of 1920x1080 this is x 100 + 192 = 292, y 50 + 540 = 590, 480 wide
    // and 270 high. The monitor region gives 384, 1080, 960 and 540.
    EXPECT_EQ(*got, (ScreenRect{base.x + static_cast<std::int32_t>(std::round(0.1 * base.width)),
                                base.y + static_cast<std::int32_t>(std::round(0.5 * base.height)),
                                static_cast<std::uint32_t>(std::round(0.25 * base.width)),
                                static_cast<std::uint32_t>(std::round(0.25 * base.height))}))
        << *c.label;
  }
  EXPECT_FALSE(sp::pick_region({}, 0, {0, 0, 1920, 1080}, 0, display));
}

TEST(ScreenPresetRegion, EdgesAreClampedIntoTheBase) {
  // A region one hundredth wide that ends exactly at the right edge, where rounding could push it
  // out of the base. In the second call below, x would be 2147483600 + 99, which is past the
  // largest 32-bit value.
  PresetRegion r = region(0, sp::kAspectAny, "edge");
  r.x = 0.99;
  r.w = 0.01;
  r.y = 0.0;
  r.h = 1.0;
  // round(0.99 * 50) = 50 is cut to 49; the width is what is left, 1.
  EXPECT_EQ(sp::pick_region({r}, 0, {10, 20, 50, 40}, 0, {}), (ScreenRect{59, 20, 1, 40}));
  // A base near the 32-bit limit saturates.
  EXPECT_EQ(sp::pick_region({r}, 0, {2147483600, 0, 100, 40}, 0, {})->x, 2147483647);
  // A monitor region on a display of zero size has no rectangle.
  r.space = 1;
  // The window has a size here; what counts is the base the region is measured from.
  EXPECT_FALSE(sp::pick_region({r}, 0, {0, 0, 50, 40}, 0, {0, 0, 0, 0}));
}

TEST_F(Presets, InvalidIdsAndNoRootHaveNoPreset) {
  ScreenPresets store(root());
  for (const char* id : {"_common", "Arena", "are-na"}) {
    // The file really exists under each invalid id, so it is the id that is refused and not a
    // missing file.
    put(id, kChatPreset, fs::file_time_type::clock::now());
    EXPECT_FALSE(store.load(id)) << id;
  }
  EXPECT_FALSE(store.load(std::string(65, 'a')));
  put("arena", kChatPreset, fs::file_time_type::clock::now());
  EXPECT_FALSE(ScreenPresets(std::nullopt).load("arena"));
  // The counterpart: the same file loads once the id is valid and there is a root, so the refusals
  // above are not due to its content.
  EXPECT_TRUE(store.load("arena"));
}

TEST_F(Presets, FollowsTheFileByModificationTimeAndSize) {
  testing::CapturedLog log(log::Level::info);
  ScreenPresets store(root());
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // A missing file must not be remembered for good: the next load, after the file is written, has
  // to find it.
  EXPECT_FALSE(store.load("arena"));  // no file yet

  put("arena", R"({"schema": 1, "game": "arena", "handling": {"mode": "chat"}})", when);
  auto first = store.load("arena");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mode, PresetMode::Chat);
  EXPECT_TRUE(log.contains("[Auto OCR] Screen chat preset loaded"));
  EXPECT_EQ(store.load("arena"), first);  // cached: the same shared preset

  // Same time and size: not read again, though the content changed.
  put("arena", R"({"schema": 1, "game": "arena", "handling": {"mode": "none"}})", when);
  // "chat" and "none" have the same length, so the file keeps its size as well as its time, and
  // the stamp is all that load compares.
  EXPECT_EQ(store.load("arena"), first);

  // A new time reloads it; the old preset stays valid for whoever holds it.
  put("arena", R"({"schema": 1, "game": "arena", "handling": {"mode": "none"}})", when + std::chrono::seconds(1));
  auto second = store.load("arena");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // The mode "none" leaves the field empty, which also shows that the new text was read.
  EXPECT_FALSE(second->mode);
  EXPECT_EQ(first->mode, PresetMode::Chat);

  // A new size at the same time reloads it too.
  put("arena", R"({"schema": 1, "game": "arena", "handling": {"mode": "screen"}})", when + std::chrono::seconds(1));
  // "screen" is two letters longer than "none", so the size differs though the time does not:
  // either half of the stamp is enough for a reload.
  auto third = store.load("arena");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->mode, PresetMode::Screen);

  // Removed: no preset any more.
  fs::remove(file("arena"));
  // The file is looked at on each load, so a cached preset is not handed out after its file is
  // gone.
  EXPECT_FALSE(store.load("arena"));
}

TEST_F(Presets, AnUnusableFileIsNotReadAgainUntilItChanges) {
  testing::CapturedLog log(log::Level::warn);
  ScreenPresets store(root());
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Fills a text with spaces to 96 bytes, so that two different presets have the same size; JSON
  // allows the trailing spaces. A text longer than 96 would be cut.
  auto padded = [](std::string text) {
    text.resize(96, ' ');
    return text;
  };
  put("arena", padded(R"({"schema": 1, "game": "arena"})"), when);
  EXPECT_FALSE(store.load("arena"));
  EXPECT_TRUE(log.contains("[PACKS] Screen chat preset not usable; reading without one"));
  // Made usable with the same time and size: the cached verdict stands.
  put("arena", padded(R"({"schema": 1, "game": "arena", "preprocessing": {"invert": true}})"), when);
  EXPECT_FALSE(store.load("arena"));
  // Only the time moves; the content is the usable text already written above, now read for the
  // first time.
  fs::last_write_time(file("arena"), when + std::chrono::seconds(1));
  auto p = store.load("arena");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->invert);
  // A folder where the file should be counts as missing.
  fs::create_directories(file("other"));
  EXPECT_FALSE(store.load("other"));
}

}  // namespace
}  // namespace kavrel::ocr
