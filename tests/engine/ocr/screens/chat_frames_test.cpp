// Rendered chat screenshots through the whole read of the automatic screen
// OCR: the read task on the OCR service (this build's real PP-OCRv6 small models,
// one CPU thread, line ink measured), then frame chat processing with a
// recording publisher. What a player would see: one message per chat
// message with its sender, each published once, and a line still being typed
// held until it stops growing.
#include <gtest/gtest.h>

#include <memory>

#include "engine/ocr/frame/frame_chat.h"
#include "engine/ocr/chat/lang_mismatch.h"
#include "engine/ocr/service/read_task.h"
#include "tests/support/chat_screens/cer.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/chat_screens/screen_reader.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::auto_ocr {
namespace {

namespace cs = kavrel::testing::chat_screens;
using namespace std::chrono_literals;

struct PublishedLine {
  std::optional<std::string> sender;
  std::string delta;
  std::string text;
};

class LineRecorder final : public FramePublisher {
 public:
  std::vector<PublishedLine> published;

  bool publish_frame_result(FrameRun&, FrameReading& observation, const ocr::ChatLine& line,
                            const std::optional<std::string>& sender, const std::string& delta, std::string_view,
                            std::string_view, std::uint64_t) override {
    published.push_back({sender, delta, line.text});
    ++observation.messages;
    return true;
  }
  PipelineResult popup_result(const FrameRead&, std::string_view, std::uint64_t) override { return {}; }
  void start_popup_translation(FrameRun&, PipelineResult, runtime::CancellationToken) override {}
  void attach_frame_extras(FrameRun&, FrameReading&, std::uint16_t, std::optional<std::vector<ocr::fates::TrackedLine>>,
                           std::shared_ptr<const OfferedFrame>, bool, std::uint32_t) override {}
};

// OCR noise a reader forgives: at most one character in ten.
void expect_reads_as(const std::string& got, const std::string& expected, const std::string& where) {
  const auto e = cs::char_errors(expected, got);
  EXPECT_LE(e.rate(), 0.1) << where << ": read \"" << got << "\", drawn \"" << expected << "\"";
}

class ChatFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto opened = kavrel::testing::ScreenReader::open(1);
    ASSERT_TRUE(opened) << opened.error();
    reader_ = new kavrel::testing::ScreenReader(std::move(*opened));
  }
  static void TearDownTestSuite() {
    delete reader_;
    reader_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(reader_, nullptr);
    auto d = kavrel::testing::TempDir::create("kavrel-chat-frames-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    shared_->state = std::make_shared<AutoOcrState>();
    shared_->now = [this] { return now_; };
  }

  void start(ops::AutoOcrMode mode) {
    ops::AutoOcrConfig config;
    config.mode = mode;
    config.output = ops::AutoOcrOutput::App;
    config.interval_ms = 1000;
    config.min_confidence = 0.5F;
    config.target_language = "de";  // the player reads German; the chat is in other languages
    auto [id, token] = shared_->state->start_run(config);
    run_.emplace(start_frame_run(shared_, &recorder_, id, token, config, 0.1));
    observation_ = {};
    reader_->service()->clear_cache();
  }

  std::shared_ptr<const ocr::RgbBitmap> draw(const cs::Screen& screen) {
    auto drawn = cs::render(screen, dir_->path());
    EXPECT_TRUE(drawn) << drawn.error();
    if (!drawn) return nullptr;
    auto bitmap = kavrel::testing::bitmap_of(*drawn);
    EXPECT_TRUE(bitmap) << bitmap.error();
    if (!bitmap) return nullptr;
    return std::make_shared<const ocr::RgbBitmap>(std::move(*bitmap));
  }

  // One frame as the automatic loop reads it: the read task, then frame chat processing.
  void feed(const std::shared_ptr<const ocr::RgbBitmap>& frame) {
    ASSERT_TRUE(frame);
    ocr::OcrReadRequest request;
    request.service = reader_->service();
    request.image = frame;
    request.models = reader_->paths();
    request.want_line_pixels = true;
    request.want_line_ink = true;
    ocr::OcrReadOutcome outcome = ocr::service::read_task(std::move(request));
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    ocr::OcrResult& result = *outcome.result;
    const auto& inks = outcome.line_ink;
    const auto& pixels = outcome.line_pixels;
    FrameRead read{.lines = result.lines,
                   .text = result.text,
                   .avg_confidence = result.avg_confidence,
                   .language = result.language,
                   .engine = result.engine,
                   .model_version = result.model_version,
                   .pixels_of = [&pixels](const ocr::Quad& q) -> std::optional<ocr::LinePixels> {
                     auto it = pixels.find(ocr::quad_key(q));
                     if (it == pixels.end()) return std::nullopt;
                     return it->second;
                   },
                   .ink_of = [&inks](const ocr::OcrLine& l) -> std::optional<ocr::LineInk> {
                     if (!l.bbox) return std::nullopt;
                     auto it = inks.find(ocr::quad_key(*l.bbox));
                     if (it == inks.end()) return std::nullopt;
                     return it->second;
                   },
                   .elapsed_ms = outcome.elapsed_ms,
                   .deferred = outcome.deferred,
                   .image_width = outcome.image_width,
                   .warm_up = outcome.warm_up};
    now_ += 1s;
    ASSERT_FALSE(handle_frame_read(*run_, observation_, OcrReadRecord{}, std::move(read)).stop);
  }

  void expect_messages_once(const cs::Screen& screen);

  static inline kavrel::testing::ScreenReader* reader_ = nullptr;
  std::optional<kavrel::testing::TempDir> dir_;
  std::shared_ptr<FrameShared> shared_ = std::make_shared<FrameShared>();
  LineRecorder recorder_;
  std::optional<FrameRun> run_;
  FrameReading observation_;
  Clock::time_point now_ = Clock::time_point{} + 1000s;
};


// A chat run reads the screen twice: every message once with its sender, then nothing new.
void ChatFrames::expect_messages_once(const cs::Screen& screen) {
  SCOPED_TRACE(screen.name);
  start(ops::AutoOcrMode::Chat);
  const auto frame = draw(screen);
  recorder_.published.clear();
  feed(frame);
  ASSERT_EQ(recorder_.published.size(), screen.messages.size());
  for (std::size_t i = 0; i < screen.messages.size(); ++i) {
    const auto& got = recorder_.published[i];
    const auto& want = screen.messages[i];
    EXPECT_EQ(got.sender, want.sender) << i;
    expect_reads_as(got.text, want.text, "message " + std::to_string(i));
    expect_reads_as(got.delta, collapse_spaces(want.text), "delta " + std::to_string(i));
  }

  // The same chat on the next frame: nothing new; every row of a message counts as shown before.
  std::uint32_t message_rows = 0;
  for (const auto& m : screen.messages) message_rows += 1 + static_cast<std::uint32_t>(std::ranges::count(m.text, '\n'));
  recorder_.published.clear();
  feed(frame);
  EXPECT_TRUE(recorder_.published.empty());
  EXPECT_EQ(observation_.duplicate, message_rows);
}

TEST_F(ChatFrames, EachMessageOfARenderedChatIsPublishedOnceWithItsSender) {
  for (const cs::Screen& screen : cs::chat_set()) {
    // The models of this build read no kana and no Hangul (see the comparison test). The
    // Chinese chat is read with the space after "[12:03]" dropped ("[12:03]小明：..."): the time
    // stamp still stays out of the sender.
    if (screen.name == "cjk-japanese" || screen.layout == "hangul") continue;
    expect_messages_once(screen);
  }
}

TEST_F(ChatFrames, ANewMessageBelowTheOldOnesIsTheOnlyNews) {
  start(ops::AutoOcrMode::Chat);
  const std::vector<std::string> earlier = {"[12:03] Alice: anyone up for a raid tonight?",
                                            "[12:04] Bob: sure, give me five minutes"};
  auto later = earlier;
  later.push_back("[12:05] Carol: I can heal if you need one");
  // The chat scrolled: the oldest row left the box as the new one came in.
  const std::vector<std::string> scrolled = {later[1], later[2]};

  feed(draw(cs::plain_screen("earlier", earlier)));
  ASSERT_EQ(recorder_.published.size(), 2u);
  recorder_.published.clear();
  feed(draw(cs::plain_screen("later", later)));
  ASSERT_EQ(recorder_.published.size(), 1u);
  EXPECT_EQ(recorder_.published[0].sender, "Carol");
  expect_reads_as(recorder_.published[0].delta, "I can heal if you need one", "delta");
  recorder_.published.clear();
  feed(draw(cs::plain_screen("scrolled", scrolled)));
  EXPECT_TRUE(recorder_.published.empty());
}

TEST_F(ChatFrames, ALineBeingTypedIsHeldAndItsTextShownOnce) {
  start(ops::AutoOcrMode::Screen);
  struct Step {
    std::vector<std::string> rows;
    std::vector<std::string> published;  // what this frame shows
    std::size_t held;                    // lines held after it
  };
  const Step steps[] = {
      {{"Welcome to the server"}, {"Welcome to the server"}, 0},
      {{"Welcome to the server", "Hel"}, {"Hel"}, 0},
      {{"Welcome to the server", "Hello wo"}, {}, 1},
      {{"Welcome to the server", "Hello world"}, {}, 1},
      {{"Welcome to the server", "Hello world"}, {"Hello world"}, 0},
      {{"Welcome to the server", "Hello world"}, {}, 0},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    recorder_.published.clear();
    feed(draw(cs::plain_screen("typed-" + std::to_string(i), steps[i].rows)));
    std::vector<std::string> shown;
    for (const auto& p : recorder_.published) shown.push_back(p.delta);
    EXPECT_EQ(shown, steps[i].published);
    EXPECT_EQ(run_->typing_hold.held.size(), steps[i].held);
  }
}

}  // namespace
}  // namespace kavrel::auto_ocr
