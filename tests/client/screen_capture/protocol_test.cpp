// The frame host call's request reader and reply builder.
#include "client/screen_capture/protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace kavrel::client::screen_capture::protocol {
namespace {

// Gives the exact set of keys, so a comparison fails on an extra key as well as on a missing one.
// Order is not checked.
std::set<std::string> keys(const json::Value& v) {
  std::set<std::string> out;
  for (const auto& [k, _] : v.items()) out.insert(k);
  return out;
}

TEST(CaptureReply, KeysFollowTheStatus) {
  // The origin is negative in x, as on a monitor left of the primary one, and must pass through
  // with its sign. The stride of 300 is 100 pixels of three bytes, which matches "rgb8".
  const FrameMeta meta{-10, 20, 100, 50, 300, true};
  const WindowDescription window{"game.exe", std::nullopt, 1, {0, 0, 640, 480}, true};

  const json::Value ok = reply(kOk, meta, std::nullopt, false);
  EXPECT_EQ(keys(ok), (std::set<std::string>{"status", "width", "height", "stride", "format", "origin"}));
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok["width"], 100);
  EXPECT_EQ(ok["stride"], 300);
  EXPECT_EQ(ok["format"], "rgb8");
  EXPECT_EQ(ok["origin"], (json::Value{{"x", -10}, {"y", 20}}));

  const struct {
    std::uint8_t status;
    const char* word;
  } words[] = {{kUnchanged, "unchanged"}, {kOccluded, "occluded"}, {kUnavailable, "unavailable"},
               {kNoFrame, "no_frame"},    {kGone, "gone"},         {7, "gone"}};
  for (const auto& w : words) {
    SCOPED_TRACE(w.word);
    // A frame description is passed in on purpose, to show that the status decides and not the
    // presence of the data.
    const json::Value r = reply(w.status, meta, std::nullopt, false);  // the frame keys are dropped
    EXPECT_EQ(r, (json::Value{{"status", w.word}}));
  }

  // The window keys, unlike the frame keys, do not need an "ok" status. "keep" is written when it
  // is true and left out when false, as the last reply below shows.
  const json::Value occluded = reply(kOccluded, std::nullopt, window, true);
  EXPECT_EQ(keys(occluded), (std::set<std::string>{"status", "game", "window", "keep"}));
  EXPECT_EQ(occluded["game"], "game.exe");
  EXPECT_EQ(occluded["keep"], true);
  EXPECT_EQ(occluded["window"], (json::Value{{"mode", "borderless"},
                                             {"client", {{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}}));
  WindowDescription preferred = window;
  preferred.preferred_name = "The Game";
  // Mode 1 gave "borderless" above; a number outside the known modes is reported as "windowed".
  // The preferred name takes the place of the program name.
  preferred.mode = 7;
  const json::Value named = reply(kOk, std::nullopt, preferred, false);
  EXPECT_EQ(named["game"], "The Game");
  EXPECT_EQ(named["window"]["mode"], "windowed");
  EXPECT_FALSE(named.contains("keep"));
  EXPECT_FALSE(named.contains("width"));  // "ok" without a frame description
}

TEST(CaptureRequestReader, DefaultsArrayFormAndErrors) {
  // Only the source and the area are needed. The rest takes defaults: no session, sequence number
  // 0, no formats and false for the last flag. The unknown key "extra" is ignored, not refused.
  auto minimal = read_request(json::Value::parse(
      R"({"source": "live", "area": {"x": 1, "y": 2, "width": 30, "height": 40}, "purpose": "loop", "extra": 1})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, (Request{std::nullopt, 0, CaptureSourceKind::Live, std::nullopt, {1, 2, 30, 40}, {}, {}, false}));

  // The request is given by position, and its parts may use either form independently: here the
  // area is an array and the origin an object.
  auto full = read_request(json::Value::parse(
      R"(["run-1", 9, "frozen", "sel", [0, 0, 8, 8], {"x": -3, "y": 4}, ["rgb8", "bgra8"], true])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (Request{"run-1", 9, CaptureSourceKind::Frozen, "sel", {0, 0, 8, 8}, {-3, 4},
                            {FrameFormat::Rgb8, FrameFormat::Bgra8}, true}));
  // An explicit null counts as an absent session id.
  auto nulls = read_request(json::Value::parse(R"({"session_id": null, "source": "live", "area": [0, 0, 8, 8]})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->session_id);

  // In order: no source, no area, an unknown source, a negative width, a negative sequence number,
  // an unknown format and a document that is null. Negative values are refused for sizes, while
  // the origin above may be -3.
  for (const char* bad : {R"({"area": [0, 0, 8, 8]})", R"({"source": "live"})", R"({"source": "disk", "area": [0, 0, 8, 8]})",
                          R"({"source": "live", "area": [0, 0, -8, 8]})", R"({"source": "live", "area": [0, 0, 8, 8], "seq": -1})",
                          R"({"source": "live", "area": [0, 0, 8, 8], "formats": ["yuv"]})", "null"}) {
    SCOPED_TRACE(bad);
    auto r = read_request(json::Value::parse(bad));
    // This has to stop the test when a read succeeds, because the next line asks for an error that
    // would not exist.
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
}

}  // namespace
}  // namespace kavrel::client::screen_capture::protocol
