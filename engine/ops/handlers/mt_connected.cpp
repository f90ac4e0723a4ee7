/*
 * Ties the engine's translation layer to the service interfaces that the operation handlers call.
 * connected_mt_services builds the bundle: its cloud service and its cloud client draw on one
 * CloudClients, so a change of endpoints or timeout reaches both at their next call. A typed line
 * goes through ConnectedCloud, which hands it to a router when a local translator takes the pair,
 * and otherwise asks the service directly and judges the answer itself. Session routers come from
 * make_engine_router, which adds resource monitoring, the local fallback and the WebSocket where
 * the links supply them. These roads meet in the ServiceHealth looked up by translate URL, so what
 * one learns of the service guides the others.
 */
#include "engine/ops/handlers/mt_connected.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/endpoints/endpoints.h"
#include "core/log/log.h"
#include "core/lang/language_codes.h"
#include "core/text/repeated_phrase.h"
#include "core/text/sureness.h"
#include "core/text/white_space.h"
#include "engine/auth/sign_in.h"
#include "engine/auth/token_source.h"
#include "engine/host/event_sink.h"
#include "engine/host/network_monitor.h"
#include "engine/host/pipeline_metrics.h"
#include "engine/mt/apple/apple_translation.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/local/local_translator.h"
#include "engine/mt/quota_hold.h"
#include "engine/mt/ws/mt_websocket.h"

namespace kavrel::ops::mt {

namespace {

namespace km = kavrel::mt;
namespace cloud = kavrel::mt::cloud;

// The translate URL of the endpoint set in force now.
std::string current_translate_url() { return endpoint::translate_url(host::endpoints(), ""); }

// Starts at the default of CloudMtOptions, in milliseconds. Atomic, because the setter and the
// clients that read it take no common lock.
std::atomic<std::int64_t> g_request_timeout_ms{cloud::CloudMtOptions{}.request_timeout.count()};

std::chrono::milliseconds cloud_request_timeout() { return std::chrono::milliseconds(g_request_timeout_ms.load()); }

// Every cloud round trip of a voice translation (HTTP, the platform route,
// the WebSocket) goes to the session's latency statistics.
void record_cloud_round_trip(const cloud::RoundTrip& trip) {
  host::pipeline_metrics::current().mt(trip.code == 0 ? host::MtEngine::Cloud : host::MtEngine::Local, trip.client_ms,
                                        trip.server_ms);
}

// Returns null when the client cannot be created, after logging the reason; callers have to check
// for it.
std::shared_ptr<cloud::CloudMt> build_cloud(const MtEngineLinks& links) {
  // Read once, so that the translate and health URLs come from the same endpoint set even if the
  // host changes it meanwhile.
  const SdkEndpoints endpoints = host::endpoints();
  cloud::CloudMtOptions options;
  options.translate_url = endpoint::translate_url(endpoints, "");
  options.health_url = endpoints.api_base + "/api/health";
  options.token_source = links.token_source ? cloud::host_token_source(links.token_source) : cloud::no_token_source();
  options.network_monitor = links.network_monitor;
  options.request_timeout = cloud_request_timeout();
  options.round_trip = &record_cloud_round_trip;
  auto made = cloud::CloudMt::create(std::move(options));
  if (!made) {
    log::error("[MT] {}", made.error());
    return nullptr;
  }
  return *made;
}

// The cloud client of the current endpoint set: rebuilt when the host points
// the engine at other endpoints, else kept (with its verdict cache).
class CloudClients {
 public:
  explicit CloudClients(MtEngineLinks links) : links_(std::move(links)) {}

  // Gives the client by shared pointer, so a translation under way keeps its old client alive
  // while a later call swaps in a new one. The result is null when building failed; nothing is
  // kept then, and the next call tries to build again.
  std::shared_ptr<cloud::CloudMt> current() {
    std::lock_guard lock(m_);
    // Three things force a rebuild: no client yet, another translate URL, or another timeout. If
    // the timeout goes from 5000 to 8000 ms, built_with_ still holds 5000, the comparison differs,
    // and the client is built anew with 8000.
    if (!client_ || client_->translate_url() != current_translate_url() || built_with_ != cloud_request_timeout()) {
      built_with_ = cloud_request_timeout();
      client_ = build_cloud(links_);
    }
    return client_;
  }
  // Needs no lock: links_ is set in the constructor and not changed afterwards.
  const MtEngineLinks& links() const { return links_; }

 private:
  MtEngineLinks links_;
  std::mutex m_;
  std::shared_ptr<cloud::CloudMt> client_;
  // The zero is not relied on: the first call builds because client_ is null.
  std::chrono::milliseconds built_with_{0};
};

// The cloud client of the endpoint set in force at each translation, as the router calls a client.
class FollowingClient final : public km::CloudTranslator {
 public:
  explicit FollowingClient(std::shared_ptr<CloudClients> clients) : clients_(std::move(clients)) {}

  // The local shared pointer lives in the coroutine frame, so the client outlasts the suspended
  // call even when CloudClients replaces it.
  boost::asio::awaitable<std::expected<km::CloudTranslation, km::CloudMtError>> translate(km::CloudArgs args) override {
    const auto client = clients_->current();
    if (!client) co_return std::unexpected(km::CloudMtError(km::CloudMtError::Kind::ServiceUnavailable));
    co_return co_await client->translate(std::move(args));
  }
  std::uint32_t estimate_tokens(std::string_view text) const override {
    const auto client = clients_->current();
    return client ? client->estimate_tokens(text) : 0;
  }
  // Without a client the answer is a plain false, not an empty optional, so the caller sees a
  // definite no.
  boost::asio::awaitable<std::optional<bool>> health_answers(std::chrono::milliseconds limit) override {
    const auto client = clients_->current();
    if (!client) co_return false;
    co_return co_await client->health_answers(limit);
  }

 private:
  std::shared_ptr<CloudClients> clients_;
};

// The cloud as the handlers see it: one call that returns either text fit to show or a failure
// that says why there is none. It adds to the bare client the local fallback, the memory of
// refused texts and the checks on the answer.
class ConnectedCloud final : public CloudService {
 public:
  explicit ConnectedCloud(std::shared_ptr<CloudClients> clients) : clients_(std::move(clients)) {}

  // True when a token is at hand right now and a client with a translate URL exists. The token is
  // checked first, so a signed-out engine does not build a client just to answer this.
  bool configured() const override {
    const auto& source = clients_->links().token_source;
    if (!source || !source->access_token_now()) return false;
    const auto client = clients_->current();
    return client && !client->translate_url().empty();
  }
  boost::asio::awaitable<std::expected<CloudText, TranslateFailure>> translate(km::CloudArgs args) override {
    const auto client = clients_->current();
    if (!client) co_return std::unexpected(TranslateFailure(km::CloudMtError(km::CloudMtError::Kind::ServiceUnavailable)));
    // The arguments are still whole when router_for looks at the pair; they are moved into the
    // request only once a router is chosen, since the direct road below needs them too.
    if (auto router = router_for(client, args)) {
      // A typed line goes the road of a spoken one: the service while it answers in a live
      // line's time, this computer's translator where it does not.
      km::TranslationRequest request;
      request.text = std::move(args.text);
      request.source = std::move(args.source_hint);
      request.target = std::move(args.target);
      request.domain = std::move(args.domain);
      request.hotwords = std::move(args.hotwords);
      request.kind = args.kind;
      request.modality = args.modality;
      request.live = true;
      request.collection_metadata = std::move(args.collection_metadata);
      auto routed = co_await router->translate(std::move(request));
      if (!routed) co_return std::unexpected(TranslateFailure(std::move(routed.error())));
      CloudText out{std::move(routed->text), false, std::move(routed->processing_mode)};
      // A reason is passed on when the router fell back, except when it marks the pair as
      // declined; then the text goes out without one.
      if (routed->fallback_reason && !routed->pair_declined)
        out.fallback_reason = std::string(km::event_word(*routed->fallback_reason));
      co_return out;
    }
    // No translator here for the pair: the line waits for the service, and tells every road when
    // the service leaves it unanswered in a line's time.
    const auto health = km::ServiceHealth::of(client->translate_url());
    // The text and the language check are taken now because args is moved into the client below,
    // while the answer is judged against them afterwards.
    const std::string line = args.text;
    const bool same_language = lang::same_language(args.source_hint, args.target);
    if (auto refusal = health->refusal_of(args.text, args.source_hint, args.target)) {
      // Asked again, the service gives the same answer: the text is not sent to it again.
      log::info("Cloud MT refused this text before: not asking it again");
      co_return std::unexpected(TranslateFailure(std::move(*refusal)));
    }
    // The watch covers the time of the request and is dropped as soon as the answer or error is
    // in, before the outcome is written to the health record.
    auto watch = co_await km::watch_unanswered(health, client, args);
    // Copied before single_try is set, so the later watch works with the caller's own setting. The
    // copy also supplies the text and languages for the refusal memory once args has been moved
    // away.
    km::CloudArgs copy = args;
    // While the service is held to be not answering, the request gets a single try; otherwise the
    // client's usual tries apply.
    args.single_try = !health->answering();
    auto done = co_await client->translate(std::move(args));
    watch.reset();
    // Remembered with its language pair, so the check above can return the same error next time
    // without a request.
    if (!done && km::refused_text(done.error())) health->refused(copy.text, copy.source_hint, copy.target, done.error());
    // An error that the service itself sent still proves it is there, so it counts as answered.
    // This is settled before the text is judged: a translation turned down below does not mark the
    // service as down. Failures of neither kind leave the health record as it was.
    if (done || km::answered_by_service(done.error())) {
      health->answered();
    } else if (km::unreachable_failure(done.error())) {
      health->unreachable();
      co_await km::watch_until_answered(health, client, std::move(copy));
    }
    if (!done) co_return std::unexpected(TranslateFailure(std::move(done.error())));
    // The service's answer is judged as the router judges every translator's: one that says a
    // phrase over and over where the line does not is no translation.
    if (text::repeats_more_than_source(line, done->text)) {
      log::warn("Cloud MT translation repeated a phrase {} times in a row, its source at most {}: not taken",
                text::most_repeats_in_a_row(done->text), text::most_repeats_in_a_row(line));
      co_return std::unexpected(TranslateFailure(km::MtError(km::MtError::Kind::RepeatedItself)));
    }
    // And one its translator does not stand behind is not shown as a translation.
    const float confidence = std::min(done->confidence.value_or(1.0F), text::text_sureness(line, done->text));
    // Same-language pairs and blank answers skip this check and are returned as they are.
    if (!same_language && !text::is_blank(done->text) && confidence < text::kSureEnough) {
      log::warn("Cloud MT translation not stood behind: confidence {:.2f}", confidence);
      co_return std::unexpected(TranslateFailure(km::MtError(km::MtError::Kind::NotSure)));
    }
    co_return CloudText{std::move(done->text), false, std::move(done->processing_mode).value_or("cloud")};
  }
  // Asks the service directly and leaves the health record alone; a missing client is reported as
  // the service being unavailable.
  boost::asio::awaitable<std::expected<HealthAnswer, km::CloudMtError>> health_check(
      std::chrono::milliseconds limit) override {
    const auto client = clients_->current();
    if (!client) co_return std::unexpected(km::CloudMtError(km::CloudMtError::Kind::ServiceUnavailable));
    auto answer = co_await client->health_check(limit);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return HealthAnswer{std::move(answer->status), std::move(answer->message)};
  }

 private:
  // The router over `client` with this computer's translator, when that translates the pair;
  // one router per client, with the memory of the service that every road shares.
  std::shared_ptr<km::MtRouter> router_for(const std::shared_ptr<cloud::CloudMt>& client, const km::CloudArgs& args) {
    const auto& links = clients_->links();
    auto local = links.local ? links.local() : nullptr;
    // A null result sends the caller down the direct road, so both a missing local translator and
    // a pair it does not take end there.
    if (!local || !local->translates(args.source_hint, args.target)) return nullptr;
    std::lock_guard lock(router_m_);
    // The router is kept while both its parts are the same objects. A new timeout, for example,
    // makes CloudClients build another client, so router_->cloud() no longer matches and a new
    // router is made. The health record is looked up by URL and so carries over to it.
    if (!router_ || router_->cloud() != client || router_local_ != local) {
      km::RouterDeps deps;
      deps.cloud = client;
      deps.health = km::ServiceHealth::of(client->translate_url());
      router_ = std::make_shared<km::MtRouter>(km::HybridConfig{}, std::move(deps));
      router_->set_network_monitor(links.network_monitor);
      router_->set_local(local);
      router_->set_mode(km::MtMode::CloudFirst);
      router_local_ = local;
    }
    return router_;
  }

  std::shared_ptr<CloudClients> clients_;
  // Guards router_ and router_local_, which have to change together because the comparison in
  // router_for reads both.
  std::mutex router_m_;
  std::shared_ptr<km::MtRouter> router_;
  std::shared_ptr<km::LocalTranslator> router_local_;
};

// Presents the engine's WebSocket through the handlers' interface, translating its state and
// session data and passing the rest through.
class ConnectedWebSocket final : public WebSocketClient {
 public:
  explicit ConnectedWebSocket(std::shared_ptr<km::ws::MtWebSocket> client) : client_(std::move(client)) {}

  WsState state() const override {
    switch (client_->state()) {
      case km::ws::ConnectionState::Connecting: return WsState::Connecting;
      case km::ws::ConnectionState::Connected: return WsState::Connected;
      case km::ws::ConnectionState::Reconnecting: return WsState::Reconnecting;
      case km::ws::ConnectionState::Disconnected: break;
    }
    // Reached for Disconnected, and for a value outside the named states.
    return WsState::Disconnected;
  }
  boost::asio::awaitable<std::expected<void, km::WebSocketError>> connect() override {
    co_return co_await client_->connect();
  }
  boost::asio::awaitable<void> disconnect() override { co_await client_->disconnect(); }
  // Empty until the client has session info, so callers can tell that from a session with zero
  // tokens left.
  std::optional<json::Value> session_info() const override {
    const auto info = client_->session_info();
    if (!info) return std::nullopt;
    json::Value out = json::Value::object();
    out["sessionId"] = info->session_id;
    out["tier"] = info->tier;
    out["tokensRemaining"] = info->tokens_remaining;
    out["tokensLimit"] = info->tokens_limit;
    out["maxTextLength"] = info->max_text_length;
    return out;
  }

 private:
  std::shared_ptr<km::ws::MtWebSocket> client_;
};

// Wraps a session router for the handlers. The WebSocket wrapper is made once in the constructor,
// so the router must have its WebSocket set before it is wrapped; one added later would not show
// up in websocket().
class ConnectedRouter final : public Router {
 public:
  explicit ConnectedRouter(std::shared_ptr<km::MtRouter> router) : router_(std::move(router)) {
    if (auto client = router_->websocket()) websocket_ = std::make_shared<ConnectedWebSocket>(std::move(client));
  }

  void set_network_monitor(std::shared_ptr<host::NetworkMonitor> monitor) override {
    router_->set_network_monitor(std::move(monitor));
  }
  RouterReachability reachability() const override {
    const auto monitor = router_->network_monitor();
    RouterReachability r;
    // Without a monitor the engine counts as online. With one, a forced offline state wins over a
    // working network.
    r.online = !monitor || (monitor->online() && !monitor->force_offline());
    r.http_circuit_open = router_->http_breaker().snapshot().circuit == km::Circuit::Open;
    r.local_mt_ready = router_->local_loaded();
    return r;
  }
  std::shared_ptr<WebSocketClient> websocket() const override { return websocket_; }
  km::Circuit websocket_circuit() const override { return router_->ws_breaker().snapshot().circuit; }
  void reset_websocket_circuit() override { router_->ws_breaker().reset(); }
  void set_websocket_enabled(bool enabled) override { router_->set_websocket_enabled(enabled); }

 private:
  std::shared_ptr<km::MtRouter> router_;
  std::shared_ptr<WebSocketClient> websocket_;
};

// Maps the platform's language-pair states to the handlers' own, and passes its errors on
// unchanged.
class ConnectedBridge final : public TranslationBridge {
 public:
  std::expected<PairAvailability, km::AppleTranslationError> pair_status(const std::string& source,
                                                                         const std::string& target) override {
    auto status = km::apple_translation::pair_status(source, target);
    if (!status) return std::unexpected(std::move(status.error()));
    switch (*status) {
      case km::apple_translation::PairStatus::Installed: return PairAvailability::Installed;
      case km::apple_translation::PairStatus::Supported: return PairAvailability::Supported;
      case km::apple_translation::PairStatus::Unsupported: break;
    }
    return PairAvailability::Unsupported;
  }
  std::expected<void, km::AppleTranslationError> prepare_pair(const std::string& source,
                                                              const std::string& target) override {
    return km::apple_translation::prepare_pair(source, target);
  }
};

}  // namespace

// CloudClients picks the new value up at its next call. A router from make_engine_router keeps the
// client, and so the timeout, it was built with.
void set_cloud_request_timeout(std::chrono::milliseconds timeout) { g_request_timeout_ms.store(timeout.count()); }

// Builds a fresh client at each call, apart from the one CloudClients keeps, and may return null.
std::shared_ptr<km::CloudTranslator> current_cloud_client(const MtEngineLinks& links) { return build_cloud(links); }

// Swaps the scheme and keeps the rest of the base: replacing the 5 letters of "https" gives "wss",
// the 4 of "http" give "ws", and "://" stays in place. A base with any other scheme is used
// unchanged.
std::string current_websocket_url() {
  std::string base = host::endpoints().api_base;
  if (base.starts_with("https://")) {
    base.replace(0, 5, "wss");
  } else if (base.starts_with("http://")) {
    base.replace(0, 4, "ws");
  }
  return base + "/api/v1/translate/ws";
}

std::shared_ptr<km::ServiceHealth> current_service_health() { return km::ServiceHealth::of(current_translate_url()); }

// Builds a router in which the monitors, the local translator and the WebSocket are optional, and
// each is set when the links hold it. The cloud client is fixed here, so later endpoint changes
// need a new router.
std::shared_ptr<km::MtRouter> make_engine_router(const MtEngineLinks& links, km::HybridConfig config) {
  km::RouterDeps deps;
  deps.cloud = current_cloud_client(links);
  deps.health = current_service_health();
  auto router = std::make_shared<km::MtRouter>(config, std::move(deps));
  router->set_network_monitor(links.network_monitor);
  if (links.resources) router->set_resource_monitor(links.resources);
  if (auto local = links.local ? links.local() : nullptr) {
    router->set_local(std::move(local));
    router->set_mode(km::MtMode::CloudFirst);
    log::info("[MT] router falls back to on-device translation when the cloud fails");
  }
  // The connection needs a runtime to run on and a sink for its events; without both the router
  // goes without a WebSocket.
  if (links.runtime && links.events) {
    km::ws::MtWebSocketConfig ws;
    ws.base_url = current_websocket_url();
    if (auto source = links.token_source) {
      // The captured pointer keeps the token source alive, and the token is fetched when the
      // connection asks, so a renewed token is used without rebuilding anything.
      ws.token_source = [source]() { return source->access_token(); };
    }
    ws.api_key_sign_in = [] { return auth::service().credential_kind() == auth::CredentialKind::ApiKey; };
    ws.network = links.network_monitor;
    ws.event_sink = links.events;
    // The session's connection never stops trying while the session runs, at the pace of what
    // the engine knows of the service.
    ws.health = current_service_health();
    // Gives WebSocket trips the code 0, which record_cloud_round_trip files under the cloud engine
    // beside the HTTP ones.
    ws.on_round_trip = [](const km::ws::WsRoundTrip& trip) {
      record_cloud_round_trip(cloud::RoundTrip{0, trip.elapsed_ms, trip.server_latency_ms});
    };
    router->set_websocket(km::ws::MtWebSocket::create(std::move(ws), *links.runtime));
  }
  return router;
}

// Wires the services together. Links are copied into CloudClients and into the router factory, so
// both stay usable after this call returns.
std::shared_ptr<MtServices> connected_mt_services(MtEngineLinks links) {
  auto services = std::make_shared<MtServices>();
  // Shared by the two services below, so they use the same client and its cache.
  auto clients = std::make_shared<CloudClients>(links);
  services->cloud = std::make_shared<ConnectedCloud>(clients);
  services->cloud_client = std::make_shared<FollowingClient>(clients);
  services->service_health = &current_service_health;
  services->bridge = std::make_shared<ConnectedBridge>();
  services->make_router = [links](const RouterSetup& setup) -> std::shared_ptr<Router> {
    km::HybridConfig config;
    config.min_free_memory = setup.min_free_memory_mb;
    config.min_switch_secs = setup.min_switch_secs;
    config.max_load_a = setup.max_load_a;
    config.max_load_b = setup.max_load_b;
    // Works on a copy, so one session's overrides do not leak into the next. A null monitor or
    // token source in the setup leaves the engine's own in place.
    MtEngineLinks with = links;
    if (setup.network_monitor) with.network_monitor = setup.network_monitor;
    if (setup.token_source) with.token_source = setup.token_source;
    return std::make_shared<ConnectedRouter>(make_engine_router(with, config));
  };
  services->quota = km::QuotaHold::global();
  // The pages follow what the engine holds of the service: the pickers' note and the start's
  // words are true again once it answers, with no line needed.
  if (links.events) {
    // Holds the sink weakly, so listening does not keep it alive; once it is gone, a change of
    // health is dropped quietly.
    services->health_events = km::ServiceHealth::listen([sink = std::weak_ptr(links.events)](bool answering) {
      auto to = sink.lock();
      if (!to) return;
      json::Value payload = json::Value::object();
      payload["answering"] = answering;
      host::emit(*to, events::kMtServiceHealth, payload);
    });
  }
  return services;
}

}  // namespace kavrel::ops::mt
