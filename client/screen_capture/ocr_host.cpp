#include "client/screen_capture/ocr_host.h"

#include <nlohmann/json.hpp>

#include "client/config/files.h"
#include "client/config/write_back.h"
#include "client/screen_capture/capture.h"
#include "client/screen_capture/displays.h"
#include "client/screen_capture/ocr_samples.h"
#include "client/screen_capture/registry.h"
#include "client/telemetry/ocr_session_queue.h"
#include "client/training_sample/ocr_sample.h"
#include "core/runtime/notify.h"
#include "core/fs/atomic_write.h"
#include "core/log/log.h"
#include "core/json/record.h"
#include "core/text/white_space.h"

namespace kj = kavrel::json;
namespace ksc = kavrel::client::screen_capture;

template <>
struct kj::Describe<ksc::SavedChatOcr> {
  using T = ksc::SavedChatOcr;
  static constexpr std::string_view name = "SavedChatOcr";
  static constexpr auto fields = std::tuple{field("config", &T::config), field("monitor", &T::monitor)};
};
KAVREL_JSON_DEFINE(ksc::SavedChatOcr);

template <>
struct kj::Describe<ksc::auto_ocr::StartedDoc> {
  using T = ksc::auto_ocr::StartedDoc;
  static constexpr std::string_view name = "StartedDoc";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id),
                                            field("run_id", &T::run_id),
                                            field("resumed_from_selection", &T::resumed_from_selection).defaulted(false),
                                            field("config", &T::config),
                                            field("monitor", &T::monitor),
                                            field("monitor_count", &T::monitor_count).defaulted(0U),
                                            field("all_displays", &T::all_displays).defaulted(false),
                                            field("region", &T::region)};
};
KAVREL_JSON_DEFINE(ksc::auto_ocr::StartedDoc);

namespace kavrel::client::screen_capture {

namespace {

using json::Value;

constexpr std::string_view kChatConfigFile = "chat-ocr.json";

std::string session_id_of(const Value& args) {
  if (args.is_object()) {
    auto it = args.find("session_id");
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

Value error_reply(const std::optional<std::string>& error) {
  return Value{{"error", error ? Value(*error) : Value()}};
}

// The display a run captures from, as the start report's configuration names it.
std::optional<ops::HostDisplay> started_display(const Value& payload) {
  const Value* config = member(payload, "config");
  const Value* display = config ? member(*config, "display") : nullptr;
  if (!display) return std::nullopt;
  auto read = json::from_value<ops::HostDisplay>(*display);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

// ---------------------------------------------------------------- Paused

std::optional<Paused> Paused::from_snapshot(const Value& snapshot) {
  const Value* config = member(snapshot, "config");
  const Value* version = member(snapshot, "version");
  // A non-negative integer (a value built in memory holds small ones signed).
  if (!config || !config->is_object() || !version || !version->is_number_integer()) return std::nullopt;
  if (!version->is_number_unsigned() && version->get<std::int64_t>() < 0) return std::nullopt;
  return Paused{std::make_shared<const Value>(*config), version->get<std::uint64_t>()};
}

// ---------------------------------------------------------------- AppOcrHost

AppOcrHost::AppOcrHost() : AppOcrHost(Services{}) {}

AppOcrHost::AppOcrHost(Services services) : services_(std::move(services)) {
  if (!services_.data_dir) services_.data_dir = [] { return config::data_dir(); };
}

std::shared_ptr<platform::screen::ScreenHost> AppOcrHost::screen() const {
  return services_.screen ? services_.screen : platform::screen::default_host();
}

ScreenCapture& AppOcrHost::registry() const {
  return services_.registry ? *services_.registry : ScreenCapture::global();
}

void AppOcrHost::attach(std::shared_ptr<AppHandle> app, LanguagesSource languages, OutputWindows outputs,
                        RunEnded run_ended, SessionServicesSource session_services) {
  if (!app) return;
  std::call_once(attach_once_, [&] {
    attached_storage_ = std::make_unique<Attached>(Attached{std::move(app), std::move(languages), std::move(outputs),
                                                            std::move(run_ended), std::move(session_services)});
    attached_.store(attached_storage_.get(), std::memory_order_release);
  });
}

std::optional<config::LanguageConfig> AppOcrHost::languages() const {
  const Attached* a = attachment();
  if (!a || !a->languages) return std::nullopt;
  return a->languages();
}

void AppOcrHost::capture_for_engine(const Value& args, engine_binding::HostReply reply) {
  CaptureContext context;
  context.exclusions = [this]() -> std::vector<ScreenRect> {
    const Attached* a = attachment();
    if (!a) return {};
    return exclusions(*a->app);
  };
  const ocr_samples::Context samples = samples_context();
  context.wants_sample = [&samples](const std::string& id) { return ocr_samples::wants_sample(samples, id); };
  screen_capture::capture_for_engine(registry(), context, args,
                                     [&reply](const Value& value, std::span<const std::uint8_t> bytes) {
                                       return std::move(reply).send(value, bytes);
                                     });
}

ocr_samples::Context AppOcrHost::samples_context() {
  ocr_samples::Context ctx;
  ctx.with_slot = [this](const std::string& id, const std::function<void(ocr_samples::SlotView*)>& fn) {
    with_slot(id, fn);
  };
  ctx.registry = &registry();
  ctx.spawn_blocking = [this](std::function<void()> job) {
    if (const Attached* a = attachment()) a->app->spawn_blocking(std::move(job));
  };
  ctx.exclusions = [this]() -> std::vector<ScreenRect> {
    const Attached* a = attachment();
    if (!a) return {};
    return exclusions(*a->app);
  };
  ctx.screen = screen();
  return ctx;
}

void AppOcrHost::with_slot(const std::string& session_id, const std::function<void(ocr_samples::SlotView*)>& fn) {
  const bool found = sessions_.with_slot(session_id, [&](SessionSlot& slot) {
    ocr_samples::SlotView view{&slot.sampling, &slot.pending_thumbnail, &slot.last_recognition, slot.telemetry};
    fn(&view);
  });
  if (!found) fn(nullptr);
}

std::optional<Value> AppOcrHost::host_call(std::string_view name, const Value& args,
                                           std::span<const std::uint8_t> bytes) {
  const Attached* a = attachment();
  if (name == "ocr_host.exclusions") {
    Value rects = Value::array();
    if (a)
      for (const ScreenRect& r : exclusions(*a->app)) rects.push_back(json::to_value(r));
    return Value{{"rects", std::move(rects)}};
  }
  if (name == "ocr_host.monitors") {
    Value monitors = Value::array();
    if (a)
      for (const OcrMonitor& m : physical_monitors(*screen())) monitors.push_back(json::to_value(m));
    return Value{{"monitors", std::move(monitors)}};
  }
  if (name == "ocr_host.user_languages") {
    Value list = Value::array();
    if (auto langs = languages())
      for (std::string& l : auto_ocr::user_languages(*langs)) list.push_back(std::move(l));
    return Value{{"languages", std::move(list)}};
  }
  if (name == "ocr_host.their_language") {
    std::optional<std::string> language;
    if (auto langs = languages()) language = auto_ocr::their_language(*langs);
    return Value{{"language", language ? Value(*language) : Value()}};
  }
  if (name == "ocr_host.prepare_output") {
    const Value* plan = member(args, "plan");
    std::optional<ops::OutputPlan> read;
    if (plan)
      if (auto r = json::from_value<ops::OutputPlan>(*plan)) read = std::move(*r);
    if (!read) return error_reply("unreadable output plan");
    if (!a) return error_reply(std::nullopt);
    if (!a->outputs) return error_reply("the screen-translation output windows are not installed in this application");
    return error_reply(a->outputs(*read, overlay_suppressed_));
  }
  if (name == "ocr_host.save_app_output_config") {
    const Value* config = member(args, "config");
    const Value* monitor = member(args, "monitor");
    std::optional<ops::AutoOcrConfig> c;
    std::optional<ops::OcrMonitor> m;
    if (config)
      if (auto r = json::from_value<ops::AutoOcrConfig>(*config)) c = std::move(*r);
    if (monitor)
      if (auto r = json::from_value<ops::OcrMonitor>(*monitor)) m = std::move(*r);
    if (!c || !m) return error_reply("unreadable output configuration");
    if (!a) return error_reply(std::nullopt);
    return error_reply(save_app_output_config(*c, *m));
  }
  if (name == "ocr_host.frame_interest") return ocr_samples::frame_interest(samples_context(), args);
  if (name == "ocr_host.thumbnail_clip") return ocr_samples::thumbnail_clip(samples_context(), args);
  if (name == "ocr_host.thumbnail") return ocr_samples::thumbnail(samples_context(), args, bytes);
  if (name == "ocr_host.frame") return ocr_samples::frame(samples_context(), args, bytes);
  if (name == "ocr_host.sample") return ocr_samples::sample(samples_context(), args);
  return std::nullopt;
}

std::optional<SessionServices> AppOcrHost::session_services() const {
  const Attached* a = attachment();
  if (!a || !a->session_services) return std::nullopt;
  return a->session_services();
}

void AppOcrHost::on_engine_event(const Value& payload) {
  const Value* kind = member(payload, "kind");
  if (!kind || !kind->is_string()) {
    log::debug("[Auto OCR] unknown session observation None");
    return;
  }
  const std::string session_id = session_id_of(payload);
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "translated")
    translated(session_id, payload);
  else if (k == "ended")
    session_ended(session_id, payload);
  else if (k == "started")
    session_started(session_id, payload);
  else if (k == "display")
    display_changed(session_id, payload);
  else
    log::debug("[Auto OCR] unknown session observation Some({})", kind->dump());
}

void AppOcrHost::session_started(const std::string& session_id, const Value& payload) {
  auto_ocr::advance_session_epoch();
  // The registry hears of the run even when the rest of the report does not read.
  registry().session_started(session_id, started_display(payload));
  auto doc = auto_ocr::read_started(payload);
  if (!doc) {
    log::warn("[Auto OCR] unreadable session start: {}", doc.error());
    return;
  }
  std::optional<SessionServices> services = session_services();
  SessionSlot slot(telemetry::OcrSessionRecorder(
      auto_ocr::session_start(*doc, services ? services->client_version : std::string())));
  quality_.recording(session_id);
  if (services)
    slot.sampling =
        OcrSampler::start(session_id, doc->monitor.bounds, doc->monitor.scale_factor, doc->region, services->sample_buffer);
  slot.telemetry = telemetry::ocr_sessions::recording();
  if (services && services->active_runs) {
    services->active_runs->fetch_add(1);
    slot.running = std::shared_ptr<void>(nullptr, [runs = services->active_runs, over = services->runs_over](void*) {
      if (runs->fetch_sub(1) == 1 && over) over->notify_one();
    });
  }
  sessions_.insert(session_id, std::move(slot));
}

void AppOcrHost::session_ended(const std::string& session_id, const Value& payload) {
  const Value* reason = member(payload, "end_reason");
  const std::string end_reason = reason && reason->is_string() ? reason->get<std::string>() : std::string();
  const Attached* a = attachment();
  // The application's windows: the screen-start end mark goes, a run the daily
  // allowance stopped hides the result window.
  if (a && a->run_ended) a->run_ended(end_reason);
  registry().session_ended(session_id);
  std::optional<SessionSlot> slot = sessions_.remove(session_id);
  if (!slot) return;
  telemetry::OcrSessionSummary summary = std::move(slot->recorder).finish(end_reason);
  if (slot->telemetry) telemetry::ocr_sessions::enqueue(summary);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  quality_.publish(telemetry::OcrQfDigest::from_summary(summary, now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms)));
}

void AppOcrHost::display_changed(const std::string& session_id, const Value& payload) {
  // A non-negative integer's low 32 bits; none for anything else.
  const auto low32 = [&](std::string_view key) -> std::optional<std::uint32_t> {
    const Value* v = member(payload, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    const auto n = v->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
  };
  const Value* hdr = member(payload, "hdr");
  const std::optional<bool> hdr_fact = hdr && hdr->is_boolean() ? std::optional<bool>(hdr->get<bool>()) : std::nullopt;
  const std::optional<std::uint32_t> refresh = low32("refresh_hz");
  const std::optional<std::uint32_t> rotation = low32("rotation");
  sessions_.with_slot(session_id, [&](SessionSlot& slot) {
    slot.recorder.set_hdr(hdr_fact);
    slot.recorder.set_refresh_hz(refresh);
    if (rotation) slot.recorder.set_rotation(*rotation);
  });
}

void AppOcrHost::translated(const std::string& session_id, const Value& payload) {
  if (!attached()) return;
  std::optional<SessionServices> services = session_services();
  if (!services) return;
  const Value* mode = member(payload, "mode");
  const Value* output = member(payload, "output");
  if (!mode || !mode->is_string() || !output || !output->is_string()) return;
  const auto& m = mode->get_ref<const std::string&>();
  const auto& o = output->get_ref<const std::string&>();
  if ((m != "screen" && m != "chat") || (o != "app" && o != "popup")) return;
  const Value* result_doc = member(payload, "result");
  if (!result_doc) {
    log::warn("[Auto OCR] unreadable translation: missing field `result`");
    return;
  }
  auto result = json::from_value<ops::records::OcrTranslateResult>(*result_doc);
  if (!result) {
    log::warn("[Auto OCR] unreadable translation: {}", result.error().text());
    return;
  }
  const Value* pm = member(payload, "processing_mode");
  const std::optional<std::string> processing_mode =
      pm && pm->is_string() ? std::optional<std::string>(pm->get<std::string>()) : std::nullopt;
  const training_sample::Outlet* sink = services->training.get();
  if (!sink || !sink->send || !sink->wanted || !sink->wanted->load(std::memory_order_acquire)) return;
  auto sample = training_sample::ocr::sample_for(*result, processing_mode, result->translate_latency_ms,
                                                 training_sample::ocr::RunFacts{session_id, m, o});
  if (sample) static_cast<void>(sink->send(std::move(*sample)));
}

void AppOcrHost::observe_frame(const Value& payload) { auto_ocr::on_ocr_frame(*this, payload); }

void AppOcrHost::open_selector(SelectorState state) {
  std::lock_guard lock(selector_m_);
  selector_ = std::move(state);
}

void AppOcrHost::set_paused(std::string_view selection_id, std::optional<Paused> paused) {
  std::lock_guard lock(selector_m_);
  if (selector_ && selector_->selection_id == selection_id) selector_->paused = std::move(paused);
}

std::optional<SelectorState> AppOcrHost::take_selector(std::string_view selection_id) {
  std::lock_guard lock(selector_m_);
  if (!selector_ || selector_->selection_id != selection_id) return std::nullopt;
  std::optional<SelectorState> out = std::move(selector_);
  selector_.reset();
  return out;
}

bool AppOcrHost::selector_open() {
  std::lock_guard lock(selector_m_);
  return selector_.has_value();
}

std::expected<std::filesystem::path, std::string> AppOcrHost::chat_config_path() const {
  auto dir = services_.data_dir();
  if (!dir) return std::unexpected(std::string("the application's data folder is not known (no home folder)"));
  return *dir / kChatConfigFile;
}

std::optional<std::string> AppOcrHost::save_app_output_config(const ops::AutoOcrConfig& config,
                                                              const ops::OcrMonitor& monitor) const {
  auto path = chat_config_path();
  if (!path) return path.error();
  return auto_ocr::write_chat_ocr(*path, SavedChatOcr{config, monitor});
}

// ---------------------------------------------------------------- auto_ocr

namespace auto_ocr {

namespace {
std::atomic<std::uint64_t> g_session_epoch{0};
}  // namespace

std::uint64_t session_epoch() noexcept { return g_session_epoch.load(std::memory_order_acquire); }
void advance_session_epoch() noexcept { g_session_epoch.fetch_add(1, std::memory_order_acq_rel); }

std::shared_ptr<AppOcrHost> app_ocr_host() {
  static const std::shared_ptr<AppOcrHost> host = std::make_shared<AppOcrHost>();
  return host;
}

void attach_app(std::shared_ptr<AppHandle> app, LanguagesSource languages, OutputWindows outputs, RunEnded run_ended,
                SessionServicesSource session_services) {
  app_ocr_host()->attach(std::move(app), std::move(languages), std::move(outputs), std::move(run_ended),
                         std::move(session_services));
}

void on_ocr_frame(AppOcrHost& host, const Value& payload) {
  auto observation = telemetry::FrameObservation::read(payload);
  if (!observation) {
    log::warn("[Auto OCR] unreadable frame observation: {}", observation.error());
    return;
  }
  auto document = std::make_shared<const Value>(payload);
  host.sessions().with_slot(observation->session_id, [&](SessionSlot& slot) {
    slot.latest_frame = std::move(document);
    slot.last_recognition = observation->recognized;
    slot.recorder.observe(*observation);
  });
}

std::expected<StartedDoc, std::string> read_started(const Value& payload) {
  auto doc = json::from_value<StartedDoc>(payload);
  if (!doc) return std::unexpected(doc.error().text());
  return std::move(*doc);
}

telemetry::OcrSessionStart session_start(const StartedDoc& doc, std::string client_version) {
  telemetry::OcrSessionStart s;
  s.session_id = doc.session_id;
  s.run_id = doc.run_id;
  s.client_version = std::move(client_version);
  s.scale_factor = std::round(doc.monitor.scale_factor * 1000.0) / 1000.0;
  s.display_width = doc.monitor.bounds.width;
  s.display_height = doc.monitor.bounds.height;
  s.rotation = 0;
  s.monitor_count = doc.monitor_count;
  s.all_displays = doc.all_displays;
  s.mode = doc.config.mode == ops::AutoOcrMode::Chat ? "chat" : "screen";
  s.output = doc.config.output == ops::AutoOcrOutput::App ? "app" : "popup";
  s.capture_backend = std::string(ops::to_word(doc.config.capture_backend));
  s.monitor = doc.monitor.bounds;
  s.region = doc.region;
  s.interval_ms = doc.config.interval_ms;
  s.min_confidence = doc.config.min_confidence;
  s.candidate_language_count = static_cast<std::uint32_t>(std::min<std::size_t>(doc.config.candidate_languages.size(), 5));
  s.resumed_from_selection = doc.resumed_from_selection;
  s.whole_monitor = !doc.config.region.has_value();
  return s;
}

std::vector<std::string> user_languages(const config::LanguageConfig& l) {
  std::vector<std::string> out{l.native, l.mic_language, l.desktop_language};
  if (l.game_language) out.push_back(*l.game_language);
  if (l.multi_language_enabled) out.insert(out.end(), l.recognition_languages.begin(), l.recognition_languages.end());
  return out;
}

std::optional<std::string> their_language(const config::LanguageConfig& l) {
  if (text::is_blank(l.desktop_language)) return std::nullopt;
  return l.desktop_language;
}

std::optional<std::string> write_chat_ocr(const std::filesystem::path& path, const SavedChatOcr& saved) {
  auto text = json::to_text(saved);
  if (!text) return text.error().text();
  if (auto written = config::write_back::write_file(path, std::move(*text)); !written) return written.error().message();
  return std::nullopt;
}

std::expected<SavedChatOcr, std::string> read_chat_ocr(std::string_view text) {
  auto saved = json::from_text<SavedChatOcr>(text);
  if (!saved) return std::unexpected(saved.error().text());
  return std::move(*saved);
}

}  // namespace auto_ocr

}  // namespace kavrel::client::screen_capture
