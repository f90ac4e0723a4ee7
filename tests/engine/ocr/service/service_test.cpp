// The OCR service on the real detection and recognition models laid out by the
// build (with the synthetic Korean and Cyrillic packs): reads of drawn rows,
// empty and noisy frames, bad images, continuous reads through the line cache,
// reloads, failed loads, idle eviction and the speech-rebuild unload.

#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "core/ocr/ocr_bundle.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/ocr/recognition/hangul.h"
#include "engine/ocr/service/image_decode.h"
#include "engine/ocr/service/service.h"
#include "tests/engine/ocr/ocr_models.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/ocr_models/ocr_models.h"

namespace kavrel::ocr {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

OcrModelPaths main_only() { return OcrModelPaths{kavrel::test::ocr_model_dir(), std::nullopt, std::nullopt}; }

// A folder whose files are links to the build's model folder, so it passes the digest check
// under another name; `spoil` names a file written instead of linked.
fs::path linked_model_dir(const fs::path& root, const std::string& name, const std::string& spoil = {}) {
  const fs::path source = kavrel::test::ocr_model_dir();
  const fs::path dir = root / name;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    const fs::path rel = fs::relative(entry.path(), source);
    if (entry.is_directory()) {
      fs::create_directories(dir / rel);
    } else if (rel.generic_string() == spoil) {
      std::ofstream(dir / rel) << "Global: {model_name: PP-OCRv6_small_det}\n";
    } else {
      fs::create_symlink(entry.path(), dir / rel);
    }
  }
  return dir;
}

// The lines' texts without spaces: the Chinese-and-Latin model often leaves word gaps out.
std::vector<std::string> texts_of(const OcrResult& r) {
  std::vector<std::string> out;
  for (const auto& l : r.lines) {
    out.push_back(l.text);
    std::erase(out.back(), ' ');
  }
  return out;
}

std::vector<std::uint8_t> png_of(const RgbBitmap& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width();
  png.height = image.height();
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, image.bytes().data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, image.bytes().data(), 0, nullptr));
  out.resize(size);
  return out;
}

// The same PNG claiming another size in its header (the checksum made to fit).
std::vector<std::uint8_t> png_claiming(std::vector<std::uint8_t> png, std::uint32_t w, std::uint32_t h) {
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
  };
  put(16, w);  // IHDR data starts at 16: signature 8, length 4, type 4
  put(20, h);
  put(29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

class OcrServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_models::ready_runtime(); }
  std::shared_ptr<OcrService> service_ = OcrService::create();
};

TEST(OcrServiceBudget, CpuThreadsFromTheProcessorCount) {
  const struct {
    unsigned processors, threads;
  } cases[] = {{0, 1}, {1, 1}, {3, 1}, {4, 1}, {8, 2}, {15, 3}, {16, 4}, {32, 4}};
  for (const auto& c : cases) EXPECT_EQ(OcrService::cpu_budget(c.processors), c.threads) << c.processors;
  EXPECT_GE(OcrService::with_cpu_threads()->cpu_threads().value_or(0), 1U);
  EXPECT_FALSE(OcrService::create()->cpu_threads());
}

TEST_F(OcrServiceTest, ReadsDrawnRows) {
  const RgbBitmap image = test_models::draw_rows({"Hello world, meet me at the gate", "ready when you are"});
  auto r = service_->recognize(image.view(), main_only(), false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(texts_of(*r), (std::vector<std::string>{"Helloworld,meetmeatthegate", "readywhenyouare"}));
  EXPECT_EQ(r->text, r->lines[0].text + "\n" + r->lines[1].text);
  EXPECT_EQ(r->model_version, "PP-OCRv6_small");
  EXPECT_EQ(r->engine, "paddle");
  EXPECT_FALSE(r->language);
  EXPECT_GT(r->avg_confidence, 0.8F);
  for (const auto& line : r->lines) EXPECT_TRUE(line.bbox);
  EXPECT_TRUE(service_->is_loaded());
  EXPECT_EQ(service_->loaded_dir(), kavrel::test::ocr_model_dir());

  // The same picture as PNG bytes.
  auto encoded = service_->recognize_encoded(png_of(image), main_only());
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(encoded->text, r->text);
}

// The build's PP-OCRv6 small set passes its built-in digests and loads; a German, a French and a
// Spanish chat line of a small picture (fixtures/accented_chat.png: DejaVu Sans at 17 pt on a
// dark chat panel) come out exactly, every accent, the inverted question mark and the word gaps in place.
TEST_F(OcrServiceTest, ReadsAccentedEuropeanChatExactly) {
  const fs::path models = kavrel::test::ocr_model_dir();
  const auto verified = ocr_bundle::verify_v6_bundle(models);
  ASSERT_TRUE(verified) << verified.error().message;
  ASSERT_TRUE(service_->preload(models));
  std::ifstream in(KAVREL_SOURCE_DIR "/tests/engine/ocr/fixtures/accented_chat.png", std::ios::binary);
  const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(png.empty());
  auto r = service_->recognize_encoded(png, main_only());
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> lines;
  for (const auto& l : r->lines) lines.push_back(l.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"Jürgen: Der Scharfschütze ist oben, alle zurück zur Basis!",
                                             "Hélène: Très bien joué, à bientôt près du château",
                                             "Íñigo: ¿Quién tiene la llave? Vamos al puente, rápido."}));
}

TEST_F(OcrServiceTest, WithoutModelsNothingIsLoaded) {
  const RgbBitmap image = test_models::draw_rows({"hello"});
  auto r = service_->recognize(image.view(), std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kModelsNotFound);
  EXPECT_FALSE(service_->is_loaded());
}

TEST_F(OcrServiceTest, FramesWithoutTextAndBadImages) {
  auto blank = RgbBitmap::create(400, 120);
  ASSERT_TRUE(blank);
  auto noise = RgbBitmap::create(400, 120);
  ASSERT_TRUE(noise);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < 120; ++y)
    for (std::size_t i = 0; i < 400 * 3; ++i) noise->row(y)[i] = static_cast<std::uint8_t>(rng());
  auto strip = RgbBitmap::create(1, 300);
  ASSERT_TRUE(strip);

  kavrel::testing::CapturedLog log(log::Level::info);
  for (const RgbBitmap* frame : {&*blank, &*strip}) {
    auto r = service_->recognize(frame->view(), main_only(), true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->lines.empty());
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->avg_confidence, 0.0F);
    EXPECT_EQ(r->model_version, "PP-OCRv6_small_det");
  }
  EXPECT_TRUE(log.contains("[OCR] No text regions detected ("));
  EXPECT_EQ(service_->deferred_lines(), 0U);

  // Noise may yield some fragments; whatever it yields is a well-formed result.
  auto r = service_->recognize(noise->view(), main_only(), false);
  ASSERT_TRUE(r) << r.error();
  for (const auto& line : r->lines) EXPECT_GE(line.confidence, 0.5F);

  const std::vector<std::uint8_t> none;
  const struct {
    const char* what;
    RgbView image;
    const char* error_start;
  } bad[] = {
      {"no pixels", RgbView{0, 0, nullptr}, "Image is empty"},
      {"a width of zero", RgbView{0, 20, blank->bytes().data()}, "Image is empty"},
      {"a size past the limits", RgbView{100000, 100000, blank->bytes().data()}, "Image too large"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto got = service_->recognize(c.image, main_only(), false);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
  }

  const std::vector<std::uint8_t> png = png_of(test_models::draw_rows({"hi"}));
  const std::vector<std::uint8_t> cut(png.begin(), png.begin() + long(png.size() / 2));
  const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error_start;
  } encoded[] = {
      {"not an image", text, "Image decode: unrecognised image format"},
      {"a truncated PNG", cut, "Image decode: "},
      {"a PNG claiming 100000 x 100000", png_claiming(png, 100000, 100000), "Image decode: Image too large"},
      {"a PNG claiming a zero width", png_claiming(png, 0, 10), "Image decode: "},
  };
  for (const auto& c : encoded) {
    SCOPED_TRACE(c.what);
    auto got = service_->recognize_encoded(c.bytes, main_only());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
  }
}

TEST_F(OcrServiceTest, ContinuousReadsReuseBoxesAndLines) {
  const RgbBitmap image = test_models::draw_rows({"first line of chat", "second line of chat"});
  kavrel::testing::CapturedLog log(log::Level::info);
  auto first = service_->recognize(image.view(), main_only(), true);
  ASSERT_TRUE(first) << first.error();
  auto second = service_->recognize(image.view(), main_only(), true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->text, first->text);
  EXPECT_TRUE(log.contains("regions (detected, 0 reused, 0 deferred) -> 2 lines"));
  EXPECT_TRUE(log.contains("regions (boxes reused, 2 reused, 0 deferred) -> 2 lines"));
  // No recognised text is logged.
  EXPECT_FALSE(log.contains("first line"));

  // A changed word inside a line is read again: the new frame reads as a one-off read of it does.
  const RgbBitmap changed = test_models::draw_rows({"first line of chat", "second line of cats"});
  auto fresh = service_->recognize(changed.view(), main_only(), true);
  ASSERT_TRUE(fresh) << fresh.error();
  auto reference = OcrService::create()->recognize(changed.view(), main_only(), false);
  ASSERT_TRUE(reference) << reference.error();
  EXPECT_EQ(fresh->text, reference->text);
  EXPECT_NE(fresh->text, first->text);
  ASSERT_TRUE(service_->recognize(image.view(), main_only(), true));

  auto last_read = [&] {
    const auto lines = log.snapshot();
    const auto it = std::ranges::find_if(lines.rbegin(), lines.rend(),
                                         [](const std::string& l) { return l.find("[OCR] PaddleOCR") != std::string::npos; });
    return it == lines.rend() ? std::string() : *it;
  };
  // Back to the first frame: the boxes and the untouched first line are reused, the second is read.
  EXPECT_NE(last_read().find("(boxes reused, 1 reused"), std::string::npos) << last_read();

  // A one-off read neither uses nor changes the cache; a frame without text empties it.
  auto once = service_->recognize(image.view(), main_only(), false);
  ASSERT_TRUE(once);
  ASSERT_TRUE(service_->recognize(image.view(), main_only(), true));
  EXPECT_NE(last_read().find("(boxes reused, 2 reused"), std::string::npos) << last_read();
  auto blank = RgbBitmap::create(image.width(), image.height());
  ASSERT_TRUE(service_->recognize(blank->view(), main_only(), true));
  ASSERT_TRUE(service_->recognize(image.view(), main_only(), true));
  EXPECT_NE(last_read().find("(detected, 0 reused, 0 deferred) -> 2 lines"), std::string::npos) << last_read();
}

// Small pixel letters (drawn at 6 points without smoothing, then doubled) read with little
// confidence on the first look. Those lines are read a second time from a wider crop and the
// surer read is kept; the sure lines keep their first reads, and a continuous read keeps the
// surer reads in its line cache, so the next frame gives them again.
TEST_F(OcrServiceTest, UnsureLinesAreReadAgainAndTheSurerReadIsKept) {
  namespace cs = kavrel::testing::chat_screens;
  cs::Screen screen = cs::plain_screen("small-pixel", {"Alice: anyone up for a raid tonight?", "Oskar: lag spike again, sorry",
                                                       "Vik: rez please, I died in the pit", "Fritz: meet at the north gate"});
  screen.effect = cs::Effect::Pixel;
  screen.point_size = 12;
  const RgbBitmap frame = test_models::draw_screen(screen);
  ASSERT_FALSE(frame.empty());
  const RgbView image = frame.view();

  // The first look alone: the detector's boxes, the usual crops, one read.
  const fs::path models = kavrel::test::ocr_model_dir() / "v6-small";
  auto profile = profile::read_detection_profile(models / "det.yml");
  ASSERT_TRUE(profile) << profile.error();
  auto detector = TextDetector::load(models / "det.onnx", *profile);
  ASSERT_TRUE(detector) << detector.error();
  auto rec_profile = profile::read_recognition_profile(models / "rec.yml", kRecognitionModelName);
  ASSERT_TRUE(rec_profile) << rec_profile.error();
  auto recognizer = TextRecognizer::load(models / "rec.onnx", *rec_profile);
  ASSERT_TRUE(recognizer) << recognizer.error();
  auto boxes = detector->detect(image);
  ASSERT_TRUE(boxes) << boxes.error();
  auto first = recognizer->recognize_texts(engine::crop_boxes(image, *boxes));
  ASSERT_TRUE(first) << first.error();
  const AssembledText first_look = engine::assemble_lines(*boxes, *first);
  ASSERT_TRUE(std::ranges::any_of(first_look.lines,
                                  [](const OcrLine& l) { return l.confidence < engine::kSecondLookBelow; }))
      << "the fixture no longer has an unsure line";

  auto r = service_->recognize(image, main_only(), false);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->lines.size(), first_look.lines.size());
  bool surer = false;
  for (std::size_t i = 0; i < r->lines.size(); ++i) {
    const OcrLine& was = first_look.lines[i];
    const OcrLine& now = r->lines[i];
    EXPECT_GE(now.confidence, was.confidence) << i;
    if (was.confidence >= engine::kSecondLookBelow) {
      EXPECT_EQ(now.text, was.text) << i;
    }
    surer = surer || now.confidence > was.confidence;
  }
  EXPECT_TRUE(surer) << "no second look was surer than the first";

  // Continuous reads: the first one gives what the one-off read gives, and the next frame,
  // served from the line cache, gives it again.
  auto once = service_->recognize(image, main_only(), true);
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(once->text, r->text);
  kavrel::testing::CapturedLog log(log::Level::info);
  auto again = service_->recognize(image, main_only(), true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(log.contains("(boxes reused, " + std::to_string(boxes->size()) + " reused"));
  EXPECT_EQ(again->text, r->text);
  for (std::size_t i = 0; i < again->lines.size() && i < r->lines.size(); ++i)
    EXPECT_FLOAT_EQ(again->lines[i].confidence, r->lines[i].confidence) << i;
}

// A chat box 800 x 300 whose rows stay in place while a row is added below them, then scroll up
// by one row. A row is reused exactly when detection gives it the box of the last read: a row whose
// box the detector redraws by a pixel (the new row changes its output around the old ones) is cut
// afresh and read again, and a scrolled row never takes the text of the row that was there before.
// Every read gives the lines a one-off read of the same frame gives.
TEST_F(OcrServiceTest, ChatRowsAreReusedWhereTheirBoxesStay) {
  std::vector<std::string> rows = {"[12:01] Mira: meet me at the north gate", "[12:10] Toma: bring the old map",
                                   "[12:11] Toma: on my way now", "[12:12] Toma: push the left tower"};
  const std::vector<std::string> added = {"[12:13] Toma: wait for the healer", "[12:14] Toma: the boss is up soon",
                                          "[12:15] Toma: who has the key"};
  kavrel::testing::CapturedLog log(log::Level::info);
  auto reused_of_last_read = [&]() -> long {
    const auto lines = log.snapshot();
    const auto it = std::ranges::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
      return l.find("[OCR] PaddleOCR") != std::string::npos;
    });
    if (it == lines.rend()) return -1;
    const auto at = it->find("(detected, ");
    return at == std::string::npos ? -1 : std::atol(it->c_str() + at + 11);
  };
  auto same_box = [](const OcrLine& a, const OcrLine& b) {
    return a.bbox && b.bbox && std::memcmp(&*a.bbox, &*b.bbox, sizeof(Quad)) == 0;
  };
  std::vector<OcrLine> before;
  long reused_rows = 0;
  for (std::size_t step = 0; step <= added.size(); ++step) {
    if (step == added.size()) rows.erase(rows.begin());  // full: the rows move up by one
    if (step > 0) rows.push_back(added[step - 1]);
    const RgbBitmap frame = test_models::draw_rows(rows, 800, 300);
    auto read = service_->recognize(frame.view(), main_only(), true);
    ASSERT_TRUE(read) << read.error();
    const long reused = reused_of_last_read();
    const std::string said = log.snapshot().back();
    auto once = OcrService::create()->recognize(frame.view(), main_only(), false);
    ASSERT_TRUE(once) << once.error();
    EXPECT_EQ(texts_of(*read), texts_of(*once)) << "step " << step;
    ASSERT_EQ(read->lines.size(), rows.size()) << "step " << step;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string row = rows[i];
      std::erase(row, ' ');
      EXPECT_EQ(texts_of(*read)[i], row) << "step " << step;
    }
    long kept = 0;
    for (const OcrLine& line : read->lines)
      kept += std::ranges::any_of(before, [&](const OcrLine& old) { return same_box(line, old) && line.text == old.text; });
    EXPECT_EQ(reused, kept) << "step " << step << ": " << said;
    reused_rows += kept;
    before = read->lines;
  }
  EXPECT_GT(reused_rows, 0);
}

// The chat box scrolled by a pixel or two (a smooth-scrolling chat, a box whose capture moved):
// every row's pixels are still there, only moved, so every row keeps its text without being read
// again, and the lines are those of a one-off read of the moved frame. Only a row whose box, moved,
// overlaps its old place by less than the line cache's 0.8 is read again: the rows' boxes are a
// little over 10 pixels high, so 3 pixels down takes three of the four below that. A row whose text
// changed while it moved is read again.
TEST_F(OcrServiceTest, RowsMovedByAPixelOrTwoAreReusedNotReadAgain) {
  const std::vector<std::string> rows = {"[12:01] Mira: meet me at the north gate", "[12:10] Toma: bring the old map",
                                         "[12:11] Toma: on my way now", "[12:12] Toma: push the left tower"};
  const RgbBitmap base = test_models::draw_rows(rows, 800, 300);
  ASSERT_FALSE(base.empty());
  // The frame moved by (dx, dy): what moves in from the edge is the backdrop's top-left pixel.
  auto moved = [&](const RgbBitmap& from, int dx, int dy) {
    RgbBitmap out = RgbBitmap::copy_of(from.view()).value();
    const int w = static_cast<int>(from.width()), h = static_cast<int>(from.height());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int sx = x - dx, sy = y - dy;
        const std::uint8_t* src = sx >= 0 && sx < w && sy >= 0 && sy < h ? from.row(static_cast<std::uint32_t>(sy)) + sx * 3
                                                                         : from.row(0);
        std::memcpy(out.row(static_cast<std::uint32_t>(y)) + x * 3, src, 3);
      }
    return out;
  };
  kavrel::testing::CapturedLog log(log::Level::info);
  auto last_read = [&] {
    const auto lines = log.snapshot();
    const auto it = std::ranges::find_if(lines.rbegin(), lines.rend(),
                                         [](const std::string& l) { return l.find("[OCR] PaddleOCR") != std::string::npos; });
    return it == lines.rend() ? std::string() : *it;
  };
  const struct {
    int dx, dy;
    const char* logged;
  } shifts[] = {{0, 1, "(detected, 4 reused, 0 deferred) -> 4 lines"},
                {0, -1, "(detected, 4 reused, 0 deferred) -> 4 lines"},
                {1, 0, "(detected, 4 reused, 0 deferred) -> 4 lines"},
                {-2, -1, "(detected, 4 reused, 0 deferred) -> 4 lines"},
                {2, 1, "(detected, 4 reused, 0 deferred) -> 4 lines"},
                {0, 2, "(detected, 4 reused, 0 deferred) -> 4 lines"},
                {0, 3, "(detected, 1 reused, 0 deferred) -> 4 lines"}};
  for (const auto& shift : shifts) {
    SCOPED_TRACE(::testing::Message() << "moved by " << shift.dx << ", " << shift.dy);
    ASSERT_TRUE(service_->recognize(base.view(), main_only(), true));
    const RgbBitmap frame = moved(base, shift.dx, shift.dy);
    auto read = service_->recognize(frame.view(), main_only(), true);
    ASSERT_TRUE(read) << read.error();
    EXPECT_NE(last_read().find(shift.logged), std::string::npos) << last_read();
    auto once = OcrService::create()->recognize(frame.view(), main_only(), false);
    ASSERT_TRUE(once) << once.error();
    EXPECT_EQ(texts_of(*read), texts_of(*once));
  }
  // Moved and changed: the changed row is read again, and reads as a one-off read reads it.
  ASSERT_TRUE(service_->recognize(base.view(), main_only(), true));
  std::vector<std::string> changed_rows = rows;
  changed_rows[1] = "[12:10] Toma: bring the new map";
  const RgbBitmap changed = moved(test_models::draw_rows(changed_rows, 800, 300), 0, 1);
  auto read = service_->recognize(changed.view(), main_only(), true);
  ASSERT_TRUE(read) << read.error();
  EXPECT_NE(last_read().find("(detected, 3 reused, 0 deferred) -> 4 lines"), std::string::npos) << last_read();
  auto once = OcrService::create()->recognize(changed.view(), main_only(), false);
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(texts_of(*read), texts_of(*once));
}

TEST_F(OcrServiceTest, AnotherFolderReloadsAndABrokenOneKeepsTheLoadedModels) {
  auto root = kavrel::testing::TempDir::create("kavrel-ocr-folders-");
  ASSERT_TRUE(root);
  const fs::path other = linked_model_dir(root->path(), "other");
  const fs::path broken = linked_model_dir(root->path(), "broken", "v6-small/det.yml");
  const RgbBitmap image = test_models::draw_rows({"hello there"});

  ASSERT_TRUE(service_->recognize(image.view(), main_only(), false));
  EXPECT_EQ(service_->loaded_dir(), kavrel::test::ocr_model_dir());
  auto r = service_->recognize(image.view(), OcrModelPaths{other, std::nullopt, std::nullopt}, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(service_->loaded_dir(), other);

  auto refused = service_->recognize(image.view(), OcrModelPaths{broken, std::nullopt, std::nullopt}, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("det.yml"), std::string::npos) << refused.error();
  EXPECT_EQ(service_->loaded_dir(), other);
  auto preload = service_->preload(broken);
  ASSERT_FALSE(preload);
  EXPECT_EQ(preload.error(), refused.error());
  EXPECT_TRUE(service_->recognize(image.view(), OcrModelPaths{other, std::nullopt, std::nullopt}, false));
}

TEST_F(OcrServiceTest, IdleEvictionAndTheRebuildUnload) {
  ASSERT_TRUE(service_->preload(kavrel::test::ocr_model_dir()));
  const auto used = service_->last_used();
  EXPECT_FALSE(service_->evict_if_idle(used + seconds(300)));
  service_->pin();
  EXPECT_FALSE(service_->evict_if_idle(used + seconds(301)));
  service_->unpin();
  service_->unpin();  // one too many: no pin is left, none is owed
  kavrel::testing::CapturedLog log(log::Level::info);
  EXPECT_TRUE(service_->evict_if_idle(used + seconds(301)));
  EXPECT_TRUE(log.contains("[OCR] Engine evicted after idle"));
  EXPECT_FALSE(service_->is_loaded());
  EXPECT_FALSE(service_->evict_if_idle(used + seconds(900)));

  // The next use loads again; the rebuild unload frees what is loaded, once.
  ASSERT_TRUE(service_->warm_up(main_only()));
  EXPECT_TRUE(service_->is_loaded());
  EXPECT_TRUE(service_->unload_for_asr_rebuild());
  EXPECT_FALSE(service_->is_loaded());
  EXPECT_FALSE(service_->unload_for_asr_rebuild());
}

}  // namespace
}  // namespace kavrel::ocr

namespace kavrel::ocr {
namespace {

// A code-glyph line of the synthetic packs on a light frame with a margin around it.
RgbBitmap code_frame(const std::vector<std::string>& dictionary, std::string_view text) {
  kavrel::test::CodeLineStyle style;
  style.margin_columns = 2;
  auto line = kavrel::test::draw_code_line(dictionary, text, style);
  EXPECT_TRUE(line) << line.error();
  if (!line) return {};
  const std::uint32_t margin = 24;
  auto frame = RgbBitmap::create(line->width + 2 * margin, line->height + 2 * margin).value();
  for (std::uint32_t y = 0; y < frame.height(); ++y) std::fill(frame.row(y), frame.row(y) + std::size_t{frame.width()} * 3, 255);
  for (std::uint32_t y = 0; y < line->height; ++y)
    std::memcpy(frame.row(y + margin) + std::size_t{margin} * 3, line->rgb.data() + std::size_t{y} * line->width * 3,
                std::size_t{line->width} * 3);
  return frame;
}

// The synthetic pack reads code glyphs only where a crop meets their columns, which the
// detector's boxes do not promise: what the read shows is that the pass replaced the main
// model's doubtful readings with readings that are Cyrillic enough.
TEST_F(OcrServiceTest, CyrillicPackReplacesDoubtfulLinesAndFollowsItsFolder) {
  auto root = kavrel::testing::TempDir::create("kavrel-ocr-packs-");
  ASSERT_TRUE(root);
  const auto paths = catalog::model_paths_in(kavrel::test::ocr_model_dir());
  ASSERT_TRUE(paths && paths->cyrillic_dir && paths->korean_dir);
  const fs::path other = linked_model_dir(root->path(), "other");
  const fs::path broken = linked_model_dir(root->path(), "broken", "cyrillic/rec.yml");
  const RgbBitmap frame = code_frame(kavrel::test::cyrillic_code_dictionary(), "приветмир");
  auto with_pack = [&](const fs::path& pack) { return OcrModelPaths{paths->model_dir, std::nullopt, pack}; };

  kavrel::testing::CapturedLog log(log::Level::info);
  auto r = service_->recognize(frame.view(), with_pack(*paths->cyrillic_dir), false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->model_version, "PP-OCRv6_small_det+PP-OCRv5_cyrillic_rec");
  ASSERT_FALSE(r->lines.empty());
  EXPECT_TRUE(std::ranges::any_of(r->lines, [](const OcrLine& l) {
    return l.text.find_first_of("\xD0\xD1") != std::string::npos;  // Cyrillic lead bytes
  }));
  EXPECT_EQ(service_->secondary_loaded(), std::make_pair(false, true));
  auto count_loads = [&] {
    return std::ranges::count_if(log.snapshot(), [](const std::string& l) {
      return l.find("[OCR] Cyrillic pack loaded") != std::string::npos;
    });
  };
  EXPECT_EQ(count_loads(), 1);

  // The same pack again is not loaded again; another folder is.
  ASSERT_TRUE(service_->recognize(frame.view(), with_pack(*paths->cyrillic_dir), false));
  EXPECT_EQ(count_loads(), 1);
  ASSERT_TRUE(service_->recognize(frame.view(), with_pack(other / "cyrillic"), false));
  EXPECT_EQ(count_loads(), 2);

  // A pack that fails its check leaves the main readings and says why.
  r = service_->recognize(frame.view(), with_pack(broken / "cyrillic"), false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->model_version, "PP-OCRv6_small");
  EXPECT_TRUE(log.contains("[OCR] Cyrillic pack unavailable: "));
}

// Hangul rows read by a set without a Korean model: the main model's reading, whatever it
// makes of them, and no secondary pass.
TEST_F(OcrServiceTest, TextInAScriptWithoutItsModel) {
  namespace cs = kavrel::testing::chat_screens;
  cs::Screen screen = cs::plain_screen("hangul", {"\uC548\uB155\uD558\uC138\uC694 \uCE5C\uAD6C\uB4E4"});
  screen.font = cs::cjk_font().string();
  const RgbBitmap image = test_models::draw_screen(screen);
  ASSERT_FALSE(image.empty());
  kavrel::testing::CapturedLog log(log::Level::info);
  auto r = service_->recognize(image.view(), main_only(), false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->model_version.find("PP-OCRv6_small"), std::string::npos);
  EXPECT_EQ(r->model_version.find("korean"), std::string::npos);
  EXPECT_FALSE(log.contains("Korean pack"));
  EXPECT_EQ(service_->secondary_loaded(), std::make_pair(false, false));
}

// As with the Cyrillic pack, the synthetic Korean reader makes Hangul of the drawn glyphs
// without promising which: the read shows the pass loading its model, composing Hangul and
// replacing the main model's reading, and a continuous read making the pass active.
TEST_F(OcrServiceTest, KoreanPassReplacesDoubtfulLinesWithComposedHangul) {
  const auto paths = catalog::model_paths_in(kavrel::test::ocr_model_dir());
  ASSERT_TRUE(paths && paths->korean_dir && paths->cyrillic_dir);
  const RgbBitmap frame = code_frame(kavrel::test::korean_code_dictionary(), "\uC548\uB155\uD558\uC138\uC694");
  const OcrModelPaths korean{paths->model_dir, paths->korean_dir, std::nullopt};
  auto r = service_->recognize(frame.view(), korean, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->model_version, "PP-OCRv6_small_det+PP-OCRv3_korean_rec");
  EXPECT_TRUE(std::ranges::any_of(r->lines, [](const OcrLine& l) { return hangul::is_hangul(l.text.substr(0, 3)); }));
  EXPECT_EQ(service_->secondary_loaded(), std::make_pair(true, false));
  EXPECT_FALSE(service_->secondary_pass_state().korean_probe.active);  // one-off reads leave the state alone

  ASSERT_TRUE(service_->recognize(frame.view(), korean, true));
  EXPECT_TRUE(service_->secondary_pass_state().korean_probe.active);

  // The Korean recognizer stays whatever the next read names; a reload of the main set drops it.
  ASSERT_TRUE(service_->recognize(frame.view(), *paths, false));
  EXPECT_TRUE(service_->secondary_loaded().first);
  auto root = kavrel::testing::TempDir::create("kavrel-ocr-korean-");
  ASSERT_TRUE(root);
  ASSERT_TRUE(service_->preload(linked_model_dir(root->path(), "other")));
  EXPECT_EQ(service_->secondary_loaded(), std::make_pair(false, false));
}

TEST_F(OcrServiceTest, ACpuBudgetMakesTheWarmUpsSessionsCpuOnly) {
  const auto cpu = OcrService::with_cpu_threads();
  kavrel::testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(cpu->warm_up(main_only()));
  EXPECT_TRUE(log.contains("policy=CpuOnly, picked=CPU"));
  EXPECT_FALSE(log.contains("policy=DmlOrCpu"));
  EXPECT_EQ(engine::cpu_only_threads(), std::nullopt);  // restored after the call
  EXPECT_TRUE(cpu->is_loaded());
}

TEST_F(OcrServiceTest, IdleEvictionStartsOnceAndHoldsTheService) {
  OcrService::ensure_idle_eviction(service_);
  OcrService::ensure_idle_eviction(service_);
  // The task, handed to the runtime before the call returns, holds one reference for the rest of
  // the process, whatever the number of calls.
  EXPECT_EQ(service_.use_count(), 2);
  EXPECT_FALSE(service_->is_loaded());
}

TEST_F(OcrServiceTest, ReadsFromSeveralThreadsTakeTurns) {
  const RgbBitmap image = test_models::draw_rows({"one two three", "four five"});
  auto first = service_->recognize(image.view(), main_only(), false);
  ASSERT_TRUE(first) << first.error();
  std::vector<std::thread> threads;
  std::vector<std::string> texts(6);
  for (std::size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = service_->recognize(image.view(), main_only(), i % 2 == 0);
      texts[i] = r ? r->text : r.error();
    });
  std::thread unload([&] { service_->unload_for_asr_rebuild(); });
  for (auto& t : threads) t.join();
  unload.join();
  for (const auto& t : texts) EXPECT_EQ(t, first->text);
}

// JPEG bytes: the picture converted by ImageMagick, and the same bytes claiming 60000 x 60000 in
// their frame header, which is refused before any pixel buffer is made.
TEST_F(OcrServiceTest, ReadsJpegAndRefusesAHugeDeclaredSize) {
  namespace cs = kavrel::testing::chat_screens;
  auto dir = kavrel::testing::TempDir::create("kavrel-ocr-jpeg-");
  ASSERT_TRUE(dir);
  const RgbBitmap image = test_models::draw_rows({"good game everyone"});
  const auto png = png_of(image);
  std::ofstream(dir->path() / "in.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), long(png.size()));
  auto converted = cs::run_program({cs::convert_program().string(), (dir->path() / "in.png").string(), "-quality", "95",
                                    (dir->path() / "out.jpg").string()});
  ASSERT_TRUE(converted) << converted.error();
  std::ifstream in(dir->path() / "out.jpg", std::ios::binary);
  std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(jpeg.size(), 100U);

  auto r = service_->recognize_encoded(jpeg, main_only());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(texts_of(*r), (std::vector<std::string>{"goodgameeveryone"}));

  auto huge = jpeg;
  for (std::size_t i = 2; i + 9 < huge.size(); ++i)
    if (huge[i] == 0xFF && (huge[i + 1] == 0xC0 || huge[i + 1] == 0xC2)) {
      for (std::size_t k : {5U, 7U}) {  // height and width 60000
        huge[i + k] = 0xEA;
        huge[i + k + 1] = 0x60;
      }
      break;
    }
  auto refused = decode_image(huge);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Image too large")) << refused.error();
  const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + 40);
  EXPECT_FALSE(decode_image(cut));
}

// Loads of the main models pass through the process's GPU lane, unless the service has a CPU
// budget: while another load holds the lane, the CPU service loads and the other waits.
TEST_F(OcrServiceTest, OnlyTheServiceWithoutACpuBudgetWaitsForTheGpuLane) {
  std::optional<inference::runtime::GpuLane::Guard> lane(inference::runtime::gpu_lane::acquire("speech-test"));
  const auto cpu = OcrService::with_cpu_threads();
  ASSERT_TRUE(cpu->preload(kavrel::test::ocr_model_dir()));
  std::atomic<bool> done{false};
  std::thread waiting([&] {
    EXPECT_TRUE(service_->preload(kavrel::test::ocr_model_dir()));
    done = true;
  });
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(service_->is_loaded());  // the engine lock is free while the load waits
  lane.reset();
  waiting.join();
  EXPECT_TRUE(service_->is_loaded());
}

}  // namespace
}  // namespace kavrel::ocr
