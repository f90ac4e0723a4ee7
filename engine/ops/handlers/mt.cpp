// The translation operations ("mt."): translation routing set-up, one-off
// translation through the cloud, the cloud health probe, the offline state,
// the quota hold, the on-device language pairs, how this computer translates
// each language pair the page asks about, and the translation WebSocket
// session. Each call reads the engine's MtServices; the router slot's lock is
// held only while the router is looked up or changed, never across a wait.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/mt_records.h"
#include "core/contract/shared.h"
#include "core/endpoints/endpoints.h"
#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/runtime/runtime.h"
#include "core/text/repeated_phrase.h"
#include "core/text/white_space.h"
#include "engine/engine.h"
#include "engine/host/network_monitor.h"
#include "engine/mt/quota_hold.h"
#include "engine/mt/router/service_health.h"
#include "engine/ops/args.h"
#include "core/runtime/blocking.h"
#include "engine/ops/handler_text.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/ops/handlers/mt_pairs.h"
#include "engine/ops/handlers/mt_services.h"
#include "engine/resources/resource_manager.h"
#include "core/contract/collection_metadata.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::ops::mt {

namespace {

namespace km = kavrel::mt;
using boost::asio::awaitable;
using records::AccountConnectReply;
using records::CloudHealthReply;
using records::OfflineStatus;
using records::TranslateArgs;
using records::TranslateReply;
using records::WebSocketStatus;

constexpr Domain kMtDomain{"mt.", {}, "translation"};

// Compared with the size of the record's JSON text in bytes, not characters: 4096 is accepted,
// 4097 refused.
constexpr std::size_t kMaxCollectionMetadataBytes = 4096;
// The first try gets 3 s and a single retry 12 s, so a check in which both run out takes about 15
// seconds.
constexpr std::chrono::milliseconds kHealthFirstLimit{3000};
constexpr std::chrono::milliseconds kHealthRetryLimit{12000};
// The on-device bridge's calls get a bound so that a stuck framework cannot
// hold the operation for ever; a pair download may take a while.
constexpr std::chrono::milliseconds kPairStatusBound{30'000};
constexpr std::chrono::milliseconds kPreparePairBound{15 * 60'000};
// Reading the model folders' few files: a bound for a stalled disk.
constexpr std::chrono::milliseconds kPairsBound{10'000};

// A missing router is answered as not_ready, a router without a client as an engine error, so the
// two cases can be told apart. Switching the WebSocket on or off and resetting its circuit need
// just the router and so give the first alone.
constexpr std::string_view kNoRouter = "MT router not initialized";
constexpr std::string_view kNoClient = "WebSocket client not available";

// ---- translation errors ----

// "mt_error.{word}" with {"ui_token": word}, plus "code" for a refusal.
OpError translation_error(std::string_view word, std::optional<std::string> refusal_code = std::nullopt) {
  // For instance, the word "service_unavailable" with refusal code "x" gives the message
  // mt_error.service_unavailable and a detail with ui_token service_unavailable and code x.
  // Without a refusal `code` is left out, not set to null.
  json::Value detail = {{"ui_token", std::string(word)}};
  if (refusal_code) detail["code"] = std::move(*refusal_code);
  return OpError::engine("mt_error." + std::string(word)).with_detail(std::move(detail));
}

// The two text tests come before the switch because they look at `detail`, whatever the kind is;
// tested later, their words would be lost to the general word of that kind. A spent token budget
// and a spent quota both end as quota_exceeded.
OpError cloud_error(const km::CloudMtError& e) {
  using K = km::CloudMtError::Kind;
  // The service refused a translation of its own that said a phrase over and over.
  if (km::names_repeated_translation(e.detail)) return translation_error("repeated_itself");
  if (km::names_unsure_translation(e.detail)) return translation_error("not_sure");
  switch (e.kind) {
    case K::RequestFailed: return translation_error("network_error");
    case K::TokenBudgetExceeded: return translation_error("quota_exceeded");
    case K::ApiError:
    case K::InvalidResponse: return translation_error("translation_failed");
    case K::Timeout: return translation_error("timeout");
    case K::RateLimited: return translation_error("rate_limited");
    case K::QuotaExceeded: return translation_error("quota_exceeded");
    case K::ServiceUnavailable: return translation_error("service_unavailable");
    case K::NotAuthenticated: return translation_error("not_authenticated");
    // The refusal's own detail travels on as `code`. Numbers 401 and 410 become not_authenticated;
    // a 403, for instance, becomes service_unavailable.
    case K::Refused:
      return translation_error(e.number == 401 || e.number == 410 ? "not_authenticated" : "service_unavailable",
                               e.detail);
  }
  return translation_error("translation_failed");
}

OpError router_error(const km::MtError& e) {
  using K = km::MtError::Kind;
  // A translator here or the service refused a translation that said a phrase over and over.
  if (km::names_repeated_translation(e.detail)) return translation_error("repeated_itself");
  if (km::names_unsure_translation(e.detail)) return translation_error("not_sure");
  switch (e.kind) {
    case K::TranslationFailed:
    case K::LocalMt: return translation_error("translation_failed");
    // The router hands on a cloud error as text, so its kind has to be read back from the markers.
    // Quota is tested first and wins if both markers occur; text with neither is a plain
    // translation_failed.
    case K::CloudMt:
      // The cloud error's text, markers included.
      if (e.detail.find(km::kQuotaMarker) != std::string::npos) return translation_error("quota_exceeded");
      if (e.detail.find(km::kRateLimitedMarker) != std::string::npos) return translation_error("rate_limited");
      return translation_error("translation_failed");
    case K::TokenBudgetExceeded:
    case K::QuotaExhausted: return translation_error("quota_exceeded");
    case K::GpuUnavailable:
    case K::LocalNotInitialized:
    case K::ServiceUnavailable:
    case K::LocalFallbackUnavailable: return translation_error("service_unavailable");
    case K::RepeatedItself: return translation_error("repeated_itself");
    case K::NotSure: return translation_error("not_sure");
  }
  return translation_error("translation_failed");
}

OpError failure_error(const TranslateFailure& failure) {
  if (const auto* cloud = std::get_if<km::CloudMtError>(&failure)) return cloud_error(*cloud);
  // std::get throws if the variant holds another type, so a third alternative in TranslateFailure
  // needs its own branch before this line.
  return router_error(std::get<km::MtError>(failure));
}

// ---- small helpers ----

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

bool engine_offline(const engine::Engine& engine) {
  // Without a monitor the engine counts as online. Forced offline wins over a monitor that reports
  // a connection.
  const auto& monitor = engine.network_monitor();
  return monitor && (monitor->force_offline() || !monitor->online());
}

// The collection record of "mt.translate": size check, then the record.
std::expected<std::optional<kavrel::records::CollectionMetadata>, OpError> read_collection_metadata(
    const std::optional<json::BoxedValue>& boxed) {
  // The result has two layers: an error means the record was refused, an empty optional that none
  // was given. Absent and JSON null are treated alike.
  if (!boxed || boxed->get().is_null()) return std::nullopt;
  const json::Value& value = boxed->get();
  // Dumped first because the limit is on the text, so an oversized value is refused by its size
  // before its fields are looked at.
  auto text = json::dump(value);
  if (!text) return std::unexpected(OpError::invalid_args("`collection_metadata`: " + text.error().message));
  if (text->size() > kMaxCollectionMetadataBytes) {
    return std::unexpected(OpError::invalid_args("`collection_metadata` is " + std::to_string(text->size()) +
                                                 " bytes; at most " +
                                                 std::to_string(kMaxCollectionMetadataBytes)));
  }
  auto record = json::from_value<kavrel::records::CollectionMetadata>(value);
  if (!record) return std::unexpected(OpError::invalid_args("`collection_metadata`: " + record.error().message));
  return std::move(*record);
}

// ---- "mt.init" ----

OpResult init(engine::Engine& engine, MtServices& mt) {
  // The router gets the engine's monitor and token source when it is made. Without a factory the
  // callback returns null, and the operation still answers normally, with `created` carrying what
  // fill_once returned.
  const bool created = mt.router.fill_once([&] {
    RouterSetup setup;
    setup.network_monitor = engine.network_monitor();
    setup.token_source = engine.token_source();
    auto router = mt.make_router ? mt.make_router(setup) : nullptr;
    if (router) log::info("MT router initialized for WebSocket/Cloud MT");
    return router;
  });
  return reply(json::Value{{"created", created}});
}

// ---- "mt.translate" ----

awaitable<OpResult> translate(const json::Value& args, engine::Engine& engine, MtServices& mt) {
  auto read = read_args<TranslateArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  TranslateArgs a = std::move(*read);

  if (blank(a.target_lang)) co_return std::unexpected(OpError::invalid_args("`target_lang` must be a language code"));
  // `ocr_trigger` and the ocr modality go together: either without the other is refused, so the
  // trigger is never assumed. An ocr request with trigger manual gives CloudModality::ocr(true),
  // one with auto ocr(false).
  km::CloudModality modality = km::CloudModality::typed();
  if (a.modality == InputModality::Ocr) {
    if (!a.ocr_trigger) {
      co_return std::unexpected(OpError::invalid_args("`modality: ocr` needs `ocr_trigger` (`auto` or `manual`)"));
    }
    modality = km::CloudModality::ocr(*a.ocr_trigger == ActivationMode::Manual);
  } else if (a.ocr_trigger) {
    co_return std::unexpected(OpError::invalid_args("`ocr_trigger` goes with `modality: ocr` only"));
  }
  // Checked ahead of every shortcut below, so a bad record is refused even for a text that needs
  // no translation.
  auto metadata = read_collection_metadata(a.collection_metadata);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));

  const auto started = std::chrono::steady_clock::now();
  log::info("Instant translation: '{}' ({} -> {})", log::Redacted(a.text), a.source_lang, a.target_lang);

  // Case does not matter: "AUTO" counts as auto too. An undeclared source cannot be compared with
  // the target here, so such a text goes on to the cloud.
  const bool auto_source = lower_ascii_copy(a.source_lang) == "auto";
  // This comes before the offline and configuration checks, so a text declared to be in the target
  // language is answered without the cloud. It still passes through the script conversion for the
  // target, which can change the text though nothing is translated.
  if (!auto_source && lang::same_language(a.source_lang, a.target_lang)) {
    log::info("Same language explicitly declared ({} == {}), skipping translation", a.source_lang, a.target_lang);
    TranslateReply r{zh_script::convert_for_language(std::move(a.text), a.target_lang), a.source_lang,
                     a.target_lang, elapsed_ms(started)};
    co_return reply(r);
  }
  if (engine_offline(engine)) co_return std::unexpected(translation_error("offline"));
  if (!mt.cloud || !mt.cloud->configured()) {
    log::warn("Cloud MT not configured (not authenticated or no endpoint)");
    co_return std::unexpected(translation_error("not_configured"));
  }

  km::CloudArgs request;
  // Copied, not moved: `a.text` is needed again to judge the answer for repeats and for the log.
  request.text = a.text;
  request.source_hint = a.source_lang;
  request.target = a.target_lang;
  request.modality = modality;
  if (*metadata) {
    request.collection_metadata = std::make_shared<const kavrel::records::CollectionMetadata>(std::move(**metadata));
  }
  auto outcome = co_await mt.cloud->translate(std::move(request));
  if (!outcome) {
    log::warn("Cloud MT translation failed: {}", loggable_failure(outcome.error()));
    co_return std::unexpected(failure_error(outcome.error()));
  }
  // The service's answer is judged as this computer's is: one that says a phrase over and over
  // where the line does not is not a translation.
  if (text::repeats_more_than_source(a.text, outcome->text)) {
    log::warn("Cloud MT translation repeated a phrase {} times in a row, its source at most {}: not taken",
              text::most_repeats_in_a_row(outcome->text), text::most_repeats_in_a_row(a.text));
    co_return std::unexpected(router_error(km::MtError(km::MtError::Kind::RepeatedItself)));
  }
  // An answer marked `as_is` is passed on untouched; others go through ensure_traditional with the
  // target language. This follows the repeat test, so that test sees the text as the service sent
  // it.
  std::string translated = outcome->as_is ? std::move(outcome->text)
                                          : zh_script::ensure_traditional(std::move(outcome->text), a.target_lang);
  const std::uint64_t ms = elapsed_ms(started);
  log::info("Cloud MT translation complete: '{}' -> '{}' ({}ms)", log::Redacted(a.text), log::Redacted(translated),
            ms);
  // The source is left out of the reply when it was auto, since nothing here detected it; a
  // declared one is returned as given.
  TranslateReply r{std::move(translated), auto_source ? std::nullopt : std::optional(a.source_lang), a.target_lang,
                   ms, std::move(outcome->processing_mode), std::move(outcome->fallback_reason)};
  co_return reply(r);
}

// ---- "mt.cloud_health" ----

bool worth_longer_wait(const km::CloudMtError& e) {
  using K = km::CloudMtError::Kind;
  // The kinds in which more time may change the outcome. RateLimited or NotAuthenticated, for
  // example, is already an answer, so the service is not asked again.
  return e.kind == K::RequestFailed || e.kind == K::Timeout || e.kind == K::ServiceUnavailable;
}

awaitable<OpResult> cloud_health(MtServices& mt) {
  log::info("Checking cloud MT health...");
  // Starts as ServiceUnavailable, which is what gets reported when there is no cloud client at
  // all. Otherwise the first check's result replaces it, and a retry's result replaces that, even
  // if it is another failure.
  std::expected<HealthAnswer, km::CloudMtError> answer =
      std::unexpected(km::CloudMtError(km::CloudMtError::Kind::ServiceUnavailable));
  if (mt.cloud) {
    auto first = co_await mt.cloud->health_check(kHealthFirstLimit);
    answer = std::move(first);
    if (!answer && worth_longer_wait(answer.error())) {
      log::warn("Cloud MT health check failed ({}), retrying with a longer timeout", km::loggable(answer.error()));
      auto second = co_await mt.cloud->health_check(kHealthRetryLimit);
      answer = std::move(second);
    }
  }
  CloudHealthReply r;
  if (answer) {
    // Lowered for the comparison alone; the reply keeps the service's spelling. "OK" gives
    // available true, while a word outside these three gives false, with its status and message
    // but no error.
    const auto status = lower_ascii_copy(answer->status);
    r.available = status == "ok" || status == "up" || status == "healthy";
    log::info("Cloud MT health check result: available={}, status={}", r.available, answer->status);
    r.status = std::move(answer->status);
    r.message = std::move(answer->message);
  } else {
    log::warn("Cloud MT health check failed: {}", km::loggable(answer.error()));
    // A failed check is still a successful operation: the failure text goes into the reply's
    // `error`.
    r.error = answer.error().text();
  }
  co_return reply(r);
}

// ---- "mt.offline_status" ----

OfflineStatus offline_status(const engine::Engine& engine, const MtServices& mt) {
  OfflineStatus s;
  // The callback runs under the router slot's lock and does no waiting. When nothing stands in the
  // way of the cloud, the record keeps its default values.
  mt.router.read([&](const std::shared_ptr<Router>& router) {
    if (!router) {
      if (engine_offline(engine)) {
        s.is_offline = true;
        s.level = records::OfflineLevel::TranscriptionOnly;
        s.reason = records::OfflineReason::NetworkUnavailable;
      }
      return;
    }
    const RouterReachability r = router->reachability();
    // Either condition makes the state offline, but a lost network is named as the reason first.
    // Online with the circuit open and a local translator ready gives CircuitBreakerOpen and level
    // Full.
    if (!r.online || r.http_circuit_open) {
      s.is_offline = true;
      s.reason = r.online ? records::OfflineReason::CircuitBreakerOpen : records::OfflineReason::NetworkUnavailable;
      s.local_mt_ready = r.local_mt_ready;
      s.level = r.local_mt_ready ? records::OfflineLevel::Full : records::OfflineLevel::TranscriptionOnly;
    }
  });
  return s;
}

awaitable<OpResult> offline_status_op(const json::Value& args, engine::Engine& engine, MtServices& mt) {
  auto read = read_args<records::OfflineStatusArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const auto& monitor = engine.network_monitor();
  // No check is made while offline is forced. Otherwise the last check is cleared before the new
  // one starts, and the wait is over before offline_status takes the router slot's lock.
  if (read->refresh && monitor && !monitor->force_offline()) {
    monitor->clear_last_check();
    co_await monitor->check();
  }
  co_return reply(offline_status(engine, mt));
}

// ---- quota hold ----

OpResult note_quota(const json::Value& args, MtServices& mt) {
  auto read = read_args<records::NoteQuotaArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  km::UsageReading reading;
  reading.spent = read->spent;
  // Left unset when the caller gives no reset time, so absence stays distinct from 0 seconds.
  // `held` is asked for after the reading is noted, so the reply takes it into account.
  if (read->reset_in_s) reading.reset_in = std::chrono::seconds(*read->reset_in_s);
  mt.quota->note_usage(reading);
  return reply(json::Value{{"held", mt.quota->held()}});
}

OpResult set_quota_hold(const json::Value& args, MtServices& mt) {
  auto read = read_args<records::QuotaHoldArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  auto held = mt.quota->parse_modalities(read->modalities);
  if (!held) return std::unexpected(OpError::invalid_args(std::move(held.error())));
  return reply(json::Value{{"modalities", std::move(*held)}});
}

// ---- the on-device bridge ----

awaitable<OpResult> bridge_op(const json::Value& args, engine::Engine& engine, MtServices& mt, bool prepare) {
  auto read = read_args<records::LanguagePairArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // A code of white space alone is refused, and before the bridge is looked at, so bad arguments
  // get the same answer on a computer without a bridge.
  if (blank(read->source) || blank(read->target)) {
    co_return std::unexpected(OpError::invalid_args("`source` and `target` must be language codes"));
  }
  if (!mt.bridge) {
    co_return std::unexpected(
        OpError::engine(km::AppleTranslationError(km::AppleTranslationError::Kind::NotAvailable).text()));
  }
  // The closure below holds the bridge and the pair by value and nothing of this frame by
  // reference, so a call still stuck when its bound runs out does not depend on a finished
  // operation.
  auto bridge = mt.bridge;
  using Outcome = std::expected<json::Value, km::AppleTranslationError>;
  // The work, its bound and its name go to named variables first (g++ 12
  // miscompiles temporaries inside a co_await expression).
  auto work = [bridge, pair = std::move(*read), prepare]() -> Outcome {
    if (prepare) {
      auto done = bridge->prepare_pair(pair.source, pair.target);
      if (!done) return std::unexpected(std::move(done.error()));
      return json::Value(nullptr);
    }
    auto status = bridge->pair_status(pair.source, pair.target);
    if (!status) return std::unexpected(std::move(status.error()));
    return json::Value(std::string(word_of(*status)));
  };
  const std::chrono::milliseconds bound = prepare ? kPreparePairBound : kPairStatusBound;
  const std::string_view what = prepare ? "the language pair download" : "the language pair query";
  auto ran = co_await runtime::run_blocking(engine.runtime(), std::move(work), bound, what);
  // Two layers can fail: `ran` when the blocking run itself did, such as at its bound, and `*ran`
  // when the bridge answered with an error. The value is reached once both hold.
  if (!ran) co_return std::unexpected(OpError::engine(ran.error().message));
  if (!*ran) co_return std::unexpected(OpError::engine(ran->error().text()));
  co_return reply(std::move(**ran));
}

// ---- "mt.pairs" ----

awaitable<OpResult> pairs_op(const json::Value& args, engine::Engine& engine, MtServices& mt) {
  auto read = records::read_pairs_args(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The service of the current address serves the lines while it can be used; while it does not
  // answer, their pairs say so (its lines go to this computer, or wait for it).
  const auto pairs = km::cloud::ServicePairs::global();
  std::string url = endpoint::translate_url(host::endpoints(), "");
  // The same conditions under which mt.translate reaches the cloud, so a pair is not credited to
  // the service while a translation would be refused.
  const bool cloud_usable = mt.cloud && mt.cloud->configured() && !engine_offline(engine);
  // A service that could not be reached, or that left a live line unanswered, is not answering
  // for any pair until it answers again.
  const bool answering = !mt.service_health || !mt.service_health() || mt.service_health()->answering();
  // What the service answered for each pair so far; before it has, a pair the catalogue does not
  // list among the service's is one it refuses.
  ServiceAnswers service;
  // When the cloud cannot be used, `service` stays an empty function and is handed on like that.
  if (cloud_usable) {
    // The closure owns the address as read above, so all pairs in one reply are judged against one
    // service even if the endpoint changes meanwhile.
    service = [pairs, url = std::move(url)](std::string_view source, std::string_view target) {
      return pairs->answer(url, source, target);
    };
    if (const auto& manager = engine.resources()) service = with_listed_pairs(std::move(service), manager->service_pairs());
  }
  // The service the engine translates with on this computer (it reads its models' folders).
  auto work = [asked = std::move(read->pairs), service = std::move(service), local = engine.local_mt(), answering] {
    // Runs through run_blocking because it reads the disk. The closure holds `local` itself, so
    // the raw pointer passed here stays valid until the work is done.
    return pair_statuses(local.get(), service, asked, answering);
  };
  auto ran = co_await runtime::run_blocking(engine.runtime(), std::move(work), kPairsBound,
                                            std::string_view("reading the translation model folders"));
  if (!ran) co_return std::unexpected(OpError::engine(ran.error().message));
  co_return reply(records::PairsReply{std::move(*ran)});
}

// ---- the translation WebSocket ----

struct ClientLookup {
  bool router = false;
  std::shared_ptr<WebSocketClient> client;
};

// Takes the client out of the router; `write` for the operations that change
// the router (they first hand it the engine's network monitor again when
// `refresh_monitor`).
ClientLookup lookup_client(engine::Engine& engine, MtServices& mt, bool write, bool refresh_monitor) {
  // Copies the client out while the slot is locked; callers connect or disconnect on their copy
  // after the lock is gone, which keeps the router free during network waits. The monitor is
  // refreshed before the client is taken.
  auto take = [&](const std::shared_ptr<Router>& router) {
    ClientLookup out;
    if (!router) return out;
    out.router = true;
    if (refresh_monitor) router->set_network_monitor(engine.network_monitor());
    out.client = router->websocket();
    return out;
  };
  return write ? mt.router.write(take) : mt.router.read(take);
}

// The player has just signed in through the service, so it answers: what waits for it (lines held
// back, a breaker left open) asks it again from now on rather than after its next probe.
void service_answered_at_sign_in(MtServices& mt) {
  // The health source may be unset or answer null; then there is nothing to tell. Just an open
  // breaker is reset, other circuit states are left as they are, while answered() is called in
  // either case.
  const auto health = mt.service_health ? mt.service_health() : nullptr;
  if (!health) return;
  if (auto breaker = health->http_breaker(); breaker.snapshot().circuit == km::Circuit::Open) breaker.reset();
  health->answered();
}

awaitable<OpResult> account_connect(engine::Engine& engine, MtServices& mt) {
  service_answered_at_sign_in(mt);
  const ClientLookup found = lookup_client(engine, mt, true, true);
  // Starts as not connected with no error, so a missing router or client shows in the first two
  // fields. A failed connect is put into `error` and the operation itself still succeeds.
  AccountConnectReply r{found.router, found.client != nullptr, false, std::nullopt};
  if (found.client) {
    auto connected = co_await found.client->connect();
    if (connected) {
      log::info("WebSocket auto-connected after sign-in");
      r.connected = true;
    } else {
      log::warn("WebSocket auto-connect failed after sign-in: {} (will retry on demand)", connected.error().text());
      r.error = connected.error().text();
    }
  }
  co_return reply(r);
}

awaitable<OpResult> account_disconnect(engine::Engine& engine, MtServices& mt) {
  const ClientLookup found = lookup_client(engine, mt, false, false);
  if (found.client) {
    co_await found.client->disconnect();
    log::info("WebSocket disconnected during sign-out");
  }
  // True means that a client was there and was told to disconnect, not that it had been connected.
  co_return reply(json::Value{{"disconnected", found.client != nullptr}});
}

awaitable<OpResult> websocket_reconnect(engine::Engine& engine, MtServices& mt) {
  const ClientLookup found = lookup_client(engine, mt, false, false);
  if (!found.client) co_return reply(json::Value{{"reconnected", false}});
  // Disconnected first so that connect starts afresh instead of meeting the old connection. Unlike
  // in account_connect, a failed connect is an operation error here.
  co_await found.client->disconnect();
  auto connected = co_await found.client->connect();
  if (!connected) co_return std::unexpected(OpError::engine("WebSocket reconnect failed: " + connected.error().text()));
  log::info("WebSocket reconnected after subscription change");
  co_return reply(json::Value{{"reconnected", true}});
}

OpResult websocket_status(MtServices& mt) {
  WebSocketStatus s;
  // Without a router the record keeps its defaults; with a router but no client the state is
  // Disconnected.
  mt.router.read([&](const std::shared_ptr<Router>& router) {
    if (!router) return;
    const auto client = router->websocket();
    const WsState state = client ? client->state() : WsState::Disconnected;
    s.status = lower_name(state);
    s.connected = state == WsState::Connected;
    s.circuit_state = lower_name(router->websocket_circuit());
    s.enabled = false;
  });
  return reply(s);
}

OpResult websocket_session(engine::Engine& engine, MtServices& mt) {
  const ClientLookup found = lookup_client(engine, mt, false, false);
  if (!found.client) return reply(nullptr);
  auto info = found.client->session_info();
  return reply(info ? std::move(*info) : json::Value(nullptr));
}

// Connect or disconnect on demand: a detached task on the engine's runtime.
OpResult websocket_on_demand(engine::Engine& engine, MtServices& mt, bool connect) {
  if (connect) {
    log::info("Initiating WebSocket MT connection...");
  } else {
    log::info("Disconnecting WebSocket MT...");
  }
  // The monitor is handed over again when connecting, not when disconnecting. A missing router or
  // client is reported before the task starts, as nothing after the spawn reaches the caller.
  const ClientLookup found = lookup_client(engine, mt, true, connect);
  if (!found.router) return std::unexpected(OpError::not_ready(std::string(kNoRouter)));
  if (!found.client) return std::unexpected(OpError::engine(std::string(kNoClient)));
  // The task captures the client by shared pointer and neither the engine nor `mt`, so it can
  // outlive this call. The reply does not wait for the outcome, which goes to the log;
  // mt.websocket_status shows the state later.
  engine.runtime()
      .spawn([client = found.client, connect]() -> awaitable<void> {
        if (connect) {
          auto connected = co_await client->connect();
          if (connected) {
            log::info("WebSocket MT connected successfully");
          } else {
            log::warn("WebSocket MT connection failed: {}", connected.error().text());
          }
        } else {
          co_await client->disconnect();
          log::info("WebSocket MT disconnected");
        }
      })
      .detach();
  return reply(nullptr);
}

OpResult websocket_set_enabled(const json::Value& args, MtServices& mt) {
  auto read = read_args<EnabledArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  const bool found = mt.router.write([&](const std::shared_ptr<Router>& router) {
    if (!router) return false;
    router->set_websocket_enabled(read->enabled);
    return true;
  });
  if (!found) return std::unexpected(OpError::not_ready(std::string(kNoRouter)));
  return reply(nullptr);
}

OpResult websocket_reset_circuit(MtServices& mt) {
  const bool found = mt.router.write([](const std::shared_ptr<Router>& router) {
    if (!router) return false;
    router->reset_websocket_circuit();
    return true;
  });
  if (!found) return std::unexpected(OpError::not_ready(std::string(kNoRouter)));
  log::info("WebSocket circuit breaker reset");
  return reply(nullptr);
}

// The operations that take no arguments refuse any.
awaitable<OpResult> no_args_op(std::string_view name, engine::Engine& engine, MtServices& mt) {
  if (name == "mt.init") co_return init(engine, mt);
  if (name == "mt.cloud_health") co_return co_await cloud_health(mt);
  if (name == "mt.force_offline") {
    const auto& monitor = engine.network_monitor();
    co_return reply(json::Value(monitor && monitor->force_offline()));
  }
  if (name == "mt.account_connect") co_return co_await account_connect(engine, mt);
  if (name == "mt.account_disconnect") co_return co_await account_disconnect(engine, mt);
  if (name == "mt.websocket_reconnect") co_return co_await websocket_reconnect(engine, mt);
  if (name == "mt.websocket_status") co_return websocket_status(mt);
  if (name == "mt.websocket_session") co_return websocket_session(engine, mt);
  if (name == "mt.websocket_connect") co_return websocket_on_demand(engine, mt, true);
  if (name == "mt.websocket_disconnect") co_return websocket_on_demand(engine, mt, false);
  if (name == "mt.websocket_reset_circuit") co_return websocket_reset_circuit(mt);
  co_return std::unexpected(OpError::unknown_op(name));
}

// This list and the branches of no_args_op must match: a name listed here alone ends in unknown_op
// there, and a branch without its name here is not reached, because handle sends on just what this
// accepts.
bool takes_no_args(std::string_view name) {
  for (std::string_view n : {"mt.init", "mt.cloud_health", "mt.force_offline", "mt.account_connect",
                             "mt.account_disconnect", "mt.websocket_reconnect", "mt.websocket_status",
                             "mt.websocket_session", "mt.websocket_connect", "mt.websocket_disconnect",
                             "mt.websocket_reset_circuit"}) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name) {
  // Foreign names are refused before the engine is looked at, so a wrong name gives unknown_op
  // even on an engine without translation.
  if (!serves(kMtDomain, name)) co_return std::unexpected(OpError::unknown_op(name));
  if (!engine || !engine->mt()) co_return answer_not_installed(kMtDomain, name);
  // This reference holds across the waits below because the coroutine's own `engine` parameter
  // keeps the engine alive.
  MtServices& mt = *engine->mt();

  if (takes_no_args(name)) {
    if (auto ok = expect_no_args(args); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return co_await no_args_op(name, *engine, mt);
  }
  if (name == "mt.translate") co_return co_await translate(args, *engine, mt);
  if (name == "mt.offline_status") co_return co_await offline_status_op(args, *engine, mt);
  if (name == "mt.note_quota") co_return note_quota(args, mt);
  if (name == "mt.set_quota_hold") co_return set_quota_hold(args, mt);
  if (name == "mt.apple_pair_status") co_return co_await bridge_op(args, *engine, mt, false);
  if (name == "mt.apple_prepare_pair") co_return co_await bridge_op(args, *engine, mt, true);
  if (name == "mt.pairs") co_return co_await pairs_op(args, *engine, mt);
  if (name == "mt.websocket_set_enabled") co_return websocket_set_enabled(args, mt);
  co_return std::unexpected(OpError::unknown_op(name));
}

}  // namespace kavrel::ops::mt
