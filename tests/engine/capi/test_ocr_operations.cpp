// The screen-recognition operations through the loaded library: their
// argument rules and refusals, the image input rules of recognise-and-
// translate, the host's frames for an area selection (well and badly formed),
// and reading real pictures with the real PP-OCR models.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/sdk_session.h"
#include "devcloud/translate_routes.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/ocr_models/ocr_models.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// An engine whose data folder is a fresh one (no models unless a test lays them out), created
// with or without the host's frames.
class OcrOperations : public ::testing::Test {
 public:
  void SetUp() override {
    auto made = TempDir::create("kavrel-ocr-ops-");
    ASSERT_TRUE(made) << made.error();
    data.emplace(std::move(*made));
    // Must be set before start creates the engine, which takes its data folder from here.
    env.emplace("XDG_DATA_HOME", data->path().string());
  }
  // Not part of SetUp, so that a test can first put models or presets in the data folder. The
  // assertions here leave only this function, not the test that called it.
  void start(bool host_frames) {
    sdk = real_sdk();
    ASSERT_TRUE(sdk);
    host = std::make_unique<TestHost>(sdk);
    ASSERT_EQ(host->create(host_frames ? R"({"frame_source":"host"})" : nullptr), KAVREL_SDK_OK);
  }
  // A wrong status is recorded without stopping the test, and a call without output gives JSON
  // null.
  json invoke_ok(const char* op, const std::string& args) {
    auto r = host->invoke(op, args.c_str());
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << op << " " << r.out.value_or("") << r.last_error.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }
  // The error document of a call that must fail.
  json invoke_error(const char* op, const std::string& args) {
    auto r = host->invoke(op, args.c_str());
    // The arguments are cut to 120 characters because a Base64 image would flood the failure
    // message.
    EXPECT_NE(r.status, KAVREL_SDK_OK) << op << " " << args.substr(0, 120);
    return r.out ? json::parse(*r.out) : json();
  }

  // Members are destroyed from the last to the first, so the host goes before the environment
  // setting and the folder it works with.
  std::optional<TempDir> data;
  std::optional<ScopedEnv> env;
  const SdkApi* sdk = nullptr;
  std::unique_ptr<TestHost> host;
};

// One call that must fail. The name only labels the case in failure output; code and message are
// compared in full, so a change of wording fails the test.
struct Refusal {
  const char* name;
  const char* op;
  std::string args;
  const char* code;
  std::string message;
};

// Takes the fixture by reference because invoke_error is a member of it, which is also why the
// fixture's members are public.
void expect_refusals(OcrOperations& t, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json e = t.invoke_error(c.op, c.args);
    EXPECT_EQ(e.value("code", ""), c.code);
    EXPECT_EQ(e.value("message", ""), c.message);
  }
}

TEST_F(OcrOperations, ArgumentsAreCheckedBeforeAnythingRuns) {
  start(false);
  // A bare key and value without outer braces, to be spliced into the argument objects below.
  const std::string area_ok = R"("area":{"x":0,"y":0,"width":64,"height":32})";
  const std::string window = R"({"monitor_index":0,"rect":[0,0,1280,720],"mode":"windowed"})";
  // Several cases carry two faults to pin the order of the checks. A blank selection_id is
  // reported ahead of an area 7 pixels wide, and a missing monitor_index ahead of the missing
  // frame source. Only a call with sound arguments gets as far as the refusal with code "engine".
  expect_refusals(*this, {
      {"catalog flag of the wrong type", "ocr.catalog", R"({"download":"yes"})", "invalid_args",
       "invalid type: string \"yes\", expected a boolean"},
      {"catalog unknown key", "ocr.catalog", R"({"downloads":true})", "invalid_args",
       "unknown field `downloads`, expected `download`"},
      {"preload takes no arguments", "ocr.preload", R"({"x":1})", "invalid_args",
       "unknown field `x`: this operation takes no arguments"},
      {"blank selection before the area", "ocr.recognize_area",
       R"({"selection_id":"   ","monitor_index":0,"area":[0,0,7,100]})", "invalid_args",
       "selection_id must not be empty"},
      {"area too narrow, even without frames", "ocr.recognize_area",
       R"({"selection_id":"s","monitor_index":0,"area":[0,0,7,100]})", "invalid_args",
       "OCR capture area must be at least 8x8 and at most 32 megapixels"},
      {"no frame source", "ocr.recognize_area", R"({"selection_id":"s","monitor_index":0,)" + area_ok + "}",
       "engine", "ocr.recognize_area reads the host's frames: create the engine with frame_source \"host\""},
      {"monitor index required though unused", "ocr.recognize_area", R"({"selection_id":"s",)" + area_ok + "}",
       "invalid_args", "missing field `monitor_index`"},
      {"game too long", "ocr.preset_for", R"({"game":")" + std::string(261, 'g') + R"(","window":)" + window + "}",
       "invalid_args", "game must name the game in front"},
      {"game blank", "ocr.preset_for", R"({"game":"   ","window":)" + window + "}", "invalid_args",
       "game must name the game in front"},
      {"window mode unknown", "ocr.preset_for",
       R"({"game":"g","window":{"monitor_index":0,"rect":[0,0,1280,720],"mode":"maximized"}})", "invalid_args",
       "unknown variant `maximized`, expected one of `windowed`, `borderless`, `fullscreen`"},
      {"window too small", "ocr.preset_for",
       R"({"game":"g","window":{"monitor_index":0,"rect":[0,0,4,720],"mode":"windowed"}})", "invalid_args",
       "OCR capture area must be at least 8x8 and at most 32 megapixels"},
      {"prefix without text", "ocr.redaction_prefix", "{}", "invalid_args", "missing field `text`"},
      {"translate without target", "screen.recognize", R"({"image_base64":"AAAA"})", "invalid_args",
       "missing field `target_lang`"},
  });
}

TEST_F(OcrOperations, PresetsAndSenderPrefixes) {
  start(false);
  // A game without a preset is answered with null, not with an error.
  EXPECT_EQ(invoke_ok("ocr.preset_for",
                      R"({"game":" nogame ","window":{"monitor_index":0,"rect":[0,0,1280,720],"mode":"windowed"}})"),
            json(nullptr));
  // `end` is the offset just past the colon: "[21:04]" is 7 characters, the space makes 8, "Alice"
  // 13 and the colon 14. The space after the colon is not part of the prefix.
  EXPECT_EQ(invoke_ok("ocr.redaction_prefix", R"({"text":"[21:04] Alice: hi there"})"),
            json::parse(R"({"end":14,"names":["Alice"]})"));
  EXPECT_EQ(invoke_ok("ocr.redaction_prefix", R"({"text":"just a line"})"), json(nullptr));
}

TEST_F(OcrOperations, NoModelsIsAnAnswerNotAnError) {
  start(true);
  EXPECT_EQ(invoke_ok("ocr.catalog", "null"), json::parse(R"({"available":false,"base_dir":null,"loaded":false})"));
  // Preloading without models succeeds with the answer false.
  EXPECT_EQ(invoke_ok("screen.preload", "{}"), json(false));
  // A usable frame without models: nothing can be read, and nothing was fetched.
  host->on_host_call([](const HostCallRequest& r) {
    // Sixteen by eight pixels of 4 bytes, 512 in all, matching the stride of 64 in the answer. The
    // frame itself is therefore sound, and the empty result can only come from the missing models.
    const std::vector<std::uint8_t> pixels(16 * 8 * 4, 0xFF);
    r.reply(r.request_id, R"({"status":"ok","width":16,"height":8,"stride":64,"format":"bgra8"})", pixels.data(),
            static_cast<std::ptrdiff_t>(pixels.size()));
    return 0;
  });
  EXPECT_EQ(invoke_ok("ocr.recognize_area", R"({"selection_id":"s","monitor_index":0,"area":[0,0,16,8]})"),
            json::parse(R"({"available":false,"lines":[],"line_count":0})"));
}

TEST_F(OcrOperations, PresetOfAGameForItsWindow) {
  const fs::path file = data->path() / "kavrel" / "data" / "screen_chat" / "arena" / "preset.json";
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the preset is complete on disk
  // before the engine is created.
  std::ofstream(file) << R"({"schema": 1, "game": "arena",
    "preprocessing": {"upscale": 3.5, "invert": true},
    "regions": [{"mode": "chat", "aspect": "16:9", "x": 0.0, "y": 0.6, "w": 0.3, "h": 0.3, "label": "chat"}],
    "chat": {"channel_tags": ["Team"], "system": ["{text} has joined the game."]},
    "handling": {"mode": "chat", "drop_notices": false, "extra": [1, "two", true]}})";
  start(false);
  // Collects the names of the host calls, to tell whether the engine needed to ask for the
  // displays.
  std::vector<std::string> asked;
  host->on_host_call([&](const HostCallRequest& r) {
    asked.push_back(r.name);
    r.reply(r.request_id, R"({"monitors":[{"index":1,"name":"B","bounds":[1920,0,1920,1080],"scaleFactor":1}]})",
            nullptr, 0);
    return 0;
  });
  // The region's fractions are applied to the display and then shifted by its origin: x is 1920 +
  // 0.0 * 1920 = 1920, y is 0.6 * 1080 = 648, the width 0.3 * 1920 = 576 and the height 0.3 * 1080
  // = 324. The upscale of 3.5 in the file comes back as 2.0, and `handling` is passed on with its
  // unknown `extra` list intact.
  const json expected = json::parse(R"({"game":"arena",
      "chat_area":{"monitor_index":1,"region":{"x":1920,"y":648,"width":576,"height":324}},
      "screen_area":null,"upscale":2.0,"invert":true,"has_chat_grammar":true,
      "handling":{"mode":"chat","drop_notices":false,"extra":[1,"two",true]}})");
  // The display's bounds given with the window...
  EXPECT_EQ(invoke_ok("ocr.preset_for", R"({"game":"arena","window":{"monitor_index":1,"rect":[1920,0,1920,1080],
      "mode":"fullscreen","monitor_bounds":[1920,0,1920,1080]}})"), expected);
  // Checked between the two calls, since the second one does ask the host.
  EXPECT_TRUE(asked.empty());
  // ...or asked of the host.
  EXPECT_EQ(invoke_ok("ocr.preset_for", R"({"game":"arena","window":{"monitor_index":1,"rect":[1920,0,1920,1080],
      "mode":"fullscreen"}})"), expected);
  EXPECT_EQ(asked, (std::vector<std::string>{"ocr_host.monitors"}));
}

// The "ocr.recognize_area" answer when the host sends `answer` with `bytes`, and the request it saw.
struct AreaCase {
  // Labels the case in failure output.
  const char* name;
  std::optional<std::string> answer;  // none: the host does not answer
  // How many bytes the handler sends with the answer, independent of the size the answer claims;
  // that is how a frame with too few bytes is made.
  std::size_t bytes;
  std::string log;  // the warning expected, "" for none
};

TEST_F(OcrOperations, FramesTheHostCannotDeliverReadAsNothing) {
  start(true);
  std::vector<HostCallRequest> seen;
  // The first group fails while the answer is being read, the second once the frame is examined.
  // With too few bytes, 16x8 at stride 64 needs 512 and gets 100; that answer names no format, and
  // the warning shows it was taken as bgra8.
  const std::vector<AreaCase> cases = {
      {"no answer", std::nullopt, 0, ""},
      {"status missing", R"({"width":100})", 0,
       "[FFI] ocr_host.capture answered with the wrong shape: missing field `status`"},
      {"status in capitals", R"({"status":"OK"})", 0, "[FFI] ocr_host.capture answered with the wrong shape: "},
      {"alpha format", R"({"status":"ok","format":"rgba8"})", 0,
       "[FFI] ocr_host.capture answered with the wrong shape: "},
      {"window without client", R"({"status":"gone","window":{"mode":"windowed"}})", 0,
       "[FFI] ocr_host.capture answered with the wrong shape: "},
      {"no frame for the selection", R"({"status":"no_frame"})", 0,
       "[Auto OCR] the host's frozen area is unusable: the host answered no_frame, not a frame"},
      {"bytes too few", R"({"status":"ok","width":16,"height":8,"stride":64})", 100,
       "[Auto OCR] the host's frozen area is unusable: the frame has 100 bytes, too few for 16x8 bgra8 with stride 64"},
      {"zero size", R"({"status":"ok","width":0,"height":8,"stride":0})", 0,
       "[Auto OCR] the host's frozen area is unusable: the frame is empty (0x8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->clear();
    // The list outlives each case, and the check below expects exactly one request.
    seen.clear();
    host->on_host_call([&](const HostCallRequest& r) {
      seen.push_back(r);
      // Returning without a reply is how the host declines to answer.
      if (!c.answer) return 0;
      const std::vector<std::uint8_t> pixels(c.bytes, 0x10);
      r.reply(r.request_id, c.answer->c_str(), pixels.empty() ? nullptr : pixels.data(),
              static_cast<std::ptrdiff_t>(pixels.size()));
      return 0;
    });
    // Every case gives this same successful, empty answer, so only the log tells the causes apart.
    // The models are missing here as well.
    EXPECT_EQ(invoke_ok("ocr.recognize_area", R"({"selection_id":" sel ","monitor_index":3,"area":[-20,0,16,8]})"),
              json::parse(R"({"available":false,"lines":[],"line_count":0})"));
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].name, "ocr_host.capture");
    // The selection id goes to the host with its spaces, and the negative x is allowed because an
    // area may lie on a display left of the origin. The monitor index of the arguments does not
    // appear in the request.
    EXPECT_EQ(json::parse(seen[0].args), json::parse(R"({"session_id":null,"selection_id":" sel ","seq":0,
        "area":{"x":-20,"y":0,"width":16,"height":8},"source":"frozen","margin":{"x":0,"y":0},
        "formats":["bgra8","rgb8"],"purpose":"selection_text","unchanged_ok":false})"));
    // A case without an expected text checks nothing about the log; it does not assert silence.
    if (!c.log.empty()) {
      EXPECT_TRUE(host->wait_for_log(c.log));
    }
  }
}

// A file of `size` bytes (sparse), named `name` in `dir`.
fs::path sized_file(const fs::path& dir, const std::string& name, std::uintmax_t size) {
  const fs::path p = dir / name;
  { std::ofstream(p, std::ios::binary).put('\0'); }
  // The stream above lives in its own block, so it is flushed and closed before the size is
  // changed. The bytes added read as zero.
  fs::resize_file(p, size);
  return p;
}

// Standard Base64 with padding.
std::string b64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0x89 would otherwise be extended with
    // ones and spoil the bits above it.
    const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int sh = 18; sh >= 0; sh -= 6) out.push_back(k[(n >> sh) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (rest == 2 ? std::uint8_t(bytes[i + 1]) << 8 : 0);
    out.push_back(k[(n >> 18) & 63]);
    out.push_back(k[(n >> 12) & 63]);
    // Two bytes left over fill three symbols and one byte only two, so the third place is either
    // data or padding. The fourth is padding in both cases.
    out.push_back(rest == 2 ? k[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Building the text through the JSON library escapes the value, so a line break inside the Base64
// reaches the operation as part of the string and not as broken JSON.
std::string translate_args(const std::string& image_key, const std::string& value) {
  return json{{image_key, value}, {"target_lang", "de"}}.dump();
}

TEST_F(OcrOperations, ImageInputRules) {
  start(false);
  const fs::path dir = data->path();
  // A folder with an accepted extension gets past the check of the name, so the refusal has to
  // come from the check of the file type.
  fs::create_directories(dir / "folder.png");
  // The two sizes lie on either side of the limit: exactly 64 MiB is allowed, one byte more is
  // not.
  const std::string limit_png = sized_file(dir, "limit.png", 64ULL << 20).string();
  const std::string over_png = sized_file(dir, "over.png", (64ULL << 20) + 1).string();
  const std::string gif = sized_file(dir, "x.gif", 10).string();
  // To the filesystem library a name such as ".png" is all stem and has no extension, so it is
  // refused like the gif.
  const std::string dotpng = sized_file(dir, ".png", 10).string();
  const auto path_args = [](const std::string& p) { return translate_args("image_path", p); };
  // A PNG header declaring its size, without pixel data.
  const auto png_of = [](std::uint32_t w, std::uint32_t h) {
    std::string s = "\x89PNG\r\n\x1a\n";
    // The length is given because the literal begins with zero bytes, which would otherwise end
    // the string at once. The chunk length is 13: four bytes of width, four of height and the five
    // appended below.
    s += std::string("\0\0\0\x0dIHDR", 8);
    for (std::uint32_t v : {w, h}) {
      // PNG stores numbers with the high byte first: 20000 is 0x4E20 and goes out as 00 00 4E 20.
      for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
    s += std::string("\x08\x02\0\0\0", 5);
    return s;
  };
  const std::string cannot_read_missing = "image_path: cannot read (NotFound)";
  // Offsets in the Base64 messages count from after the data URL's comma, so the line break after
  // "AAAA" is at 4. "AB==" holds one byte in 12 bits, and 'B' sets one of the 4 spare bits, which
  // must be zero. "missing.PNG" proves that capitals pass, as it fails only when the file is read.
  // The 1x40000 strip has far fewer pixels than the limit and is refused for its side alone. No
  // models are laid out, so all of these refusals come without them.
  expect_refusals(*this, {
      {"no image", "ocr.recognize_translate", R"({"target_lang":"de"})", "invalid_args",
       "one of image_base64 or image_path is required"},
      {"base64 with a line break", "ocr.recognize_translate",
       translate_args("image_base64", "data:image/png;base64,AAAA\nAAAA"), "invalid_args",
       "Invalid base64 image: invalid symbol 0x0A, offset 4"},
      {"base64 length", "ocr.recognize_translate", translate_args("image_base64", "AAAAA"), "invalid_args",
       "Invalid base64 image: invalid input length"},
      {"base64 padding inside", "ocr.recognize_translate", translate_args("image_base64", "AA=A"), "invalid_args",
       "Invalid base64 image: invalid padding"},
      {"base64 last symbol", "ocr.recognize_translate", translate_args("image_base64", "AB=="), "invalid_args",
       "Invalid base64 image: invalid last symbol 'B' (0x42), offset 1"},
      {"relative path", "ocr.recognize_translate", path_args("shot.png"), "invalid_args",
       "image_path: an absolute path on a local drive"},
      {"two leading slashes", "ocr.recognize_translate", path_args("//server/shot.png"), "invalid_args",
       "image_path: an absolute path on a local drive"},
      {"empty path", "ocr.recognize_translate", path_args(""), "invalid_args",
       "image_path: an absolute path on a local drive"},
      {"capital extension accepted", "ocr.recognize_translate", path_args((dir / "missing.PNG").string()),
       "invalid_args", cannot_read_missing},
      {"gif", "ocr.recognize_translate", path_args(gif), "invalid_args", "image_path: a PNG or JPEG file"},
      {"a name that is only the extension", "ocr.recognize_translate", path_args(dotpng), "invalid_args",
       "image_path: a PNG or JPEG file"},
      {"a folder", "ocr.recognize_translate", path_args((dir / "folder.png").string()), "invalid_args",
       "image_path: not a file"},
      {"one byte over 64 MiB", "ocr.recognize_translate", path_args(over_png), "invalid_args",
       "image_path: larger than 64 MiB"},
      // A bad path is not looked at when a Base64 image is given.
      {"base64 wins", "ocr.recognize_translate",
       json{{"image_base64", "A"}, {"image_path", "relative.png"}, {"target_lang", "de"}}.dump(), "invalid_args",
       "Invalid base64 image: invalid input length"},
      {"declared empty", "ocr.recognize_translate", translate_args("image_base64", b64(png_of(0, 5))), "invalid_args",
       "the image is empty (0x5)"},
      {"declared huge", "ocr.recognize_translate", translate_args("image_base64", b64(png_of(20000, 20000))),
       "invalid_args", "the image is too large (20000x20000): at most 16384 pixels a side and 33554432 pixels"},
      {"declared strip too long", "ocr.recognize_translate", translate_args("image_base64", b64(png_of(1, 40000))),
       "invalid_args", "the image is too large (1x40000): at most 16384 pixels a side and 33554432 pixels"},
  });
  // Exactly 64 MiB passes the input rules; its bytes are no picture, which the reader then says.
  const json at_limit = invoke_error("ocr.recognize_translate", path_args(limit_png));
  EXPECT_NE(at_limit.value("message", ""), "image_path: larger than 64 MiB");
  EXPECT_NE(at_limit.value("code", ""), "invalid_args");
}

// The machine's model folder in the data folder: the real PP-OCR models of this build.
void lay_out_models(const fs::path& data_home) {
  const fs::path dir = data_home / "kavrel" / "models" / "ocr";
  fs::create_directories(dir);
  // A link spares copying the models into each test's temporary folder.
  fs::create_directory_symlink(test::ocr_model_dir(), dir / "paddle");
}

// A row with a single span, so the whole line has one colour.
chat_screens::Row plain_row(std::string text, std::string colour) {
  chat_screens::Span span;
  span.text = std::move(text);
  span.colour = std::move(colour);
  chat_screens::Row row;
  row.spans.push_back(std::move(span));
  return row;
}

// A dark chat screenshot of eight plain English rows.
chat_screens::Rendered eight_rows(const fs::path& dir) {
  chat_screens::Screen screen;
  screen.layout = "plain";
  screen.name = "eight-rows";
  screen.font = chat_screens::latin_font().string();
  screen.point_size = 20;
  const std::vector<std::string> texts = {"Alice: anyone up for a raid", "Bob: give me five minutes",
                                          "Carol: the north gate is open", "Dave: bring potions please",
                                          "Erin: I can tank tonight", "Frank: meet at the bridge",
                                          "Grace: who has the map", "Heidi: ready when you are"};
  for (const auto& t : texts) screen.rows.push_back(plain_row(t, "white"));
  auto drawn = chat_screens::render(screen, dir);
  // A function that returns a value cannot use ASSERT, so a failed drawing is recorded here and an
  // empty result returned. Callers that need the picture check that its path is not empty.
  EXPECT_TRUE(drawn) << (drawn ? "" : drawn.error());
  return drawn ? std::move(*drawn) : chat_screens::Rendered{};
}

// The phases of all status events so far, in the order TestHost holds them. It is not limited to
// one request, so tests compare it before they start a second reading.
std::vector<std::string> phases(const TestHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.events_named("ocr-status")) out.push_back(json::parse(e.payload)["phase"]);
  return out;
}

TEST_F(OcrOperations, ReadsARenderedChatWithTheRealModels) {
  lay_out_models(data->path());
  start(true);
  const auto shot = eight_rows(data->path());
  ASSERT_FALSE(shot.png.empty());
  // Available means that the models were found; whether they are loaded is a separate flag,
  // checked at the end of this test.
  EXPECT_EQ(invoke_ok("ocr.catalog", "{}")["available"], true);

  // The public name, by path: no engine or model version; not signed in, so nothing is translated.
  const json r = invoke_ok("screen.recognize",
                           json{{"image_path", shot.png.string()}, {"target_lang", "de"}, {"request_id", "r1"}}.dump());
  EXPECT_FALSE(r.contains("engine"));
  EXPECT_FALSE(r.contains("modelVersion"));
  EXPECT_FALSE(r.contains("speaker"));
  // Without a sign-in the call still succeeds: the status gives the reason and the translated text
  // is empty, while the recognised text is delivered.
  EXPECT_EQ(r["translationStatus"], "not_configured");
  EXPECT_EQ(r["translatedText"], "");
  EXPECT_EQ(r["detectedLanguage"], "en");
  EXPECT_EQ(r["targetLanguage"], "de");
  // Stops the test on a wrong count and prints the whole answer, since the checks that follow read
  // the lines.
  ASSERT_EQ(r["lines"].size(), 8U) << r.dump();
  for (const auto& line : r["lines"]) {
    EXPECT_GE(line["confidence"].get<double>(), 0.7);
    ASSERT_EQ(line["bbox"].size(), 4U);
  }
  const std::string text = r["ocrText"];
  // One word from each of the eight rows, so a row that was lost or badly misread is named in the
  // failure. Exact text is not demanded of the models.
  for (const char* word : {"raid", "minutes", "gate", "potions", "tank", "bridge", "map", "ready"})
    EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
  // There is no "translating" phase, because nothing was sent for translation.
  EXPECT_EQ(phases(*host), (std::vector<std::string>{"resolving_models", "recognizing", "done"}));
  for (const auto& e : host->events_named("ocr-status")) EXPECT_EQ(json::parse(e.payload)["requestId"], "r1");
  // The recognised text never reaches the log.
  for (const auto& l : host->logs()) EXPECT_EQ(l.message.find("potions"), std::string::npos) << l.message;

  // The internal name by Base64 keeps the engine's names.
  std::ifstream in(shot.png, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json internal = invoke_ok("ocr.recognize_translate",
                                  json{{"image_base64", "data:image/png;base64," + b64(png)}, {"target_lang", "de"}}.dump());
  EXPECT_EQ(internal["engine"], "paddle");
  EXPECT_EQ(internal["modelVersion"], "PP-OCRv6_small");
  // The same picture must give the same text whether it comes by path or as Base64 with a data URL
  // prefix.
  EXPECT_EQ(internal["ocrText"], r["ocrText"]);

  // The same picture as the host's frozen frame of a selection: eight lines, five shown.
  const std::vector<std::uint8_t> rgb = shot.rgb();
  host->on_host_call([&](const HostCallRequest& q) {
    // Rows are packed without padding, so the stride is three bytes times the width.
    const std::string answer = json{{"status", "ok"}, {"width", shot.width}, {"height", shot.height},
                                    {"stride", shot.width * 3}, {"format", "rgb8"}}.dump();
    q.reply(q.request_id, answer.c_str(), rgb.data(), static_cast<std::ptrdiff_t>(rgb.size()));
    return 0;
  });
  const json area = invoke_ok("ocr.recognize_area", json{{"selection_id", "sel"}, {"monitor_index", 0},
                                                         {"area", {0, 0, shot.width, shot.height}}}.dump());
  EXPECT_EQ(area["available"], true);
  // The count covers every line read, while the list is cut to five; the first one shown is the
  // top row of the picture, the one with "raid".
  EXPECT_EQ(area["line_count"], 8);
  ASSERT_EQ(area["lines"].size(), 5U);
  EXPECT_NE(area["lines"][0].get<std::string>().find("raid"), std::string::npos);

  // The readings above loaded the models, so the flag is now true and a preload has nothing left
  // to fail on.
  EXPECT_EQ(invoke_ok("ocr.catalog", "{}")["loaded"], true);
  EXPECT_EQ(invoke_ok("ocr.preload", "null"), json(true));
}

TEST_F(OcrOperations, APictureWithoutTextHasNoText) {
  lay_out_models(data->path());
  start(false);
  chat_screens::Screen blank;
  blank.layout = "plain";
  blank.name = "blank";
  blank.font = chat_screens::latin_font().string();
  blank.height = 120;
  // A row is still drawn, so the picture goes through the same rendering as the others.
  blank.rows.push_back(plain_row(".", "#1d1e23"));  // the backdrop's own colour: nothing to see
  auto drawn = chat_screens::render(blank, data->path());
  ASSERT_TRUE(drawn) << drawn.error();
  const json r = invoke_ok("screen.recognize", json{{"image_path", drawn->png.string()}, {"target_lang", "en"}}.dump());
  // Nobody is signed in here either, yet the status is "no_text" and not "not_configured": an
  // empty reading is reported ahead of the missing sign-in.
  EXPECT_EQ(r["translationStatus"], "no_text");
  EXPECT_EQ(r["detectedLanguage"], "auto");
  EXPECT_EQ(r["ocrText"], "");
  EXPECT_EQ(r["lines"], json::array());
  EXPECT_EQ(r["translateLatencyMs"], 0);
  // Finding no text is a normal end, so the run finishes with "done" like any other.
  EXPECT_EQ(phases(*host), (std::vector<std::string>{"resolving_models", "recognizing", "done"}));
  // No request_id was given, and the events then carry null in its place.
  for (const auto& e : host->events_named("ocr-status")) EXPECT_TRUE(json::parse(e.payload)["requestId"].is_null());
  // A file that is no picture: the reader's own refusal, after the models were found.
  const fs::path junk = data->path() / "junk.png";
  // The name and size satisfy the input rules, so the failure comes from decoding and has code
  // "engine" instead of "invalid_args".
  std::ofstream(junk) << "not a picture";
  const json e = invoke_error("screen.recognize", json{{"image_path", junk.string()}, {"target_lang", "en"}}.dump());
  EXPECT_EQ(e["code"], "engine");
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("Image decode: ")) << e.dump();
}

TEST_F(OcrOperations, NoiseAndThinStripsAreReadWithoutHarm) {
  lay_out_models(data->path());
  start(true);
  const fs::path noise = data->path() / "noise.png";
  const std::string command = chat_screens::convert_program().string() + " -size 400x200 xc: +noise Random -seed 7 " +
                              noise.string();
  // Stops here when the picture could not be made, so a missing tool is not mistaken for a fault
  // in reading.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const json r = invoke_ok("screen.recognize", json{{"image_path", noise.string()}, {"target_lang", "de"}}.dump());
  // The models may believe they see text in noise, so the number of lines is left open. What is
  // reported must still reach a confidence of 0.7.
  for (const auto& line : r["lines"]) EXPECT_GE(line["confidence"].get<double>(), 0.7) << r.dump();
  // Which of the two it is depends on whether anything was read: no lines give "no_text", some
  // lines without a sign-in give "not_configured".
  EXPECT_TRUE(r["translationStatus"] == "no_text" || r["translationStatus"] == "not_configured") << r.dump();

  // Frames of one pixel across, either way, answered as a frame of the selection.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1, 5000}, {5000, 1}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // The cast comes first so that the product is computed as size_t. Both shapes need 15000
    // bytes.
    const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3, 0x80);
    host->on_host_call([&](const HostCallRequest& q) {
      const std::string answer = json{{"status", "ok"}, {"width", w}, {"height", h}, {"stride", w * 3},
                                      {"format", "rgb8"}}.dump();
      q.reply(q.request_id, answer.c_str(), pixels.data(), static_cast<std::ptrdiff_t>(pixels.size()));
      return 0;
    });
    // Called directly and not through invoke_ok, because both success and an engine error are
    // accepted; only the form of the answer is fixed. The area asked for is 8x8, the smallest
    // allowed, while the host answers with a frame of another size.
    auto a = host->invoke("ocr.recognize_area", R"({"selection_id":"s","monitor_index":0,"area":[0,0,8,8]})");
    ASSERT_TRUE(a.out);
    const json area = json::parse(*a.out);
    if (a.status == KAVREL_SDK_OK) {
      EXPECT_EQ(area["available"], true);
      EXPECT_EQ(area["line_count"], 0);
    } else {
      EXPECT_EQ(area["code"], "engine") << area.dump();
    }
  }
}

// Signed in against the local stand-in: the recognised text is translated chunk by chunk.
class OcrTranslation : public OcrOperations {
 protected:
  // Repeats what start does instead of calling it, because the host record needs the address of
  // the local server. The server must run before its address can be read, and the models are in
  // place before the engine is created.
  void SetUp() override {
    OcrOperations::SetUp();
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud.emplace(std::move(*started));
    devcloud::sdk_session::install(cloud->server());
    lay_out_models(data->path());
    sdk = real_sdk();
    ASSERT_TRUE(sdk);
    host = std::make_unique<TestHost>(sdk);
    // Held in a member because the host record receives only a pointer to its characters.
    base = cloud->base_url();
    ASSERT_EQ(host->create(nullptr, [this](KavrelSdkHostRecord& r) { r.api_base = base.c_str(); }), KAVREL_SDK_OK);
    invoke_ok("sdk.set_endpoints", json{{"api_base", base}}.dump());
    // The same token is given twice, to the engine directly and as a stored credential through an
    // operation.
    ASSERT_EQ(sdk->engine_set_access_token(host->engine(), token.c_str()), KAVREL_SDK_OK);
    invoke_ok("auth.set_credential", json{{"kind", "oauth"}, {"value", token}}.dump());
  }
  // The quota hold is the process's: leave it released.
  void TearDown() override {
    // SetUp may have stopped before there was a host or an engine, and TearDown runs even then.
    // Without the release, the spent allowance of one test would carry over into the next in the
    // same process.
    if (host && host->engine()) invoke_ok("mt.note_quota", R"({"spent":false})");
  }
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::string base;
  const std::string token = user_token("player-ocr");
};

TEST_F(OcrTranslation, RecognisedTextIsTranslatedAndASpentAllowanceKeepsTheText) {
  namespace dt = devcloud::translate_routes;
  const auto shot = eight_rows(data->path());
  const std::string args = json{{"image_path", shot.png.string()}, {"target_lang", "de"}, {"request_id", "t"}}.dump();
  const json ok = invoke_ok("screen.recognize", args);
  EXPECT_EQ(ok["translationStatus"], "ok") << ok.dump();
  const std::string text = ok["ocrText"];
  EXPECT_EQ(ok["translatedText"], dt::stand_in_translation(text, "de"));
  // With a sign-in the run has the "translating" phase that is absent when no one is signed in.
  EXPECT_EQ(phases(*host), (std::vector<std::string>{"resolving_models", "recognizing", "translating", "done"}));
  std::size_t sent = 0;
  for (const auto& r : cloud->server().requests()) {
    // The server also records requests to other paths, so only those for translation are counted
    // and compared.
    if (r.path != dt::kTranslatePath) continue;
    ++sent;
    EXPECT_EQ(json::parse(r.body)["text"], text);
  }
  EXPECT_EQ(sent, 1U);  // eight short rows make one chunk

  // Installed only after the first reading, which needs the server's ordinary translation. The
  // single reply pushed is meant for the second reading.
  auto replies = dt::Replies::install(cloud->server(), "POST", dt::kTranslatePath);
  replies->push(dt::quota_exceeded("monthly"));
  const json spent = invoke_ok("screen.recognize", args);
  EXPECT_EQ(spent["translationStatus"], "quota_exceeded");
  // With the allowance spent, the recognised text stands in for the translation, unlike the
  // reading without a sign-in, where translatedText is empty. The call itself still succeeds.
  EXPECT_EQ(spent["translatedText"], text);
  EXPECT_EQ(spent["ocrText"], text);
}

}  // namespace
}  // namespace kavrel::testing
