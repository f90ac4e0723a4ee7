#include "client/updater/distribution.h"

#include <sys/stat.h>

#include <atomic>
#include <charconv>

#include "core/fs/read_file.h"
#include "core/log/log.h"

namespace kavrel::client::updater {

namespace {

constexpr std::uint32_t kFallbackAppId = 480;
constexpr const char* kSteamAppIdFile = "steam_appid.txt";

// Unset, or 1 + the Distribution's value.
std::atomic<int> g_distribution{0};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Distribution detect_distribution(const std::filesystem::path& dir) {
  const auto file = dir / kSteamAppIdFile;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Distribution::Standalone;
  KLOG_WARN("steam_appid.txt detected next to executable — disabling self-hosted updater so Steam can manage "
            "version state.");
  return Distribution::SteamSideloaded;
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

void set_distribution(Distribution distribution) {
  int unset = 0;
  g_distribution.compare_exchange_strong(unset, 1 + static_cast<int>(distribution), std::memory_order_acq_rel);
}

Distribution distribution() noexcept {
  const int v = g_distribution.load(std::memory_order_acquire);
  return v == 0 ? Distribution::Standalone : static_cast<Distribution>(v - 1);
}

bool managed_by_steam(Distribution distribution) noexcept { return distribution != Distribution::Standalone; }

void log_startup_decision(Distribution distribution, Channel channel) {
  switch (distribution) {
    case Distribution::SteamSideloaded:
      KLOG_WARN("Auto-updater disabled: distribution=steam-sideloaded (steam_appid.txt detected — letting Steam own "
                "version management)");
      break;
    case Distribution::Steam: KLOG_INFO("Auto-updater disabled: distribution=steam (Steam manages updates)"); break;
    case Distribution::Standalone:
      KLOG_INFO("Auto-updater ready: distribution=standalone channel={}", channel_text(channel));
      break;
  }
}

std::uint32_t steam_app_id_in(const std::filesystem::path& dir) {
  auto text = fs::read_file(dir / kSteamAppIdFile, 4096);
  if (!text) return kFallbackAppId;
  std::string_view s(*text);
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return kFallbackAppId;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return kFallbackAppId;
  return value;
}

std::uint32_t steam_app_id() {
  const auto dir = executable_dir();
  if (dir.empty()) return kFallbackAppId;
  return steam_app_id_in(dir);
}

}  // namespace kavrel::client::updater
