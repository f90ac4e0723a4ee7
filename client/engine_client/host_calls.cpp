#include "client/engine_client/host_calls.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"

namespace kavrel::client::engine_client::host_calls {

namespace {

boost::asio::awaitable<void> refresh_and_tell(std::shared_ptr<auth::AccountTokens> tokens,
                                              runtime::OneshotSender<bool> done) {
  auto refreshed = co_await tokens->refresh_access_token();
  (void)done.send(refreshed.has_value());
}

void tokens_refresh(const HostSeams& seams, engine_binding::HostReply reply) {
  if (!seams.runtime) {
    KLOG_WARN("[ENGINE] tokens.refresh: no task runtime; not answered");
    return;
  }
  auto [tx, rx] = runtime::oneshot<bool>();
  auto task = refresh_and_tell(seams.tokens, std::move(tx));
  seams.runtime->spawn(std::move(task)).detach();
  auto got = rx.recv_blocking(seams.token_refresh_bound);
  if (!got) {
    if (got.error() == runtime::RecvError::TimedOut)
      KLOG_WARN("[ENGINE] tokens.refresh: no answer from the token refresh within {} ms; not answered",
                seams.token_refresh_bound.count());
    return;  // the refresh ended without an answer
  }
  json::Value answer = json::Value::object();
  answer["access_token"] = nullptr;
  if (*got) {
    if (auto token = seams.tokens->current_access_token()) answer["access_token"] = *token;
  }
  std::move(reply).send(answer);
}

void clip_store_put(const HostSeams& seams, const json::Value& args, std::span<const std::uint8_t> bytes,
                    engine_binding::HostReply reply) {
  if (seams.collector->records_active.load(std::memory_order_relaxed)) {
    std::move(reply).send(json::Value::object());
    return;
  }
  auto sample = json::from_value<audio::AudioSample>(args);
  if (!sample) {
    KLOG_WARN("[AUDIO-CAP] unreadable engine clip: {}", sample.error().message);
    return;
  }
  sample->audio.assign(bytes.begin(), bytes.end());
  seams.clip_store->put(seams.collector->owner(), std::move(*sample));
  std::move(reply).send(json::Value::object());
}

}  // namespace

void handle(const HostSeams& seams, std::string_view name, const json::Value& args,
            std::span<const std::uint8_t> bytes, engine_binding::HostReply reply) {
  if (name == "ocr_host.capture") {
    seams.services.ocr_host->capture_for_engine(args, std::move(reply));
    return;
  }
  if (name.starts_with("ocr_host.")) {
    if (auto answer = seams.services.ocr_host->host_call(name, args, bytes)) std::move(reply).send(*answer);
    return;
  }
  if (name == "tts_host.audio") {
    std::move(reply).send(seams.services.voice_out->accept(args, bytes));
    return;
  }
  if (name == "utterance_host.audio") {
    seams.collector->on_audio(args, bytes);
    std::move(reply).send(json::Value::object());
    return;
  }
  if (name == "clip_store.put") {
    clip_store_put(seams, args, bytes, std::move(reply));
    return;
  }
  if (name == "tokens.refresh") {
    tokens_refresh(seams, std::move(reply));
    return;
  }
  // Any other name: no answer.
}

}  // namespace kavrel::client::engine_client::host_calls
