#include "client/screen_capture/ocr_host.h"

#include <nlohmann/json.hpp>

#include "client/config/files.h"
#include "client/screen_capture/capture.h"
#include "client/screen_capture/displays.h"
#include "client/screen_capture/registry.h"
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
                        RunEnded run_ended) {
  if (!app) return;
  std::call_once(attach_once_, [&] {
    attached_storage_ = std::make_unique<Attached>(
        Attached{std::move(app), std::move(languages), std::move(outputs), std::move(run_ended)});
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
  // No frame samples are taken in this build: a run never wants one.
  context.wants_sample = [](const std::string&) -> std::optional<bool> { return std::nullopt; };
  screen_capture::capture_for_engine(registry(), context, args,
                                     [&reply](const Value& value, std::span<const std::uint8_t> bytes) {
                                       return std::move(reply).send(value, bytes);
                                     });
}

std::optional<Value> AppOcrHost::host_call(std::string_view name, const Value& args,
                                           std::span<const std::uint8_t> /*bytes*/) {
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
    if (!a->outputs) return error_reply("the screen-translation output windows are not available in this build");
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
  // Frame samples are not collected in this build: no interest, no clip, and
  // whatever is handed over anyway is dropped unread.
  if (name == "ocr_host.frame_interest")
    return Value{{"frame", false}, {"thumbnail", false}, {"line_pixels", false}};
  if (name == "ocr_host.thumbnail_clip") return Value{{"clip", Value()}};
  if (name == "ocr_host.thumbnail" || name == "ocr_host.frame" || name == "ocr_host.sample") return Value::object();
  return std::nullopt;
}

void AppOcrHost::on_engine_event(const Value& payload) {
  const Value* kind = member(payload, "kind");
  if (!kind || !kind->is_string()) {
    log::debug("[Auto OCR] unknown session observation None");
    return;
  }
  const std::string session_id = session_id_of(payload);
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "started") {
    auto_ocr::advance_session_epoch();
    registry().session_started(session_id, started_display(payload));
  } else if (k == "ended") {
    const Value* reason = member(payload, "end_reason");
    const std::string end_reason = reason && reason->is_string() ? reason->get<std::string>() : std::string();
    if (const Attached* a = attachment(); a && a->run_ended) a->run_ended(end_reason);
    registry().session_ended(session_id);
  } else if (k != "translated" && k != "display") {
    log::debug("[Auto OCR] unknown session observation Some({})", kind->dump());
  }
}

void AppOcrHost::observe_frame(const Value&) {
  // The OCR-session telemetry that reads frame observations is not part of this build.
}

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

void attach_app(std::shared_ptr<AppHandle> app, LanguagesSource languages, OutputWindows outputs, RunEnded run_ended) {
  app_ocr_host()->attach(std::move(app), std::move(languages), std::move(outputs), std::move(run_ended));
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
  auto written = fs::write_json_atomic(path, *text);
  if (!written) return written.error().message();
  return std::nullopt;
}

std::expected<SavedChatOcr, std::string> read_chat_ocr(std::string_view text) {
  auto saved = json::from_text<SavedChatOcr>(text);
  if (!saved) return std::unexpected(saved.error().text());
  return std::move(*saved);
}

}  // namespace auto_ocr

}  // namespace kavrel::client::screen_capture
