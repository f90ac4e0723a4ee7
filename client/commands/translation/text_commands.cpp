#include "client/commands/translation/text_commands.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/engine_client/engine_ops.h"
#include "core/contract/ocr_records.h"
#include "core/json/io.h"
#include "core/log/log.h"

namespace kavrel::commands::text::wire {

// The engine's replies (the contract's records).
using ops::records::OcrLine;
using ops::records::OcrTranslateResult;

}  // namespace kavrel::commands::text::wire

namespace kavrel::commands::text {

namespace text_cmd {

using client::engine_client::EngineOps;

constexpr std::string_view kOcrOp = "ocr.recognize_translate";

Outcome serialised(const json::Value& value) {
  auto text = json::dump(value);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

// The pair commands' arguments, in the order the page's payload is read.
std::expected<json::Value, std::string> pair_args(const Call& call) {
  auto source = call.arg<std::string>("source");
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = call.arg<std::string>("target");
  if (!target) return std::unexpected(std::move(target.error()));
  return json::Value{{"source", std::move(*source)}, {"target", std::move(*target)}};
}

}  // namespace text_cmd

boost::asio::awaitable<Outcome> translate_text(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto text = call.arg<std::string>("text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto source = call.arg<std::string>("sourceLang");
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto target = call.arg<std::string>("targetLang");
  if (!target) co_return std::unexpected(std::move(target.error()));

  json::Value args{{"text", std::move(*text)}, {"source_lang", std::move(*source)}, {"target_lang", std::move(*target)}};
  auto calling = ops::call_op<json::Value>(*(*ctx)->engine, "mt.translate", std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return text_cmd::serialised(*reply);
}

boost::asio::awaitable<Outcome> image_ocr_translate(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto image = call.arg<std::string>("imageBase64");
  if (!image) co_return std::unexpected(std::move(image.error()));
  auto target = call.arg<std::string>("targetLang");
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto request_id = call.optional_arg<std::string>("requestId");
  if (!request_id) co_return std::unexpected(std::move(request_id.error()));

  json::Value args = json::Value::object();
  args["image_base64"] = std::move(*image);
  args["target_lang"] = std::move(*target);
  args["request_id"] = *request_id ? json::Value(std::move(**request_id)) : json::Value(nullptr);
  auto calling = ops::call_op<wire::OcrTranslateResult>(*(*ctx)->engine, std::string(text_cmd::kOcrOp),
                                                        std::move(args));
  auto result = co_await std::move(calling);
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto out = json::to_text(*result);
  if (!out) co_return std::unexpected(out.error().message);
  co_return std::move(*out);
}

boost::asio::awaitable<Outcome> apple_mt_pair_status(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto args = text_cmd::pair_args(call);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto calling = ops::call_op<json::Value>(*(*ctx)->engine, "mt.apple_pair_status", std::move(*args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return text_cmd::serialised(*reply);
}

boost::asio::awaitable<Outcome> apple_mt_prepare_pair(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto args = text_cmd::pair_args(call);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto calling = ops::call_op<json::Value>(*(*ctx)->engine, "mt.apple_prepare_pair", std::move(*args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> apple_mt_open_language_settings(Call& call) {
  auto ctx = engine::engine_context();
  if (!ctx) co_return std::unexpected(not_available_text(call.command(), engine::kServiceName));
  // This desktop has no address for its language settings: the page is
  // opened by the desktop's own settings program.
  log::info("Opening translation language settings: {}", "the desktop's language settings");
  if (!ctx->open_system_page)
    co_return std::unexpected(std::string("Failed to open language settings: this desktop has no language settings page"));
  auto opened = ctx->open_system_page(engine::SystemPage::Languages);
  if (!opened) co_return std::unexpected("Failed to open language settings: " + opened.error());
  co_return reply_null();
}

boost::asio::awaitable<Outcome> set_processing_config(Call& call) {
  auto ctx = engine::engine_context();
  if (!ctx || !ctx->state) co_return std::unexpected(not_available_text(call.command(), engine::kServiceName));
  auto vad = call.arg<float>("vadThreshold");
  if (!vad) co_return std::unexpected(std::move(vad.error()));
  auto silence = call.arg<std::uint32_t>("silenceThresholdMs");
  if (!silence) co_return std::unexpected(std::move(silence.error()));
  log::info("Setting processing config - VAD threshold: {}, silence threshold: {}ms", *vad, *silence);
  {
    std::unique_lock held(ctx->state->config_lock);
    ctx->state->config.processing.vad_threshold = *vad;
    ctx->state->config.processing.silence_threshold_ms = *silence;
  }
  co_return reply_null();
}

}  // namespace kavrel::commands::text
