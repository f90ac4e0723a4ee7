/*
 * Holds the display language and the usage record in memory, mirrors them to a JSON file, and
 * separately works out which language a text is translated into. load reads the file,
 * set_display_language updates both in-memory copies and writes it, and the destructor writes it a
 * last time. change_lock_ is taken first and covers a whole change including the write, while
 * display_lock_ and usage_lock_ guard one value each and are not held together. resolve_target
 * depends on its inputs alone.
 */
#include "engine/pipeline/language/language_tracker.h"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/json/record.h"
#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "engine/zh_script/zh_script.h"
#include "platform/paths/paths.h"

template <>
struct kavrel::json::Describe<kavrel::pipeline::language::LanguageStats> {
  using T = kavrel::pipeline::language::LanguageStats;
  static constexpr std::string_view name = "LanguageStats";
  static constexpr auto fields =
      std::tuple{field("detection_count", &T::detection_count), field("audio_duration_secs", &T::audio_duration_secs),
                 field("last_used", &T::last_used)};
};
KAVREL_JSON_DEFINE(kavrel::pipeline::language::LanguageStats);

template <>
struct kavrel::json::Describe<kavrel::pipeline::language::LanguageUsageData> {
  using T = kavrel::pipeline::language::LanguageUsageData;
  static constexpr std::string_view name = "LanguageUsageData";
  // These strings are the keys of the stored file, so changing one changes the file format. Only
  // display_language declares a default.
  static constexpr auto fields =
      std::tuple{field("languages", &T::languages), field("version", &T::version),
                 field("display_language", &T::display_language).defaulted("zh")};
};
KAVREL_JSON_DEFINE(kavrel::pipeline::language::LanguageUsageData);

namespace kavrel::pipeline::language {
namespace {

// The file is a few hundred bytes; anything this large is not ours.
constexpr std::size_t kMaxUsageFileBytes = std::size_t{1} << 20;

// A missing, unreadable or oversized file, bad JSON and a record that does not fit all give
// nothing, and load then keeps the tracker's initial values.
std::optional<LanguageUsageData> read_usage_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = fs::read_file(path, kMaxUsageFileBytes);
  if (!text) return std::nullopt;
  // A key given twice anywhere, in the statistics map too, makes the file unreadable.
  auto value = json::parse(*text, json::ReadOptions{.refuse_duplicate_keys = true});
  if (!value) return std::nullopt;
  auto data = json::from_value<LanguageUsageData>(*value);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

std::string usage_file_text(const LanguageUsageData& data) {
  // The record writer keeps the declared key order and writes non-finite numbers as null;
  // the ordered reader keeps that order through the indentation.
  auto compact = json::to_text(data);
  if (!compact) return "{}";
  return nlohmann::ordered_json::parse(*compact).dump(2);
}

std::filesystem::path usage_file_path(const platform::PathEnv& env) {
  auto paths = platform::resolve_paths(env);
  // When the platform's directories cannot be resolved, the file goes under the current working
  // directory.
  if (!paths) return std::filesystem::path(".") / "kavrel" / "language_usage.json";
  return paths->data_dir / "language_usage.json";
}

std::shared_ptr<LanguageTracker> LanguageTracker::load(std::optional<std::filesystem::path> store) {
  std::shared_ptr<LanguageTracker> tracker(new LanguageTracker(std::move(store)));
  // Without a store the tracker lives in memory only, and write_file returns early as well.
  if (!tracker->store_) return tracker;
  auto data = read_usage_file(*tracker->store_);
  if (!data) return tracker;
  if (!data->display_language.empty()) {
    tracker->display_ = data->display_language;
    log::info("Loaded display language from persistence: {}", data->display_language);
  }
  // Moved only after the display language has been read and logged, because the move leaves data's
  // strings unspecified.
  tracker->usage_ = std::move(*data);
  log::info("Loaded language usage data from {}", tracker->store_->string());
  return tracker;
}

std::shared_ptr<LanguageTracker> LanguageTracker::for_new_pipeline(std::optional<std::filesystem::path> store) {
  auto tracker = load(std::move(store));
  // Replaces the display language just loaded and writes that to the file; the loaded usage counts
  // stay.
  tracker->set_display_language("en");
  return tracker;
}

LanguageTracker::~LanguageTracker() { persist(); }

std::string LanguageTracker::display_language() const {
  std::shared_lock r(display_lock_);
  return display_;
}

LanguageUsageData LanguageTracker::usage() const {
  std::shared_lock r(usage_lock_);
  return usage_;
}

void LanguageTracker::set_display_language(std::string_view code) {
  {
    // One change at a time, so the live value, the stored value and the file agree.
    std::lock_guard change(change_lock_);
    {
      // The two locks are taken in turn, so a reader may briefly see the new display_ beside the
      // old usage_. change_lock_ keeps other writers out until the file is written.
      std::unique_lock w(display_lock_);
      display_ = code;
    }
    {
      std::unique_lock w(usage_lock_);
      usage_.display_language = code;
    }
    write_file();
  }
  log::info("Display language set to: {}", code);
}

void LanguageTracker::persist() const {
  std::lock_guard change(change_lock_);
  write_file();
}

// The caller must hold change_lock_; otherwise two writers could finish out of order and leave the
// older text in the file.
void LanguageTracker::write_file() const {
  if (!store_) return;
  std::string text;
  {
    // Only the text is built under the lock, so a slow disk does not hold up usage_lock_.
    std::shared_lock r(usage_lock_);
    text = usage_file_text(usage_);
  }
  auto written = fs::write_json_atomic(*store_, text);
  if (!written) log::warn("Failed to persist language usage data: {}", written.error().message());
}

std::string resolve_target(const TargetInputs& in) {
  const auto& list = in.recognition_languages;
  if (!list.empty() && in.conversation_mode) {
    // Swapping needs exactly two languages; with one, or three and more, the target is the native
    // language.
    if (list.size() != 2) return std::string(in.native);
    if (in.detected) {
      // With the pair en and ko, a detected en-US gives ko and a detected ko gives en, spelled as
      // in the list.
      if (lang::same_primary_subtag(*in.detected, list[0])) return list[1];
      if (lang::same_primary_subtag(*in.detected, list[1])) return list[0];
    }
    const bool desktop_in_pair =
        lang::same_primary_subtag(in.desktop, list[0]) || lang::same_primary_subtag(in.desktop, list[1]);
    // Reached with a detected language only when it matches neither entry of the pair, so there is
    // no other side to choose.
    if (!desktop_in_pair || in.detected) return std::string(in.native);
    // The desktop language is one of the pair and nothing was detected: the plain rule decides.
  }
  // Only microphone speech in conversation mode goes to the desktop language, and an empty or
  // "auto" setting names no language to translate into.
  if (!in.conversation_mode || !in.from_microphone || in.desktop.empty() || lang::codes_equal(in.desktop, "auto")) {
    return std::string(in.native);
  }
  const auto primary = lang::primary_subtag(in.desktop);
  // With desktop_traditional set, zh and zh-CN both become zh-Hant; without it the configured code
  // is returned unchanged.
  if (primary && lang::codes_equal(*primary, "zh") && in.desktop_traditional) return "zh-Hant";
  return std::string(in.desktop);
}

bool desktop_stored_traditional() noexcept { return zh_script::side_is_traditional(1); }

}  // namespace kavrel::pipeline::language
