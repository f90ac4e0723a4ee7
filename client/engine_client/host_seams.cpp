#include "client/engine_client/host_seams.h"

#include <nlohmann/json.hpp>

#include "client/audio/device_events.h"
#include "client/collection/utterance_handoff.h"
#include "core/runtime/runtime.h"

namespace kavrel::client::engine_client {

namespace {

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

SeamServices with_defaults(SeamServices s) {
  if (!s.ocr_host) s.ocr_host = screen_capture::auto_ocr::app_ocr_host();
  if (!s.voice_out) s.voice_out = no_voice_out();
  if (!s.telemetry) s.telemetry = telemetry::unavailable_engine_telemetry();
  if (!s.device_changed) s.device_changed = [] { audio::device_events::notify(); };
  if (!s.make_collector)
    s.make_collector = [](collection::OwnerSource owner, bool buffer,
                          std::shared_ptr<const training_sample::Outlet> outlet) {
      return std::make_shared<collection::Collector>(std::move(owner), buffer, std::move(outlet));
    };
  return s;
}

}  // namespace

std::optional<std::string> owner_of(const auth::AccountTokens& tokens) {
  auto session = tokens.get_session();
  if (!session || blank(session->user_id)) return std::nullopt;
  return session->user_id;
}

HostSeams::HostSeams(std::shared_ptr<auth::AccountTokens> t, std::shared_ptr<audio::AppClipStore> c,
                     std::shared_ptr<collection::Collector> col, std::shared_ptr<const training_sample::Outlet> o,
                     std::shared_ptr<runtime::Runtime> rt, SeamServices s)
    : tokens(std::move(t)),
      clip_store(std::move(c)),
      collector(std::move(col)),
      outlet(std::move(o)),
      runtime(std::move(rt)),
      services(std::move(s)) {}

std::shared_ptr<HostSeams> HostSeams::create(std::shared_ptr<auth::AccountTokens> tokens,
                                             std::shared_ptr<audio::AppClipStore> clip_store,
                                             std::shared_ptr<const training_sample::Outlet> outlet,
                                             std::shared_ptr<runtime::Runtime> runtime, SeamServices services) {
  if (!tokens) tokens = auth::unavailable_account_tokens();
  if (!clip_store) clip_store = std::make_shared<audio::AppClipStore>(std::make_shared<audio::UploaderSignals>());
  services = with_defaults(std::move(services));
  collection::OwnerSource owner = [t = tokens]() -> std::optional<std::string> { return owner_of(*t); };
  auto collector = services.make_collector(std::move(owner), clip_store->has_buffer(), outlet);
  // Clips the collector keeps go to the clip uploader's channel.
  collector->clip_out = [store = std::weak_ptr<audio::AppClipStore>(clip_store)](collection::SelectedClip clip,
                                                                                 std::string owner) {
    if (auto s = store.lock())
      s->put(std::move(owner), audio::AudioSample{std::move(clip.clip_id), std::move(clip.language), clip.confidence,
                                                  std::move(clip.wav)});
  };
  return std::make_shared<HostSeams>(std::move(tokens), std::move(clip_store), std::move(collector),
                                     std::move(outlet), std::move(runtime), std::move(services));
}

void HostSeams::attach(Emitter emitter, collection::FactsSource facts) {
  std::call_once(attach_once_, [&] {
    emitter_storage_ = std::make_unique<Emitter>(std::move(emitter));
    emitter_.store(emitter_storage_.get(), std::memory_order_release);
  });
  if (facts) collector->set_facts(std::move(facts));
}

void HostSeams::on_utterance_record(const json::Value& payload) const {
  collection::hand_off_utterance_record(*collector, payload, emitter());
}

}  // namespace kavrel::client::engine_client
