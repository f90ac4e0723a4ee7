// "ocr.recognize_translate": one picture read and translated, with
// "ocr-status" phases for the request the host tagged.

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/contract/ocr_records.h"
#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/runtime/blocking.h"
#include "core/runtime/runtime.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/engine.h"
#include "engine/host/host_hooks.h"
#include "engine/host/network_monitor.h"
#include "engine/mt/cloud_port.h"
#include "engine/ocr/service/read_task.h"
#include "engine/ocr/service/service.h"
#include "engine/ocr/translate/translate.h"
#include "engine/ops/handlers/mt_services.h"
#include "engine/ops/handlers/ocr.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::ops::ocr {

namespace {

namespace ko = kavrel::ocr;
namespace tr = kavrel::ocr::translate;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkChars = 512;

std::uint64_t ms_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  // A negative span would turn into a huge number in the unsigned result. Parts of a millisecond
  // are cut off: 1999 microseconds give 1.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// An engine without a monitor counts as online; with one, the forced offline mode wins over a
// working connection.
bool online(const engine::Engine& engine) {
  const auto& monitor = engine.network_monitor();
  return !monitor || (monitor->online() && !monitor->force_offline());
}

// The cloud client of the translation operations, seen as the translation helpers see a client.
class CloudServiceTranslator final : public kavrel::mt::CloudTranslator {
 public:
  explicit CloudServiceTranslator(std::shared_ptr<mt::CloudService> cloud) : cloud_(std::move(cloud)) {}

  awaitable<std::expected<kavrel::mt::CloudTranslation, kavrel::mt::CloudMtError>> translate(
      kavrel::mt::CloudArgs args) override {
    using Error = kavrel::mt::CloudMtError;
    auto done = co_await cloud_->translate(std::move(args));
    // Only the text is carried over; the other fields of the translation stay empty for users of
    // this adapter.
    if (done) co_return kavrel::mt::CloudTranslation{std::move(done->text), {}, {}, {}, {}};
    if (auto* cloud_error = std::get_if<Error>(&done.error())) co_return std::unexpected(std::move(*cloud_error));
    const auto& routed = std::get<kavrel::mt::MtError>(done.error());
    // Quota errors from the routing layer keep their own kind, because recognize_translate reports
    // them as "quota_exceeded". Its other errors are reduced to a failed request with their text.
    if (routed.kind == kavrel::mt::MtError::Kind::QuotaExhausted) co_return std::unexpected(Error::quota_exceeded());
    co_return std::unexpected(Error::request_failed(mt::failure_text(done.error())));
  }
  std::uint32_t estimate_tokens(std::string_view text) const override {
    // One token for each Unicode character, whatever the script: "hello" gives 5, and a text of
    // two Chinese characters gives 2 although it has 6 bytes.
    return static_cast<std::uint32_t>(text::scalar_count(text));
  }

 private:
  std::shared_ptr<mt::CloudService> cloud_;
};

// One piece of the split text translated: a break gives an empty text, a chunk its
// translation in the target's Chinese script, or its own text when it failed.
awaitable<tr::ChunkTranslation> translate_lines(tr::TextChunk piece, std::string hint, std::string target,
                                                std::optional<kavrel::mt::TranslationDomain> domain,
                                                std::shared_ptr<kavrel::mt::CloudTranslator> client) {
  // Worked out before the hint is moved into the call below.
  const bool auto_source = hint.empty() || hint == "auto";
  // client is passed on by reference; this coroutine's own shared pointer keeps it alive until the
  // chunk is done.
  auto done = co_await tr::translate_chunk(std::move(piece), target, std::move(hint), auto_source, *client,
                                           std::move(domain), kavrel::mt::CloudModality::ocr(true));
  if (done.translated) done.text = zh_script::convert_for_language(std::move(done.text), target);
  co_return done;
}

}  // namespace

std::shared_ptr<kavrel::mt::CloudTranslator> cloud_translator(std::shared_ptr<mt::CloudService> cloud) {
  if (!cloud) return nullptr;
  return std::make_shared<CloudServiceTranslator>(std::move(cloud));
}

// Arguments, image and declared size are judged in this order before the missing service is
// reported and before the first phase is sent, so a refused request sends no "ocr-status" at all.
awaitable<OpResult> recognize_translate(const json::Value& args, std::shared_ptr<engine::Engine> engine) {
  auto service = engine->ocr_service();
  if (service) ko::OcrService::ensure_idle_eviction(service);
  auto read = read_args<screen::RecognizeTranslateArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto image = read_image_input(*read);
  if (!image) co_return std::unexpected(std::move(image.error()));
  if (auto refused = check_declared_size(*image); !refused) co_return std::unexpected(std::move(refused.error()));
  if (!service) co_return std::unexpected(OpError::not_ready("the OCR service is not installed in this engine"));

  // The engine's host link, taken once: every phase goes to the host this call started with.
  const std::shared_ptr<host::HostHooks> hooks = engine->hooks();
  const auto& request_id = read->request_id;
  const auto emit_status = [&](std::string_view phase) { ko::service::emit_ocr_status(hooks.get(), request_id, phase); };
  emit_status("resolving_models");
  // The first call looks without downloading, so "downloading_models" is sent only when a download
  // is tried. If that brings no models either, the empty value still goes to recognize_encoded,
  // which has to answer for it.
  auto models = co_await ensure_models(*engine, false);
  if (!models) {
    emit_status("downloading_models");
    models = co_await ensure_models(*engine, true);
  }

  emit_status("recognizing");
  const Clock::time_point ocr_start = Clock::now();
  // The image bytes are moved into the work and the service pointer is copied, so both live until
  // the blocking thread is finished with them.
  auto work = [service, bytes = std::move(*image), models]() -> std::expected<ko::OcrResult, std::string> {
    if (auto ready = prepare_runtime(); !ready) return std::unexpected(std::move(ready.error()));
    return service->recognize_encoded(bytes, models);
  };
  auto recognized = co_await runtime::run_blocking(engine->runtime(), std::move(work));
  if (!recognized) co_return std::unexpected(OpError::engine("OCR task failed: " + recognized.error().message));
  if (!*recognized) co_return std::unexpected(OpError::engine(std::move(recognized->error())));
  ko::OcrResult result = std::move(**recognized);
  // Comes before the test for blank text below, so that the decision is made on the result after
  // its doubtful parts were dropped.
  tr::drop_low_confidence(result);

  records::OcrTranslateResult out;
  // Covers the wait for a blocking thread and the start of the runtime, not just the recognition.
  // The model lookup and any download are outside it.
  out.ocr_latency_ms = ms_since(ocr_start);
  out.target_language = read->target_lang;
  out.engine = result.engine;
  out.model_version = result.model_version;
  out.avg_confidence = result.avg_confidence;
  out.translation_status = "ok";
  // A picture without text is a successful reply, and the "done" phase is sent here too, so the
  // host's progress display can end.
  if (text::trim_white_space(result.text).empty()) {
    out.detected_language = "auto";
    out.translation_status = "no_text";
    emit_status("done");
    co_return reply(out);
  }
  const std::string detected = result.language ? *result.language : tr::script_histogram(result.text);
  // The text comes from the user's picture; it goes to the log only wrapped in log::Redacted.
  log::info("[OCR] Recognized {} chars in {}ms (engine={}, model={}, lang={}, conf={:.2f}): \"{}\"",
            text::scalar_count(result.text), out.ocr_latency_ms, result.engine, result.model_version, detected,
            result.avg_confidence, log::Redacted(result.text));
  out.ocr_text = result.text;
  out.detected_language = detected;
  out.lines.reserve(result.lines.size());
  for (const auto& line : result.lines) {
    std::optional<records::Quad> box;
    // A line without a box keeps an empty one. The four corners are copied in the recogniser's
    // order.
    if (line.bbox) {
      records::Quad q{};
      for (std::size_t i = 0; i < 4; ++i) q[i] = {(*line.bbox)[i].x, (*line.bbox)[i].y};
      box = q;
    }
    out.lines.push_back({line.text, line.confidence, box});
  }

  // The engine may have no translation services at all; that case and a cloud client that is not
  // configured both end as "not_configured" below, with the recognised text still in the reply.
  const auto cloud = engine->mt() ? engine->mt()->cloud : nullptr;
  const auto can_translate = [&] { return cloud && cloud->configured(); };
  if (online(*engine) && can_translate()) emit_status("translating");
  // The gaming domain of the game in front joins when gaming mode is part of the build.
  const std::optional<kavrel::mt::TranslationDomain> domain;
  std::vector<tr::TextChunk> pieces = tr::split_into_chunks(out.ocr_text, kChunkChars);

  if (!online(*engine)) {
    out.translation_status = "offline";
  } else if (!can_translate()) {
    out.translation_status = "not_configured";
  } else {
    const Clock::time_point mt_start = Clock::now();
    auto client = std::make_shared<CloudServiceTranslator>(cloud);
    std::vector<runtime::JoinHandle<tr::ChunkTranslation>> running;
    running.reserve(pieces.size());
    // All pieces are started before the first is waited for, so they can run side by side over the
    // one shared client.
    for (auto& piece : pieces) {
      auto task = translate_lines(std::move(piece), detected, read->target_lang, domain, client);
      running.push_back(engine->runtime().spawn(std::move(task)));
    }
    bool failed = false;
    bool quota = false;
    // Every piece that failed was refused for saying a phrase over and over, or not stood behind
    // (then some was).
    bool repeated = true;
    bool unsure = false;
    std::string joined;
    for (std::size_t i = 0; i < running.size(); ++i) {
      // Joined by index, not by which finishes first, so the text keeps its order. The newline
      // goes between pieces even when one is empty: "A", "" and "B" give "A", an empty line and
      // "B".
      auto done = co_await running[i].async_join();
      if (i > 0) joined += '\n';
      // The task itself ended without a result. Its place stays empty, and as its cause is unknown
      // it cannot count as a repeated phrase, so the status becomes "failed" unless the quota was
      // hit.
      if (!done) {
        failed = true;
        repeated = false;
        continue;
      }
      // Added for failed pieces too: they carry their own source text, so the reader sees the
      // original there and not a gap.
      joined += done->text;
      if (!done->translated) {
        failed = true;
        quota = quota || !done->not_quota;
        // Stays true only while each failure is of one of these two kinds. One repeated and one
        // unsure piece give "not_sure"; one repeated piece and one plain failure give "failed".
        repeated = repeated && (done->repeated || done->unsure);
        unsure = unsure || done->unsure;
      }
    }
    out.translated_text = std::move(joined);
    // The order decides: one piece stopped by the quota names the whole result, even when the
    // others were translated. The repeated flag starts as true, so it means something only after
    // failed has been tested.
    out.translation_status = quota    ? "quota_exceeded"
                             : !failed ? "ok"
                             : !repeated ? "failed"
                             : unsure  ? "not_sure"
                                       : "repeated_itself";
    out.translate_latency_ms = ms_since(mt_start);
  }
  emit_status("done");
  co_return reply(out);
}

}  // namespace kavrel::ops::ocr
