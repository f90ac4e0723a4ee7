#include "client/ocr_upload/ocr_uploader.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "client/auth/account_tokens.h"
#include "client/collection/collection_owner.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "network/api_client.h"
#include "core/json/io.h"
#include "core/log/log.h"

namespace kavrel::client::ocr_upload {

namespace {

using Kind = UploadError::Kind;
namespace owner = collection::collection_owner;

bool is_2xx(int status) { return status >= 200 && status <= 299; }

std::uint64_t now_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(s, 0));
}

bool jpeg(const OcrImageSample& s) { return s.image_format == "jpeg"; }

}  // namespace

UploadError read_err(const screen_capture::OcrBufferError& error) {
  std::string message = "read: " + error.message();
  using K = screen_capture::OcrBufferError::Kind;
  switch (error.kind) {
    case K::Io: return {error.not_found ? Kind::Discard : Kind::Transient, std::move(message), 0};
    case K::Cipher: return {error.keyring ? Kind::Transient : Kind::Discard, std::move(message), 0};
    case K::Encoding: break;
  }
  return {Kind::Discard, std::move(message), 0};
}

std::string metadata_body(const OcrImageSample& sample) {
  // Written as a generic value: keys in ascending order at every level.
  nlohmann::json body{{"samples", nlohmann::json::array({json::to_value(sample)})}};
  return body.dump();
}

std::expected<void, UploadError> upload_one(const UploadSettings& settings, screen_capture::OcrSampleBuffer& buffer,
                                            const network::Client& api, const std::string& token,
                                            const ocr_buffer::BufferedSample& entry, std::stop_token stop) {
  auto meta = buffer.read_metadata(entry.sample_id);
  if (!meta) return std::unexpected(read_err(meta.error()));
  if (!entry.metadata_posted) {
    auto reply = api.send(audio::api_post(settings, kOcrSamplesPath, token, metadata_body(*meta)), stop);
    if (!reply) return std::unexpected(UploadError{Kind::Transient, "ocr-samples: " + reply.error().message, 0});
    if (!is_2xx(reply->status)) return std::unexpected(audio::audio_uploader::classify_api_response("ocr-samples", *reply));
    if (auto marked = buffer.mark_metadata_posted(entry.sample_id); !marked)
      KLOG_WARN("[OCR-SAMPLES] failed to persist metadata flag: {}", marked.error().message());
  }
  // A recorded upload id that cannot be a path segment is not trusted: upload afresh.
  std::optional<audio::StoredObject> object;
  if (entry.upload_id && audio::audio_uploader::valid_upload_id(*entry.upload_id))
    object = audio::StoredObject{*entry.upload_id, entry.etag};
  if (!object) {
    auto image = buffer.read_image(entry.sample_id);
    if (!image) return std::unexpected(read_err(image.error()));
    const audio::ObjectInfo info{"ocr_frame", entry.sample_id + (jpeg(*meta) ? ".jpg" : ".png"),
                                 jpeg(*meta) ? "image/jpeg" : "image/png", entry.sample_id};
    auto stored = audio::store_object(settings, api, token, info, *image, false, true, stop);
    if (!stored) return std::unexpected(std::move(stored.error()));
    object = std::move(*stored);
    if (auto marked = buffer.mark_bytes_uploaded(entry.sample_id, object->upload_id, object->etag); !marked)
      KLOG_WARN("[OCR-SAMPLES] failed to persist upload id: {}", marked.error().message());
  }
  return audio::complete_upload(settings, api, token, object->upload_id, entry.image_bytes, object->etag, stop);
}

DrainResult drain_with_token(const UploadSettings& settings, screen_capture::OcrSampleBuffer& buffer,
                             const UploadGates& gates, const network::Client& api, const std::string& token,
                             std::stop_token stop) {
  DrainResult out;
  const auto subject = owner::token_subject(token);
  if (!subject) {
    out.stopped = "account";
    return out;
  }
  std::uint32_t attempts = 0;
  for (const auto& entry : buffer.pending()) {
    if (attempts >= kMaxAttemptsPerPass) break;
    if (!gates.enabled || !gates.enabled->load()) {
      out.stopped = "consent";
      break;
    }
    if (gates.active_sessions && gates.active_sessions->load() != 0) {
      out.stopped = "session";
      break;
    }
    auto claim = buffer.claim(entry.sample_id);
    if (!claim) continue;
    if (owner::ownership(entry.owner, subject) == owner::Ownership::Foreign) {
      (void)buffer.remove(entry.sample_id);
      ++out.dropped;
      continue;
    }
    ++attempts;
    auto done = upload_one(settings, buffer, api, token, entry, stop);
    if (done) {
      (void)buffer.remove(entry.sample_id);
      ++out.uploaded;
      continue;
    }
    const UploadError& e = done.error();
    if (e.kind == Kind::Discard || e.kind == Kind::LinkFailed) {
      (void)buffer.remove(entry.sample_id);
      KLOG_WARN("[OCR-SAMPLES] sample rejected, discarding: {}", e.message);
      ++out.dropped;
      continue;
    }
    if (e.kind == Kind::AuthConsent) {
      if (gates.auth_paused_until) gates.auth_paused_until->store(now_secs() + 3600);
      KLOG_WARN("[OCR-SAMPLES] auth/consent rejection, pausing uploads for {}s: {}", 3600, e.message);
      out.refused = true;
      out.stopped = "auth";
      break;
    }
    if (e.kind == Kind::RateLimit) {
      if (gates.rate_paused_until) gates.rate_paused_until->store(now_secs() + std::max<std::uint64_t>(e.seconds, 30));
      KLOG_INFO("[OCR-SAMPLES] server rate limit, pausing uploads for {}s: {}", e.seconds, e.message);
      out.stopped = "rate_limited";
      break;
    }
    const std::uint32_t failures = buffer.bump_attempts(entry.sample_id);
    if (failures > kMaxTransientFailures) {
      (void)buffer.remove(entry.sample_id);
      KLOG_WARN("[OCR-SAMPLES] upload failed {} times, discarding: {}", failures, e.message);
      ++out.dropped;
      continue;
    }
    KLOG_WARN("[OCR-SAMPLES] upload failed, will retry: {}", e.message);
    out.stopped = "transient";
    break;
  }
  if (out.uploaded || out.dropped || out.stopped)
    KLOG_INFO("[OCR-SAMPLES] drain: uploaded={} dropped={} stopped={}", out.uploaded, out.dropped,
              out.stopped ? "Some(\"" + *out.stopped + "\")" : std::string("None"));
  return out;
}

boost::asio::awaitable<bool> next_pass(runtime::Interval& interval, const runtime::Notify* wake) {
  if (!wake) {
    (void)co_await interval.tick();
    co_return false;
  }
  const auto until_tick =
      std::max(interval.next_due() - std::chrono::steady_clock::now(), runtime::Clock::duration::zero());
  auto wait = runtime::CancellationToken::timeout_after(until_tick);
  auto woken = co_await wake->notified(wait);
  wait.cancel();
  if (woken) co_return true;  // a raise leaves the timer as it is
  (void)co_await interval.tick();
  co_return false;
}

boost::asio::awaitable<void> run(std::shared_ptr<screen_capture::OcrSampleBuffer> buffer,
                                 std::shared_ptr<auth::AccountTokens> tokens, UploadGates gates,
                                 const runtime::Notify* refused, runtime::Runtime& rt, UploadSettings settings,
                                 std::function<network::Client()> api_client) {
  if (!buffer || !tokens) co_return;
  runtime::Interval interval(std::chrono::seconds(30), runtime::MissedTicks::Burst, runtime::FirstTick::Immediate);
  KLOG_INFO("[OCR-SAMPLES] uploader started");
  for (;;) {
    (void)co_await next_pass(interval, gates.wake.get());
    const std::uint64_t now = now_secs();
    if (!gates.enabled || !gates.enabled->load()) continue;
    if (gates.active_sessions && gates.active_sessions->load() != 0) continue;
    if ((gates.auth_paused_until && now < gates.auth_paused_until->load()) ||
        (gates.rate_paused_until && now < gates.rate_paused_until->load()))
      continue;
    // Named jobs: g++ 12 mishandles temporaries inside co_await expressions.
    bool any = false;
    auto look = [&buffer, &any] { any = !buffer->pending().empty(); };
    auto looking = rt.spawn_blocking(std::move(look));
    (void)co_await looking.async_join();
    if (!any) continue;
    auto token = co_await tokens->get_valid_token();
    if (!token) {
      KLOG_DEBUG("[OCR-SAMPLES] no valid token, skipping: {}", token.error());
      continue;
    }
    DrainResult result;
    auto pass = [&] {
      const network::Client api = api_client ? api_client() : http::api_client();
      result = drain_with_token(settings, *buffer, gates, api, *token);
    };
    auto passing = rt.spawn_blocking(std::move(pass));
    (void)co_await passing.async_join();
    if (result.refused && refused) refused->notify_one();
  }
}

}  // namespace kavrel::client::ocr_upload
