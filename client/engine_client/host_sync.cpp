// EngineClient::sync_host: the utterance-record settings, then the access
// token and the host-state document, each pushed only when it changed.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/engine_client/engine_client.h"
#include "core/log/log.h"

namespace kavrel::client::engine_client {

namespace {

using Setting = collection::RecordsState::Setting;

constexpr std::chrono::seconds kFirstRetry{2};
constexpr std::chrono::seconds kMaxRetry{60};

bool collection_consented(const HostSeams& seams) {
  return seams.clip_store->signals()->consent.load() && seams.collector->owner().has_value();
}

Setting as_setting(bool on) { return on ? Setting::On : Setting::Off; }

}  // namespace

bool EngineClient::sync_records() {
  collection::Collector& collector = *seams_->collector;
  collection::RecordsState& rs = collector.records;
  if (rs.unsupported.load()) return false;
  std::lock_guard lock(rs.m);
  if (rs.unsupported.load()) return false;
  bool audio = false;
  bool records = false;
  if (collection_consented(*seams_)) {
    audio = collector.has_audio_buffer();
    records = collector.outlet() != nullptr || collector.has_audio_buffer();
  }
  if (rs.records_applied == as_setting(records) && rs.audio_applied == as_setting(audio)) return false;
  const auto now = options_.now();
  {
    std::lock_guard f(rs.failure_m);
    if (rs.failure && rs.failure->records == records && rs.failure->audio == audio && now < rs.failure->retry_at)
      return false;
  }
  json::Value args{{"records", records ? "diagnostics" : "off"},
                   {"utterance_audio", audio ? "mic" : "off"},
                   {"utterance_audio_max_ms", 15000}};
  constexpr std::string_view kOp = "session.set_records";
  auto result = options_.records_call ? options_.records_call(args) : invoke_blocking(kOp, args);
  if (result) {
    if (!collector.records_active.exchange(true)) KLOG_INFO("[COLLECT] samples are built from utterance records");
    KLOG_DEBUG("[COLLECT] records={} mic_audio={}", records, audio);
    rs.records_applied = as_setting(records);
    rs.audio_applied = as_setting(audio);
    std::lock_guard f(rs.failure_m);
    rs.failure.reset();
    return true;
  }
  const ops::OpError& error = result.error();
  if (error.code() == ops::OpErrorCode::UnknownOp || error.code() == ops::OpErrorCode::InvalidArgs) {
    rs.unsupported.store(true);
    collector.records_active.store(false);
    KLOG_INFO("[COLLECT] the engine has no utterance records ({}); its own collection stays", error.message());
    return true;
  }
  std::lock_guard f(rs.failure_m);
  if (!rs.failure || rs.failure->message != error.message())
    KLOG_WARN("[COLLECT] {} failed: {}", kOp, error.message());
  else
    KLOG_DEBUG("[COLLECT] {} failed again: {}", kOp, error.message());
  std::chrono::steady_clock::duration delay = kFirstRetry;
  if (rs.failure && rs.failure->records == records && rs.failure->audio == audio)
    delay = std::min<std::chrono::steady_clock::duration>(rs.failure->delay * 2, kMaxRetry);
  rs.failure = collection::RecordsState::Failure{error.message(), delay, now + delay, records, audio};
  return true;
}

void EngineClient::sync_token_and_state(SyncOutcome& outcome) {
  std::optional<std::string> token = seams_->tokens->current_access_token();
  const bool records_mode = seams_->collector->records_active.load();
  json::Value state = json::Value::object();
  state["signed_in"] = seams_->tokens->get_session().has_value();
  state["clip_consent"] = collection_consented(*seams_);
  if (records_mode) state["clip_collector"] = false;
  const training_sample::Outlet* outlet = seams_->collector->outlet();
  state["training_samples"] = !records_mode && outlet && outlet->wanted && outlet->wanted->load();
  std::string state_text = state.dump();

  std::lock_guard lock(push_m_);
  using Token = PushRecord::Token;
  const bool token_changed = pushed_.token_state == Token::NotPushed ||
                             (pushed_.token_state == Token::Absent) != !token.has_value() ||
                             (token && pushed_.token != *token);
  const bool state_changed = pushed_.token_state == Token::NotPushed || pushed_.host_state != state_text;
  if (token_changed) {
    if (auto ok = engine_.set_access_token(token); !ok) {
      KLOG_WARN("[ENGINE] token push failed: {}", ok.error().text());
      return;
    }
    outcome.token_pushed = true;
  }
  if (state_changed) {
    if (auto ok = engine_.set_host_state(state); !ok) {
      KLOG_WARN("[ENGINE] host state push failed: {}", ok.error().text());
      return;
    }
    outcome.state_pushed = true;
  }
  pushed_.token_state = token ? Token::Text : Token::Absent;
  pushed_.token = token.value_or(std::string());
  pushed_.host_state = std::move(state_text);
}

SyncOutcome EngineClient::sync_host() {
  SyncOutcome outcome;
  outcome.records_sent = sync_records();
  sync_token_and_state(outcome);
  return outcome;
}

}  // namespace kavrel::client::engine_client
