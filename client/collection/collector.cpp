#include "client/collection/collector.h"

#include <chrono>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "client/collection/collection_owner.h"
#include "core/contract/enums.h"
#include "core/contract/utterance_records.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "core/text/uuid.h"

namespace kavrel::client::collection {

namespace {

std::uint64_t system_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

const std::string* text_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool excluded_mode(std::string_view mode) {
  return mode == "transcription_only" || mode == "same_language_bypass" || mode.starts_with("live-tail") ||
         mode.ends_with("+upgrade");
}

std::int32_t local_utc_offset_minutes() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

}  // namespace

std::optional<std::pair<std::string, record::TranslationFacts>> mt_facts_from_result(const json::Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto m = payload.find("message");
  if (m == payload.end() || !m->is_object()) return std::nullopt;
  const json::Value& msg = *m;
  auto fin = msg.find("isFinal");
  if (fin == msg.end() || !fin->is_boolean()) return std::nullopt;
  for (const char* key : {"originalLanguage", "translatedText", "targetLanguage"})
    if (!text_member(msg, key)) return std::nullopt;
  if (!fin->get<bool>()) return std::nullopt;
  const std::string* mode = text_member(msg, "processingMode");
  if (!mode || mode->empty() || excluded_mode(*mode)) return std::nullopt;
  const std::string* utterance = text_member(msg, "utteranceId");
  if (!utterance || utterance->empty()) return std::nullopt;
  record::TranslationFacts facts;
  facts.processing_mode = *mode;
  const std::string& lang = *text_member(msg, "originalLanguage");
  facts.source_lang = lang.empty() ? "auto" : lang;
  if (const std::string* domain = text_member(msg, "domainUsed")) facts.domain = *domain;
  return std::pair{*utterance, std::move(facts)};
}

bool CollectionSession::start() {
  auto id = text::random_uuid_v4();
  if (!id) {
    KLOG_WARN("[COLLECT] could not retrieve random bytes for uuid: the system's random source failed");
    return false;
  }
  const auto offset = local_utc_offset_minutes();
  {
    std::lock_guard lock(m_);
    id_ = std::move(id);
    utc_offset_min_ = offset;
  }
  seq_.store(0);
  return true;
}

void CollectionSession::reset() {
  {
    std::lock_guard lock(m_);
    id_.reset();
  }
  seq_.store(0);
}

record::SessionStamp CollectionSession::stamp() const {
  std::lock_guard lock(m_);
  if (!id_) return {};
  return {id_, utc_offset_min_};
}

bool Collector::consented() const { return outlet_ && outlet_->wanted && outlet_->wanted->load(); }

std::optional<std::string> Collector::intake_owner() const {
  if (!records_active.load() || !consented()) return std::nullopt;
  return owner();
}

void Collector::note_npc_state(const json::Value& payload) {
  if (!payload.is_object()) return;
  const std::string* kind = text_member(payload, "kind");
  auto ev = payload.find("event");
  if (!kind || *kind != "event" || ev == payload.end() || !ev->is_object()) return;
  const std::string* type = text_member(*ev, "type");
  if (!type) return;
  if (*type == "profile_loaded") npc_profile_active_.store(true);
  else if (*type == "profile_unloaded" || *type == "disabled") npc_profile_active_.store(false);
}

void Collector::note_asr_result(const json::Value& payload) {
  auto who = intake_owner();
  if (!who || !payload.is_object()) return;
  auto fin = payload.find("Final");
  if (fin == payload.end() || !fin->is_object()) return;
  const std::string* utterance = text_member(*fin, "utterance_id");
  if (!utterance) return;
  AtFinal noted;
  noted.owner = *who;
  noted.game = facts();
  if (auto c = fin->find("confidence"); c != fin->end() && c->is_number()) noted.confidence = c->get<float>();
  at_final.insert(*utterance, std::move(noted));
}

void Collector::note_translation(const json::Value& payload) {
  auto who = intake_owner();
  if (!who) return;
  auto facts = mt_facts_from_result(payload);
  if (!facts) return;
  mt_facts.insert(std::move(facts->first), OwnedMt{*who, std::move(facts->second)});
}

void Collector::note_session_phase(const json::Value& payload) {
  const std::string* phase = text_member(payload, "phase");
  if (phase && *phase == "audio_started") session.start();
}

void Collector::on_audio(const json::Value& args, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto who = intake_owner();
  if (!who || !args.is_object()) return;
  auto stream = args.find("stream_id");
  if (stream == args.end() || !stream->is_number_integer() || stream->get<std::int64_t>() != 0) return;
  const std::string* utterance = text_member(args, "utterance_id");
  if (!utterance) return;
  pending_audio.insert(*utterance, PendingAudio{*who, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

std::optional<std::pair<std::string, std::string>> Collector::on_record(const json::Value& payload) {
  using collection_owner::Ownership;
  if (!records_active.load()) return std::nullopt;
  auto rec = json::from_value<ops::records::UtteranceRecord>(payload);
  if (!rec) {
    KLOG_WARN("[COLLECT] unreadable utterance record: {}", rec.error().text());
    return std::nullopt;
  }
  auto audio = pending_audio.take(rec->utterance_id);
  auto mt = mt_facts.take(rec->utterance_id);
  auto fin = at_final.take(rec->utterance_id);
  if (!consented()) return std::nullopt;
  auto who = owner();
  if (!who) return std::nullopt;
  const std::uint64_t t = rec->start_ms != 0 ? rec->start_ms : rec->end_ms;
  if (t < purged_at_ms.load()) {
    KLOG_DEBUG("[COLLECT] utterance from before the last purge dropped");
    return std::nullopt;
  }
  const std::optional<std::string> subject = who;
  for (const std::string* noted : {audio ? &audio->owner : nullptr, mt ? &mt->owner : nullptr,
                                   fin ? &fin->owner : nullptr}) {
    if (noted && collection_owner::ownership(*noted, subject) == Ownership::Foreign) {
      KLOG_DEBUG("[COLLECT] utterance noted under another account dropped");
      return std::nullopt;
    }
  }
  record::AppFacts game = fin ? fin->game : facts();
  if (rec->diagnostics && rec->diagnostics->filter) {
    const json::Value& filter = rec->diagnostics->filter->get();
    if (filter.is_object()) {
      auto npc = filter.find("npc_profile_active");
      if (npc != filter.end() && npc->is_boolean()) game.npc_profile_active = game.gaming_mode_active && npc->get<bool>();
    }
  }
  using ops::UtteranceOutcome;
  const auto& diag = rec->diagnostics;
  const bool gated = rec->outcome == UtteranceOutcome::Dropped && diag && diag->conf_gated_text.has_value();
  const bool clip_outcome = rec->outcome == UtteranceOutcome::Translated ||
                            rec->outcome == UtteranceOutcome::Untranslated ||
                            rec->outcome == UtteranceOutcome::Filtered || gated;
  record::ClipChoice clip;
  std::optional<SelectedClip> captured;
  if (rec->stream_id == 0 && clip_outcome && audio) {
    ClipFacts cf;
    cf.confidence = diag && diag->confidence ? diag->confidence : (fin ? fin->confidence : std::nullopt);
    if (diag) {
      cf.confidence_model = diag->confidence_model;
      cf.confidence_measured = diag->confidence_measured;
    }
    std::string language = rec->language && !rec->language->empty() ? *rec->language : game.primary_language;
    std::string clip_id = text::random_uuid_v4().value_or(std::string());
    if (!clip_id.empty()) {
      auto outcome = clips.select(audio->pcm, cf, gated, std::move(language), clip_id, *who);
      if (outcome.kind == ClipOutcome::Kind::Captured) {
        clip.captured_clip_id = clip_id;
        clip.selection_reason = std::string(to_text(outcome.reason));
        captured = std::move(outcome.clip);
      } else if (outcome.kind == ClipOutcome::Kind::Parked) {
        clip.parked_clip_id = clip_id;
      }
      KLOG_DEBUG("[AUDIO-CAP] mic final {}: measured={} model={} captured={} reason={}", rec->utterance_id,
                 cf.confidence_measured, cf.confidence_model.value_or("-"), captured.has_value(),
                 clip.selection_reason.value_or("-"));
    }
  }
  std::optional<ops::records::PendingSample> sample;
  const bool sink_usable = outlet_ && outlet_->send && consented();
  if (rec->outcome == UtteranceOutcome::Translated && sink_usable) {
    std::optional<record::TranslationFacts> translation;
    if (mt) translation = std::move(mt->facts);
    sample = record::translated_sample(*rec, translation, clip, session.stamp(), session.sequence(), game);
  } else if (gated && sink_usable) {
    sample = record::conf_gated_sample(*rec, clip, game);
  }
  std::string sample_id = sample ? sample->sample_id : std::string();
  if (!sample || !outlet_->send(std::move(*sample))) {
    if (clip.parked_clip_id) clips.drop_parked(*clip.parked_clip_id);
    if (captured) KLOG_DEBUG("[AUDIO-CAP] discarded clip {} (utterance produced no training sample)", captured->clip_id);
    return std::nullopt;
  }
  if (gated) KLOG_INFO("[AUDIO-CAP] conf-gated ASR-only sample queued (stream {})", rec->stream_id);
  if (captured && clip_out) clip_out(std::move(*captured), *who);
  if (clip.parked_clip_id && (*clip.parked_clip_id != sample_id || clip.captured_clip_id))
    clips.drop_parked(*clip.parked_clip_id);
  if (gated) return std::nullopt;
  return std::pair{rec->utterance_id, std::move(sample_id)};
}

void Collector::purge() {
  const std::uint64_t now = now_ms ? now_ms() : system_ms();
  std::uint64_t seen = purged_at_ms.load();
  while (seen < now && !purged_at_ms.compare_exchange_weak(seen, now)) {
  }
  clips.clear_parked();
  pending_audio.clear();
  mt_facts.clear();
  at_final.clear();
  session.reset();
}

bool Collector::promote(std::string_view key) {
  if (!consented()) return false;
  auto who = owner();
  if (!who) return false;
  auto clip = clips.promote(key, *who);
  if (!clip) return false;
  if (clip_out) clip_out(std::move(*clip), *who);
  return true;
}

record::AppFacts Collector::facts() const {
  FactsSource fn;
  {
    std::lock_guard lock(facts_m_);
    fn = facts_;
  }
  record::AppFacts out;
  if (!fn) return out;
  const json::Value v = fn();
  if (const std::string* native = text_member(v, "native")) out.native = *native;
  if (const std::string* desktop = text_member(v, "desktop_language")) out.desktop_language = *desktop;
  if (const std::string* primary = text_member(v, "primary_language")) out.primary_language = *primary;
  if (v.is_object()) {
    if (auto list = v.find("recognition_languages"); list != v.end() && list->is_array()) {
      for (const auto& code : *list)
        if (code.is_string()) out.recognition_languages.push_back(code.get<std::string>());
    }
    auto conversation = v.find("conversation_mode");
    out.conversation_mode = conversation != v.end() && conversation->is_boolean() && conversation->get<bool>();
  }
  if (const std::string* id = text_member(v, "app_id")) out.app_id = *id;
  if (const std::string* proc = text_member(v, "app_process")) out.app_process = *proc;
  if (v.is_object()) {
    auto avail = v.find("facts_available");
    out.gaming_mode_active = avail != v.end() && avail->is_boolean() && avail->get<bool>();
  }
  out.npc_profile_active = out.gaming_mode_active && npc_profile_active_.load();
  return out;
}

void Collector::set_facts(FactsSource facts) {
  std::lock_guard lock(facts_m_);
  facts_ = std::move(facts);
}

bool Collector::has_facts() const {
  std::lock_guard lock(facts_m_);
  return static_cast<bool>(facts_);
}

namespace feedback_registry {

namespace {
// Bounded: the oldest pairs go first.
constexpr std::size_t kMaxPairs = 512;
std::mutex g_m;
std::map<std::string, std::string, std::less<>> g_pairs;
std::vector<std::string> g_order;
}  // namespace

void record(std::string_view utterance_id, std::string_view sample_id) {
  std::lock_guard lock(g_m);
  auto [it, inserted] = g_pairs.insert_or_assign(std::string(utterance_id), std::string(sample_id));
  if (inserted) g_order.emplace_back(utterance_id);
  while (g_order.size() > kMaxPairs) {
    g_pairs.erase(g_order.front());
    g_order.erase(g_order.begin());
  }
}

std::optional<std::string> sample_for(std::string_view utterance_id) {
  std::lock_guard lock(g_m);
  auto it = g_pairs.find(utterance_id);
  if (it == g_pairs.end()) return std::nullopt;
  return it->second;
}

void reset() {
  std::lock_guard lock(g_m);
  g_pairs.clear();
  g_order.clear();
}

}  // namespace feedback_registry

}  // namespace kavrel::client::collection
