#include "client/screen_capture/ocr_sampler.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <random>

#include "client/screen_capture/geometry.h"
#include "client/screen_capture/ocr_sample_image.h"
#include "core/json/timestamp.h"
#include "core/text/uuid.h"

namespace kavrel::client::screen_capture {

namespace {

constexpr float kLowConfidence = 0.75F;
constexpr std::uint32_t kRandomOneIn = 40;

std::uint64_t area(const ScreenRect& r) { return std::uint64_t{r.width} * r.height; }

std::uint64_t overlap_area(const ScreenRect& a, const ScreenRect& b) {
  auto both = geometry::intersect(a, b);
  return both ? area(*both) : 0;
}

// Rounded to `digits` decimals, half away from zero.
double round_to(double v, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(v * scale) / scale;
}

double fraction(double v) { return std::clamp(v, 0.0, 1.0); }

std::uint32_t random_draw() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, kRandomOneIn - 1)(gen);
}

// Browsers, chat and voice clients, office, editors, players, capture tools
// and game launchers: never a game's window.
constexpr std::array<std::string_view, 64> kNotGames = {
    "chrome.exe",        "msedge.exe",        "firefox.exe",          "opera.exe",
    "opera_gx.exe",      "brave.exe",         "vivaldi.exe",          "iexplore.exe",
    "arc.exe",           "yandex.exe",        "360se.exe",            "qqbrowser.exe",
    "sogouexplorer.exe", "discord.exe",       "discordptb.exe",       "discordcanary.exe",
    "slack.exe",         "teams.exe",         "ms-teams.exe",         "telegram.exe",
    "whatsapp.exe",      "wechat.exe",        "weixin.exe",           "qq.exe",
    "tim.exe",           "line.exe",          "kakaotalk.exe",        "signal.exe",
    "skype.exe",         "zoom.exe",          "element.exe",          "ts3client_win64.exe",
    "teamspeak.exe",     "kook.exe",          "yy.exe",               "winword.exe",
    "excel.exe",         "powerpnt.exe",      "outlook.exe",          "olk.exe",
    "onenote.exe",       "acrobat.exe",       "acrord32.exe",         "notepad.exe",
    "notepad++.exe",     "code.exe",          "explorer.exe",         "applicationframehost.exe",
    "vlc.exe",           "mpc-hc64.exe",      "potplayermini64.exe",  "spotify.exe",
    "obs64.exe",         "steam.exe",         "steamwebhelper.exe",   "epicgameslauncher.exe",
    "battle.net.exe",    "eadesktop.exe",     "ubisoftconnect.exe",   "upc.exe",
    "galaxyclient.exe",  "riotclientux.exe",  "wegame.exe",           "cloudmusic.exe",
};

// The same kinds of programs as Linux names them (process names, no
// extension): never a game's window either.
constexpr std::array<std::string_view, 40> kNotGamesLinux = {
    "firefox",         "firefox-esr",      "firefox-bin",     "chrome",           "google-chrome",
    "chromium",        "chromium-browser", "brave",           "brave-browser",    "opera",
    "vivaldi",         "vivaldi-bin",      "microsoft-edge",  "msedge",           "epiphany",
    "falkon",          "konqueror",        "librewolf",       "discord",          "discordptb",
    "discordcanary",   "vesktop",          "slack",           "telegram-desktop", "signal-desktop",
    "element-desktop", "teams-for-linux",  "skypeforlinux",   "zoom",             "mumble",
    "teamspeak3",      "ts3client_linux_amd64", "thunderbird", "soffice.bin",     "code",
    "obs",             "vlc",              "mpv",             "spotify",          "steamwebhelper",
};

using sample::normalize;

// The record of a sample header, the job's image facts still to be set.
OcrImageSample record_of(const SampleHeader& h) {
  OcrImageSample r;
  r.sample_id = h.sample_id;
  r.ocr_session_id = h.ocr_session_id;
  r.kind = h.kind;
  r.trigger = std::string(to_word(h.trigger));
  r.captured_at = h.captured_at;
  r.game_id = h.game_id;
  r.exe_name = h.exe_name;
  r.window_mode = h.window_mode;
  r.display = h.display;
  r.region_in_window = h.region_in_window;
  r.region_in_monitor = h.region_in_monitor;
  r.ocr_engine = h.ocr_engine;
  r.model_version = h.model_version;
  return r;
}

// Hands the finished sample to the buffer: declining to keep it is success.
std::optional<std::string> store(OcrSampleBuffer* buffer, const OcrImageSample& record,
                                 std::span<const std::uint8_t> bytes) {
  if (!buffer) return std::string("no sample buffer");
  auto stored = buffer->enqueue(record, bytes);
  if (!stored) return stored.error().message();
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- windows

std::string_view to_word(SampleTrigger trigger) noexcept {
  switch (trigger) {
    case SampleTrigger::LowConfidence: return "low_confidence";
    case SampleTrigger::WindowsFallback: return "windows_fallback";
    case SampleTrigger::HeavyFiltering: return "heavy_filtering";
    case SampleTrigger::Random: return "random";
    case SampleTrigger::Thumbnail: break;
  }
  return "thumbnail";
}

bool sampler::is_game_window(const ForegroundWindow& window) {
  if (window.game_id) return true;
  if (window.mode == ops::ForegroundMode::Windowed) return false;
  std::string exe = window.exe_name;
  std::ranges::transform(exe, exe.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return std::ranges::find(kNotGames, exe) == kNotGames.end() &&
         std::ranges::find(kNotGamesLinux, exe) == kNotGamesLinux.end();
}

SampleWindow SampleWindow::of(const ForegroundWindow& window) { return {window, sampler::is_game_window(window)}; }

SampleWindow SampleWindow::of(const WindowDescription& window) {
  ForegroundWindow w;
  w.exe_name = window.name;
  w.client = window.client;
  w.mode = window.mode == 0   ? ops::ForegroundMode::Exclusive
           : window.mode == 1 ? ops::ForegroundMode::Borderless
                              : ops::ForegroundMode::Windowed;
  // The capture source has already told whether this is a game's window.
  return {std::move(w), window.game};
}

// ---------------------------------------------------------------- OcrSampler

std::optional<OcrSampler> OcrSampler::start(std::string session_id, const ScreenRect& display, double scale_factor,
                                            const ScreenRect& chat_region, std::shared_ptr<OcrSampleBuffer> buffer) {
  if (!buffer || !buffer->enabled()) return std::nullopt;
  OcrSampler s;
  s.ocr_session_id = std::move(session_id);
  s.display = display;
  s.scale_factor = scale_factor;
  s.chat_region = chat_region;
  s.buffer = std::move(buffer);
  return s;
}

std::optional<SampleTrigger> OcrSampler::region_trigger(std::span<const TrackedLine> lines,
                                                        bool windows_engine) const {
  if (region_count > kMaxRegionCount) return std::nullopt;
  if (!under_daily_cap() || lines.empty()) return std::nullopt;
  if (windows_engine) return SampleTrigger::WindowsFallback;
  double sum = 0.0;
  std::size_t dropped = 0;
  for (const TrackedLine& l : lines) {
    if (std::isfinite(l.confidence)) sum += std::clamp(double{l.confidence}, 0.0, 1.0);
    if (l.fate && *l.fate != ops::DropReason::Duplicate) ++dropped;
  }
  if (sum / static_cast<double>(lines.size()) < kLowConfidence) return SampleTrigger::LowConfidence;
  if (lines.size() / 2.0 <= static_cast<double>(dropped)) return SampleTrigger::HeavyFiltering;
  const std::uint32_t n = draw ? draw() : random_draw();
  return n == 0 ? std::optional(SampleTrigger::Random) : std::nullopt;
}

SampleHeader OcrSampler::new_sample(std::string kind, SampleTrigger trigger, const SampleWindow& window,
                                    std::string_view engine, std::string_view model_version) const {
  SampleHeader h;
  h.sample_id = text::random_uuid_v4().value_or(std::string());
  h.ocr_session_id = ocr_session_id;
  h.kind = std::move(kind);
  h.trigger = trigger;
  h.captured_at = json::format_rfc3339(
      json::Timestamp{std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())});
  h.game_id = window.window.game_id;
  h.exe_name = window.window.exe_name;
  h.window_mode = ops::to_word(window.window.mode);
  h.display = SampleDisplayInfo{display.width, display.height, round_to(scale_factor, 3)};
  h.region_in_monitor = normalize(chat_region, display);
  h.ocr_engine = engine;
  h.model_version = model_version;
  return h;
}

std::optional<RegionJob> OcrSampler::region_job(SampleTrigger trigger, std::vector<TrackedLine> lines,
                                                const std::optional<SampleWindow>& window, std::string_view engine,
                                                std::string_view model_version) {
  if (!window || lines.empty() || !window->game) return std::nullopt;
  const std::uint64_t region = area(chat_region);
  if (region == 0) return std::nullopt;
  const ScreenRect& client = window->window.client;
  auto inside = geometry::intersect(chat_region, client);
  if (!inside || 2 * area(*inside) < region) return std::nullopt;
  if (!buffer || !buffer->try_reserve_daily()) return std::nullopt;
  ++region_count;
  RegionJob job;
  job.sample = new_sample("region", trigger, *window, engine, model_version);
  const double ww = std::max<double>(client.width, 1.0);
  const double wh = std::max<double>(client.height, 1.0);
  job.sample.region_in_window =
      NormRect{round_to(fraction((static_cast<double>(inside->x) - client.x) / ww), 4),
               round_to(fraction((static_cast<double>(inside->y) - client.y) / wh), 4), round_to(fraction(inside->width / ww), 4),
               round_to(fraction(inside->height / wh), 4)};
  job.lines = std::move(lines);
  job.buffer = buffer;
  job.chat_region = chat_region;
  job.window = client;
  return job;
}

std::optional<ThumbnailJob> OcrSampler::thumbnail_job(bool permission, const std::optional<SampleWindow>& window,
                                                      std::string_view engine, std::string_view model_version) {
  if (!window || !permission || thumbnail_taken || !under_daily_cap() || !window->game) return std::nullopt;
  const std::uint64_t region = area(chat_region);
  if (region == 0 || 2 * overlap_area(window->window.client, chat_region) < region) return std::nullopt;
  auto clip = geometry::intersect(window->window.client, display);
  if (!clip || clip->validate()) return std::nullopt;
  if (!buffer || !buffer->try_reserve_daily()) return std::nullopt;
  thumbnail_taken = true;
  ThumbnailJob job;
  job.sample = new_sample("window_thumb", SampleTrigger::Thumbnail, *window, engine, model_version);
  job.sample.region_in_monitor = normalize(*clip, display);
  job.buffer = buffer;
  job.clip = *clip;
  job.chat_region = chat_region;
  return job;
}

// ---------------------------------------------------------------- jobs

std::optional<std::string> RegionJob::run(RegionJob job, RgbImage image) {
  if (image.pixels.size() < std::size_t{image.width} * image.height * 3)
    return "region frame does not map onto the region";
  auto inside = geometry::intersect(job.chat_region, job.window);
  if (!inside) return "region outside the game window";
  if (*inside != job.chat_region) {
    const float sx = static_cast<float>(image.width) / static_cast<float>(std::max<std::uint32_t>(job.chat_region.width, 1));
    const float sy =
        static_cast<float>(image.height) / static_cast<float>(std::max<std::uint32_t>(job.chat_region.height, 1));
    if (sx <= 0 || sy <= 0 || std::fabs(sx / sy - 1.0F) > 0.02F) return "region frame does not map onto the region";
    const float left = sx * static_cast<float>(inside->x - job.chat_region.x);
    const float right = left + sx * static_cast<float>(inside->width);
    const float top = sy * static_cast<float>(inside->y - job.chat_region.y);
    const float bottom = top + sy * static_cast<float>(inside->height);
    // Only lines wholly inside the game window (2 pixels of slack) stay.
    std::erase_if(job.lines, [&](const TrackedLine& l) {
      if (!l.quad) return true;
      float x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
      for (const auto& [x, y] : *l.quad) {
        if (!std::isfinite(x) || !std::isfinite(y)) return true;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
      return x0 < left - 2 || x1 > right + 2 || y0 < top - 2 || y1 > bottom + 2;
    });
    // What lies outside the game window is not the game's: black it out.
    for (std::uint32_t r = 0; r < image.height; ++r) {
      const float cy = static_cast<float>(r) + 0.5F;
      const bool row_in = cy >= top && cy <= bottom;
      std::uint8_t* row = image.pixels.data() + std::size_t{r} * image.width * 3;
      for (std::uint32_t c = 0; c < image.width; ++c) {
        const float cx = static_cast<float>(c) + 0.5F;
        if (!row_in || cx < left || cx > right) row[c * 3] = row[c * 3 + 1] = row[c * 3 + 2] = 0;
      }
    }
    if (job.lines.empty()) return "no line inside the game window";
  }
  if (auto redacted = sample::redact_speakers(image, job.lines); !redacted) return redacted.error();
  auto png = sample::encode_region(image);
  if (!png) return png.error();
  OcrImageSample record = record_of(job.sample);
  record.image_format = "png";
  record.width = png->width;
  record.height = png->height;
  record.source_width = image.width;
  record.source_height = image.height;
  record.lines = sample::sample_lines(job.lines, png->scale);
  return store(job.buffer.get(), record, png->png);
}

std::optional<std::string> ThumbnailJob::run(ThumbnailJob job, RgbImage image) {
  auto visible = sample::redact_window(image, job.clip, job.chat_region);
  if (!visible) return visible.error();
  if (*visible < 0.25F) return "thumbnail would be mostly redaction";
  auto jpeg = sample::encode_thumbnail(image);
  if (!jpeg) return jpeg.error();
  OcrImageSample record = record_of(job.sample);
  record.image_format = "jpeg";
  record.width = jpeg->width;
  record.height = jpeg->height;
  record.source_width = image.width;
  record.source_height = image.height;
  return store(job.buffer.get(), record, jpeg->jpeg);
}

}  // namespace kavrel::client::screen_capture
