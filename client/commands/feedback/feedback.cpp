/*
 * Serves two commands: one gathers a diagnostics document of the running session, the other posts
 * a quality report to the web service and answers with its id. The diagnostics are collected one
 * source after another: engine counters, the screen-OCR digest, voice output and the game bar's
 * figures. A source that is absent or fails is left null or at zero, so the document still goes
 * out. Submitting works the other way: the first failure ends the command with an error text.
 */
#include "client/commands/feedback/feedback.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "client/app_state/app_state.h"
#include "client/auth/auth_error.h"
#include "client/auth/token_manager.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/engine_client/engine_ops.h"
#include "client/game/gamebar.h"
#include "client/screen_capture/ocr_host.h"
#include "client/voice_out/mod.h"
#include "client/voice_out/targets.h"
#include "core/log/log.h"
#include "client/telemetry/sessions/feedback_sections.h"
#include "core/runtime/runtime.h"
#include "core/records/platform_info.h"

namespace kavrel::commands::feedback {

namespace {

namespace ec = client::engine_client;
using ordered = nlohmann::ordered_json;

// Paired by index with `figures` in get_session_diagnostics, so a key added or moved here needs
// the same change there.
constexpr std::array kGamebar = {"fullscreen_s", "fullscreen_widget_s", "fullscreen_covered_s",
                                 "guide_game_bar_missing", "guide_not_installed", "guide_not_pinned",
                                 "guide_withheld"};

// Converts by way of text. The ordered type keeps keys as the parser meets them, so the result has
// the order in which dump() wrote them.
ordered to_ordered(const json::Value& v) { return ordered::parse(v.dump()); }

// Null stands for a missing key and for a parent that is no object, so lookups can be chained:
// with a null reply, "my_voice" gives null and "ready" of that gives null again.
json::Value lookup(const json::Value& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? json::Value() : *it;
}

// Joins what the engine says in "tts.status" with the host's own counters and preferences. When
// the engine call fails, its fields become null and the host's are still filled in. `voice` is a
// reference used after the await, so the caller must keep it alive until this finishes.
boost::asio::awaitable<json::Value> host_voice_section(client::voice_out::VoiceOut& voice) {
  auto asking = voice.invoke_engine("tts.status", json::Value::object());
  auto status = co_await std::move(asking);
  const json::Value reply = status ? std::move(*status) : json::Value();
  // Taken after the engine has answered, so the host's figures are not older than the engine's.
  const auto prefs = voice.prefs();
  const auto c = voice.counters();
  const json::Value counters_of = lookup(reply, "counters");
  json::Value out = json::Value::object();  // written in ascending key order
  out["audio_ms_total"] = c.audio_ms_total;
  out["enabled"] = voice.shared() && voice.shared()->enabled.load();
  out["engine"] = lookup(reply, "engine");
  out["engine_state"] = lookup(reply, "state");
  out["monitor_enabled"] = prefs.monitor;
  const json::Value my_voice = lookup(reply, "my_voice");
  const json::Value ready = lookup(my_voice, "ready");
  // The type is checked first because get<bool>() throws on null, which is what a failed engine
  // call leaves here.
  out["my_voice_ready"] = ready.is_boolean() && ready.get<bool>();
  out["passthrough_dropped_ms"] = c.passthrough_dropped_ms;
  out["playback"] = "host";
  out["refused_chunks"] = c.refused_chunks;
  out["rtf"] = lookup(counters_of, "mean_rtf");
  out["runaways"] = lookup(counters_of, "runaways");
  out["skipped"] = c.skipped;
  out["skipped_busy"] = lookup(counters_of, "skipped_busy");
  // Widening the float keeps its rounding: the written number is 1.2999999523162842, not 1.3.
  out["speed"] = static_cast<double>(1.3F);
  out["spoken"] = c.spoken;
  out["synth_clips"] = lookup(counters_of, "clips");
  // Only the kind of device is reported, not its name. The switch has no default, so a new
  // TargetKind without a case would leave "target_kind" out of the document.
  if (!prefs.device) {
    out["target_kind"] = "automatic";
  } else {
    switch (client::voice_out::sink::classify_output_target(*prefs.device)) {
      case client::voice_out::sink::TargetKind::Kavrel: out["target_kind"] = "kavrel"; break;
      case client::voice_out::sink::TargetKind::VirtualCable: out["target_kind"] = "virtual_cable"; break;
      case client::voice_out::sink::TargetKind::Physical: out["target_kind"] = "physical"; break;
    }
  }
  out["use_my_voice"] = prefs.use_my_voice;
  // Unset, empty and "default" count as the same choice. A preset is reported as "preset" without
  // saying which one.
  if (!prefs.voice || prefs.voice->empty() || *prefs.voice == "default")
    out["voice_kind"] = "default";
  else if (*prefs.voice == "my_voice")
    out["voice_kind"] = "my_voice";
  else
    out["voice_kind"] = "preset";
  co_return out;
}

}  // namespace

// A reader error goes back to the caller as it is, whereas get_session_diagnostics logs the same
// error and carries on with zero counters.
std::expected<json::Value, std::string> engine_counters(const json::Value& reply) {
  auto read = client::sessions::read_engine_sections(reply);
  if (!read) return std::unexpected(std::move(read.error()));
  json::Value out = json::Value::object();
  out["lang_mismatch"] = json::to_value(read->lang_mismatch);
  out["capture"] = json::to_value(read->capture);
  out["asr_drops"] = json::to_value(read->asr_drops);
  return out;
}

// Assembles the document from sections that are awaited in turn, so it is not a snapshot of one
// instant. Problems with the engine's replies are logged and do not become the command's error.
boost::asio::awaitable<Outcome> get_session_diagnostics(Call&) {
  const auto& platform = platform::info();
  auto ctx = engine::engine_context();
  // Borrowed from `ctx`, which has to stay in scope for as long as `engine` is used, across the
  // awaits too.
  ec::EngineOps* engine = ctx ? ctx->engine.get() : nullptr;

  json::Value reply;
  if (engine) {
    auto calling = ops::call_op<json::Value>(*engine, "session.diagnostics", json::Value::object());
    auto got = co_await std::move(calling);
    if (got)
      reply = std::move(*got);
    else
      KLOG_WARN("[FEEDBACK] session.diagnostics failed: {}", got.error());
  } else {
    KLOG_WARN("[FEEDBACK] session.diagnostics failed: {}", "the engine is not available");
  }
  // A null reply reads as zero counters. A malformed one is dropped whole: `reply` is reset, so
  // "asr" becomes null as well, and default sections take the place of the error. After this block
  // `read` holds a value, which the `read->` uses below depend on.
  auto read = client::sessions::read_engine_sections(reply);
  if (!read) {
    KLOG_WARN("[FEEDBACK] session.diagnostics failed: session.diagnostics: unexpected reply: {}", read.error());
    reply = nullptr;
    read = client::sessions::EngineFeedbackSections{};
  }
  // Each section with its keys in table order.
  const auto in_order = [](const auto& section) { return ordered::parse(json::to_text(section).value_or("null")); };

  // The digest of the screen-OCR run; waits (bounded) for a run still being recorded.
  std::optional<client::telemetry::OcrQfDigest> digest;
  if (auto host = client::screen_capture::auto_ocr::app_ocr_host()) {
    // The wait would hold up the thread running this coroutine, so it is done as a blocking job.
    // The lambda copies `host` so that the job has its own handle.
    auto waiting = app_runtime().spawn_blocking([host] { return host->quality_slot().take_digest(); });
    auto taken = co_await waiting.async_join();
    // A failed join leaves the digest empty, and "ocr" is then null.
    if (taken) digest = std::move(*taken);
  }

  json::Value voice_section;
  auto& voice = client::voice_out::VoiceOut::instance();
  // Voice played by the host is described here, otherwise the engine is asked for its own section.
  // With neither, or when the engine's call fails, "voice_out" is null.
  if (voice && voice->host_output()) {
    auto building = host_voice_section(*voice);
    voice_section = co_await std::move(building);
  } else if (engine) {
    auto calling = ops::call_op<json::Value>(*engine, "voice.diagnostics", json::Value::object());
    auto got = co_await std::move(calling);
    if (got)
      voice_section = std::move(*got);
    else
      KLOG_WARN("[FEEDBACK] voice.diagnostics failed: {}", got.error());
  }

  // Insertion order is the order of the written text, so moving these assignments changes the
  // document.
  ordered out = ordered::object();
  out["os_name"] = platform.os_name;
  out["os_version"] = platform.os_version ? ordered(*platform.os_version) : ordered(nullptr);
  out["arch"] = platform.arch;
  out["asr"] = to_ordered(lookup(reply, "asr"));
  out["voice_out"] = to_ordered(voice_section);
  out["lang_mismatch"] = in_order(read->lang_mismatch);
  out["ocr"] = digest ? ordered::parse(digest->to_text()) : ordered(nullptr);
  // Read apart from the game bar's "run_id" below; the two can differ when a run starts in
  // between.
  out["run_id"] = client::gamebar::audio_start_generation();
  out["capture"] = in_order(read->capture);
  out["asr_drops"] = in_order(read->asr_drops);
  // The game bar's figures read the run counter again for their own run.
  const client::gamebar::RunStats bar = client::gamebar::run_stats();
  ordered gamebar = ordered::object();
  gamebar["run_id"] = bar.generation;
  // Same order as kGamebar. One value too many does not compile, but one too few does and leaves a
  // zero under the last key.
  const std::array<std::uint64_t, kGamebar.size()> figures = {
      bar.widget.fullscreen_s,          bar.widget.fullscreen_widget_s, bar.widget.fullscreen_covered_s,
      bar.widget.guide_game_bar_missing, bar.widget.guide_not_installed, bar.widget.guide_not_pinned,
      bar.widget.guide_withheld};
  for (std::size_t i = 0; i < kGamebar.size(); ++i) gamebar[kGamebar[i]] = figures[i];
  out["gamebar"] = std::move(gamebar);
  co_return out.dump();
}

std::expected<std::int64_t, std::string> feedback_id(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(value.error().message);
  if (!value->is_object()) return std::unexpected(std::string("missing feedback id"));
  auto it = value->find("id");
  if (it == value->end() || !it->is_number_integer()) return std::unexpected(std::string("missing feedback id"));
  // Non-negative numbers are parsed as unsigned, and the cast below would turn large ones
  // negative. 9223372036854775807 is accepted, 9223372036854775808 is refused.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(std::string("missing feedback id"));
  return it->get<std::int64_t>();
}

// Checks the payload argument, then the session, then gets a token, and only then sends. The
// payload's content is not examined.
boost::asio::awaitable<Outcome> submit_quality_feedback(Call& call) {
  auto payload = call.arg<json::Value>("payload");
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto ctx = engine::engine_context();
  auto tokens = ctx && ctx->state ? ctx->state->token_manager : nullptr;
  // Being signed out is answered without a log line; the failures after this go through `fail`,
  // which logs the text it returns.
  if (!tokens || !tokens->get_session()) co_return std::unexpected(std::string("Not authenticated"));
  auto fail = [](std::string text) -> Outcome {
    KLOG_WARN("[FEEDBACK] quality feedback submit failed: {}", text);
    return std::unexpected(std::move(text));
  };
  auto token = co_await tokens->get_valid_token();
  if (!token) co_return fail(std::move(token.error()));
  network::Request request;
  request.method = "POST";
  request.url = tokens->api_base() + "/api/v1/feedback/quality-feedback";
  request.headers.emplace_back("authorization", "Bearer " + *token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = payload->dump();
  auto reply = co_await tokens->http_client().send_async(app_runtime(), std::move(request));
  if (!reply) co_return fail("Network error: " + reply.error().message);
  // Any 2xx status counts as success. Otherwise the start of the body is added to the error to
  // show what the service said.
  if (reply->status < 200 || reply->status > 299) {
    std::string excerpt = reply->body;
    // The first 200 characters (UTF-8 sequences kept whole).
    std::size_t chars = 0, cut = 0;
    // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it. "é" is two
    // bytes, so it moves `cut` by 2 and `chars` by 1; a body of 201 of them, 402 bytes, is cut at
    // 400.
    while (cut < excerpt.size() && chars < 200) {
      ++cut;
      while (cut < excerpt.size() && (static_cast<unsigned char>(excerpt[cut]) & 0xC0) == 0x80) ++cut;
      ++chars;
    }
    excerpt.resize(cut);
    co_return fail("Invalid response: Quality feedback submission failed (" +
                   client::auth::status_text(static_cast<std::uint16_t>(reply->status)) + "): " + excerpt);
  }
  auto id = feedback_id(reply->body);
  // An answer without a usable id is an error even though the status was 2xx.
  if (!id) co_return fail("Invalid response: " + id.error());
  // The decimal digits are already valid JSON, so no dump is needed.
  co_return std::to_string(*id);
}

}  // namespace kavrel::commands::feedback
