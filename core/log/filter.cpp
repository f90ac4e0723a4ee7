/*
 * Turns filter text into a default level plus per-tag levels and publishes it for logging threads.
 * parse_filter only builds a value; set_filter copies it, stores the pointer that tag_allows
 * reads, and stores an overall maximum cut by the ceiling. Levels are ordered numbers from off (0)
 * to trace (5), so a line passes when its level is not above the allowed one.
 */
#include "core/log/filter.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace kavrel::log {
namespace {

// The position of a word is its Level value, used by level_name and parse_level in opposite
// directions, so the order must match the enum.
constexpr char kLevelWords[][6] = {"off", "error", "warn", "info", "debug", "trace"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_tag_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '/';
}

// The installed filter. Filters are immutable once published and never freed
// (they change a handful of times per process), so readers need no lock.
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<std::uint8_t> g_ceiling{static_cast<std::uint8_t>(Level::trace)};

}  // namespace

namespace detail {

std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::info)};

bool tag_allows(Level level, std::string_view tag) noexcept {
  const Filter* f = g_filter.load(std::memory_order_acquire);
  // Before the first set_filter, info and more severe lines pass.
  if (f == nullptr) return level <= Level::info;
  return level <= f->level_for(tag);
}

}  // namespace detail

std::string_view level_name(Level level) noexcept {
  auto i = static_cast<std::size_t>(level);
  return i < std::size(kLevelWords) ? std::string_view(kLevelWords[i]) : std::string_view("?");
}

Level Filter::level_for(std::string_view tag) const noexcept {
  if (!tag.empty()) {
    for (const auto& [target, level] : targets)
      if (iequals(target, tag)) return level;
  }
  return default_level;
}

Level Filter::max_level() const noexcept {
  Level m = default_level;
  // With "info,TTS=debug" this gives debug; the default alone would make the overall maximum too
  // low for the tagged lines.
  for (const auto& t : targets) m = std::max(m, t.second);
  return m;
}

std::expected<Level, std::string> parse_level(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kLevelWords); ++i)
    if (iequals(word, kLevelWords[i])) return static_cast<Level>(i);
  return std::unexpected("unknown level \"" + std::string(word) + "\"");
}

std::expected<Filter, std::string> parse_filter(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      any = true;
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::unexpected(level.error());
        filter.default_level = *level;
      } else {
        std::string_view target = trim(item.substr(0, eq));
        std::string_view word = trim(item.substr(eq + 1));
        if (target.empty()) return std::unexpected("missing target before \"=\" in \"" + std::string(item) + "\"");
        if (!std::all_of(target.begin(), target.end(), is_tag_char))
          return std::unexpected("invalid target \"" + std::string(target) + "\"");
        auto level = parse_level(word);
        if (!level) return std::unexpected(level.error());
        auto same = [&](const auto& t) { return iequals(t.first, target); };
        // Keeps one entry per target, so level_for can stop at its first match:
        // "TTS=debug,tts=warn" leaves TTS at warn.
        if (auto it = std::find_if(filter.targets.begin(), filter.targets.end(), same); it != filter.targets.end())
          it->second = *level;
        else
          filter.targets.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text such as " , " has no item and is an error, not a default filter.
  if (!any) return std::unexpected("no directives");
  return filter;
}

void set_ceiling(Level ceiling) noexcept { g_ceiling.store(static_cast<std::uint8_t>(ceiling)); }

void set_filter(const Filter& filter) {
  static std::mutex retired_mutex;
  // A reader may still hold the pointer it loaded, so a replaced filter must stay alive. The list
  // is never destroyed either, so threads logging during process exit still find the filter.
  static auto* retired = new std::vector<std::unique_ptr<Filter>>();
  auto next = std::make_unique<Filter>(filter);
  std::lock_guard lock(retired_mutex);
  // Release pairs with the acquire load in tag_allows, so a reader that sees the pointer sees the
  // finished filter.
  g_filter.store(next.get(), std::memory_order_release);
  // Filter debug (4) with ceiling info (3) gives 3. The lock keeps two callers from mixing one's
  // filter with the other's maximum.
  auto allowed = std::min(static_cast<std::uint8_t>(next->max_level()), g_ceiling.load());
  detail::g_max_level.store(allowed, std::memory_order_relaxed);
  retired->push_back(std::move(next));
}

}  // namespace kavrel::log
