// The read task of the automatic screen OCR (image preparation, boxes mapped back to
// the frame, line measures, permits), the "ocr-status" event and the image-path error.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "engine/host/host_hooks.h"
#include "engine/host/runtime_handle.h"
#include "engine/ocr/service/read_task.h"
#include "tests/engine/ocr/ocr_models.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/ocr_models/ocr_models.h"

namespace kavrel::ocr {
namespace {

OcrModelPaths task_models() { return OcrModelPaths{kavrel::test::ocr_model_dir(), std::nullopt, std::nullopt}; }

// All three channels of each pixel get the same value, so the expected byte after an inversion is
// simply 255 - v.
RgbBitmap filled(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  auto b = RgbBitmap::create(w, h);
  EXPECT_TRUE(b);
  for (std::uint32_t y = 0; y < h; ++y) std::fill(b->row(y), b->row(y) + std::size_t{w} * 3, v);
  return std::move(*b);
}

// The result is a tuple of the prepared picture and the two scale factors actually applied. 1920 x
// 1080 by 1.5 gives 2880 x 1620.
TEST(PrepareImage, EnlargementAndInversion) {
  const RgbBitmap hd = filled(1920, 1080, 10);
  auto up = service::prepare_image(hd.view(), 1.5F, false);
  ASSERT_TRUE(up);
  EXPECT_EQ(std::get<0>(*up).width(), 2880U);
  EXPECT_EQ(std::get<0>(*up).height(), 1620U);
  EXPECT_EQ(std::get<1>(*up), 1.5F);
  EXPECT_EQ(std::get<2>(*up), 1.5F);

  // 12,000,000 pixels already: no enlargement, but the inversion still applies.
  const RgbBitmap big = filled(4000, 3000, 10);
  // The limit itself counts as full, so the asked factor of 2 becomes 1.0. The bytes still turn
  // from 10 into 255 - 10 = 245.
  auto same = service::prepare_image(big.view(), 2.0F, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(std::get<0>(*same).width(), 4000U);
  EXPECT_EQ(std::get<0>(*same).height(), 3000U);
  EXPECT_EQ(std::get<0>(*same).bytes()[0], 245);
  EXPECT_EQ(std::get<1>(*same), 1.0F);

  // Enlargement stops at 12,000,000 pixels: 3000 x 2000 by 2 gives at most that.
  const RgbBitmap mid = filled(3000, 2000, 10);
  // A full doubling would be 6000 x 4000, or 24,000,000 pixels. The limit leaves room for a factor
  // of about 1.41, so the picture must still grow, only by less than asked.
  auto capped = service::prepare_image(mid.view(), 2.0F, false);
  ASSERT_TRUE(capped);
  const auto& c = std::get<0>(*capped);
  EXPECT_LE(std::uint64_t{c.width()} * c.height(), 12'000'000U);
  EXPECT_GT(c.width(), 3000U);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With no inversion wanted and no usable factor above 1 there is nothing to prepare, and the
  // result is empty.
  for (float u : {0.5F, 1.0F, nan, std::numeric_limits<float>::infinity()})
    EXPECT_FALSE(service::prepare_image(hd.view(), u, false)) << u;
  // A view without width gives an empty result even though both enlargement and inversion are
  // asked for.
  EXPECT_FALSE(service::prepare_image(RgbView{0, 10, nullptr}, 2.0F, true));
  // A NaN factor only rules out the enlargement. The source bitmap is a temporary that ends with
  // this statement, so the result needs pixels of its own: 4 x 2 x 3 = 24 bytes of 255 - 200 = 55.
  auto inverted = service::prepare_image(filled(4, 2, 200).view(), nan, true);
  ASSERT_TRUE(inverted);
  EXPECT_EQ(std::get<0>(*inverted).bytes(), std::vector<std::uint8_t>(24, 55));
}

// Gives the same answer for any picture, so a test can choose the lines or the error without
// loading models.
struct FixedReader : OcrReader {
  std::expected<OcrResult, std::string> answer;
  std::expected<OcrResult, std::string> read(const RgbView&) override { return answer; }
};

// GoogleTest builds a new fixture for each test, so service and permits start fresh, while the
// runtime is made ready once for the suite.
class ReadTask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_models::ready_runtime(); }
  // The request shares ownership of the permits. A test that watches for their release must drop
  // the fixture's own pointer too, or they would never expire.
  OcrReadRequest request(std::shared_ptr<const RgbBitmap> image) {
    OcrReadRequest r;
    r.service = service_;
    r.image = std::move(image);
    r.models = task_models();
    r.permits = permits_;
    return r;
  }
  std::shared_ptr<OcrService> service_ = OcrService::create();
  // Only the lifetime of this object matters to the tests; none of them reads the number.
  std::shared_ptr<int> permits_ = std::make_shared<int>(2);
};

// Reads one frame plain and enlarged, and expects the same boxes within 4 pixels. A corner at x =
// 100 lies at 150 in the picture enlarged by 1.5, so a box that was not mapped back would miss by
// far more.
TEST_F(ReadTask, EnlargedReadsGiveBoxesOnTheCapturedFrame) {
  auto frame = std::make_shared<const RgbBitmap>(test_models::draw_rows({"meet me at the gate", "ok"}));
  auto plain = service::read_task(request(frame));
  ASSERT_TRUE(plain.result) << plain.result.error();
  auto req = request(frame);
  req.upscale = 1.5F;
  req.want_line_pixels = true;
  req.want_line_ink = true;
  req.deferred = 7;
  // Once the fixture's pointer is reset, the request holds the last strong reference, and the weak
  // pointer shows whether the read let go of it.
  std::weak_ptr<int> permits = permits_;
  permits_.reset();
  auto up = service::read_task(std::move(req));
  ASSERT_TRUE(up.result) << up.result.error();
  EXPECT_TRUE(permits.expired());  // given back
  EXPECT_EQ(up.deferred, 7U);
  // The reported width is that of the captured frame, not of the enlarged picture.
  EXPECT_EQ(up.image_width, static_cast<float>(frame->width()));
  // The loop pairs lines by index, so a differing count has to stop the test here.
  ASSERT_EQ(up.result->lines.size(), plain.result->lines.size());
  for (std::size_t i = 0; i < plain.result->lines.size(); ++i) {
    const Quad& a = *plain.result->lines[i].bbox;
    const Quad& b = *up.result->lines[i].bbox;
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(a[k].x, b[k].x, 4.0F);
      EXPECT_NEAR(a[k].y, b[k].y, 4.0F);
    }
    // Measured on the captured frame, under the line's own box.
    const auto pixels = up.line_pixels.find(quad_key(b));
    // The map is keyed by the box after it was mapped back, so the key must be built from the
    // line's final box.
    ASSERT_NE(pixels, up.line_pixels.end());
    EXPECT_TRUE(pixels->second.light_on_dark);
  }
  // The plain request left both measure flags at their defaults, so no maps are filled.
  EXPECT_TRUE(plain.line_pixels.empty());
  EXPECT_TRUE(plain.line_ink.empty());

  // The same read on a blocking thread of the engine's runtime.
  runtime::Runtime* rt = host::global();
  ASSERT_NE(rt, nullptr);
  // The fixture's permits were dropped above, so this request carries a null pointer, and the read
  // works without any. Joining and reading can fail separately, hence the two checks.
  auto joined = service::spawn_read_task(*rt, request(frame)).join();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(joined->result) << joined->result.error();
  EXPECT_EQ(joined->result->text, plain.result->text);
}

TEST_F(ReadTask, FailuresGiveThePermitsBack) {
  auto frame = std::make_shared<const RgbBitmap>(filled(64, 32, 0));
  std::weak_ptr<int> permits = permits_;
  auto req = request(frame);
  // The error must come from the missing models even though a warm-up is asked for. The outcome
  // still carries the warm-up flag, so it tells what was requested, not what was done.
  req.models.reset();
  req.warm_up = true;  // without models there is nothing to warm up
  permits_.reset();
  auto out = service::read_task(std::move(req));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), kModelsNotFound);
  EXPECT_TRUE(permits.expired());
  EXPECT_TRUE(out.warm_up);

  // A frame without text: no lines, empty maps.
  auto blank = request(frame);
  blank.want_line_pixels = blank.want_line_ink = true;
  out = service::read_task(std::move(blank));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_TRUE(out.result->lines.empty());
  // The model version is filled in even when no line was found.
  EXPECT_EQ(out.result->model_version, "PP-OCRv6_small_det");
  EXPECT_TRUE(out.line_pixels.empty());
  EXPECT_EQ(out.deferred, 0U);

  // A reader replaces the service; its failure is the outcome's.
  auto reader = std::make_shared<FixedReader>();
  reader->answer = std::unexpected(std::string("capture lost"));
  auto by_reader = request(frame);
  // A service of its own that stays unloaded proves that the read went to the reader.
  const auto untouched = OcrService::create();
  by_reader.service = untouched;
  by_reader.reader = reader;
  out = service::read_task(std::move(by_reader));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), "capture lost");
  EXPECT_FALSE(untouched->is_loaded());
}

TEST_F(ReadTask, ACpuBudgetHoldsForTheReadOnly) {
  auto frame = std::make_shared<const RgbBitmap>(test_models::draw_rows({"ready"}));
  auto req = request(frame);
  req.service = OcrService::with_cpu_threads();
  // The capture has to start before the read, because the line it looks for is logged while the
  // read runs.
  kavrel::testing::CapturedLog log(log::Level::info);
  auto out = service::read_task(std::move(req));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_TRUE(log.contains("policy=CpuOnly, picked=CPU"));
  // The CPU setting is gone once the task returns, so it cannot carry over to a later read.
  EXPECT_EQ(engine::cpu_only_threads(), std::nullopt);
}

// Needs no service, models or permits, since the reader supplies the lines. The frame still has to
// be a real picture, because the line measures are taken from its pixels.
TEST(ReadTaskMaps, BitIdenticalBoxesShareOneEntry) {
  auto frame = std::make_shared<const RgbBitmap>(test_models::draw_rows({"one", "two"}));
  const Quad box{{{0, 0}, {60, 0}, {60, 30}, {0, 30}}};
  // 30.000002F is the next float after 30, the smallest difference a key can see. Of the four
  // lines two share a box, one has this box and one has none, which leaves two entries.
  const Quad other{{{0, 0}, {60, 0}, {60, 30.000002F}, {0, 30}}};
  auto reader = std::make_shared<FixedReader>();
  OcrResult r;
  r.lines = {OcrLine{"one", box, 0.9F}, OcrLine{"two", box, 0.9F}, OcrLine{"three", other, 0.9F},
             OcrLine{"no box", std::nullopt, 0.9F}};
  reader->answer = r;
  OcrReadRequest req;
  req.image = frame;
  req.reader = reader;
  req.want_line_pixels = true;
  auto out = service::read_task(std::move(req));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.line_pixels.size(), 2U);
}

// The hook takes a plain function pointer, so the user pointer leads back to this object. Name and
// payload are copied into a string, and the record does not depend on the caller's buffers.
struct Events {
  static void on_event(void* user, const char* name, const char* payload) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard lock(self->m);
    self->lines.emplace_back(std::string(name) + " " + payload);
  }
  std::mutex m;
  std::vector<std::string> lines;
};

TEST(OcrStatus, EventAndImagePathError) {
  Events events;
  // The hooks keep a pointer to the events, which are declared first and so outlive them.
  host::HostHooks hooks(&events, &Events::on_event, nullptr);
  service::emit_ocr_status(&hooks, std::string("r-1"), "recognizing");
  service::emit_ocr_status(&hooks, std::nullopt, "done");
  // Without hooks the call does nothing, so three calls leave two events. A missing request id is
  // written as null, not left out.
  service::emit_ocr_status(nullptr, std::nullopt, "done");
  EXPECT_EQ(events.lines, (std::vector<std::string>{R"(ocr-status {"phase":"recognizing","requestId":"r-1"})",
                                                    R"(ocr-status {"phase":"done","requestId":null})"}));

  // The text in brackets is the standard error code's own message.
  const auto e = service::image_path_error(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.code(), ops::OpErrorCode::InvalidArgs);
  EXPECT_EQ(e.message(), "image_path: cannot read (No such file or directory)");
  EXPECT_EQ(e.detail(), nullptr);
}

}  // namespace
}  // namespace kavrel::ocr
