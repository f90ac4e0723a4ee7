#include "client/records/chat_ocr_settings.h"

#include <system_error>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/fs/set_aside.h"
#include "core/json/record.h"
#include "core/log/log.h"

using namespace kavrel::client;

template <>
struct kavrel::json::Describe<SavedChatOcr> {
  using T = SavedChatOcr;
  static constexpr std::string_view name = "SavedChatOcr";
  static constexpr auto fields = std::tuple{
      field("config", &T::config),
      field("monitor", &T::monitor),
  };
};
KAVREL_JSON_DEFINE(SavedChatOcr);

namespace kavrel::client {

namespace {

// A saved settings file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

}  // namespace

std::expected<std::optional<SavedChatOcr>, std::string> load_saved_chat_ocr(const std::filesystem::path& file) {
  auto text = fs::read_file(file, kMaxBytes);
  if (!text) {
    if (text.error().code == fs::FsErrc::not_found) return std::optional<SavedChatOcr>{};
    return std::unexpected(text.error().message());
  }
  auto saved = json::from_text<SavedChatOcr>(*text);
  if (!saved) return std::unexpected("Saved chat OCR settings: " + saved.error().text());
  return std::optional<SavedChatOcr>(std::move(*saved));
}

std::expected<ChatOcrRead, std::string> load_saved_chat_ocr_or_keep_aside(const std::filesystem::path& file) {
  auto text = fs::read_file(file, kMaxBytes);
  if (!text) {
    if (text.error().code == fs::FsErrc::not_found) return ChatOcrRead{};
    return std::unexpected(text.error().message());
  }
  auto saved = json::from_text<SavedChatOcr>(*text);
  if (saved) return ChatOcrRead{std::move(*saved), std::nullopt};
  const std::string why = "Saved chat OCR settings: " + saved.error().text();
  auto aside = fs::set_aside(file);
  if (!aside) {
    KLOG_WARN("[Auto OCR] {:?} could not be read ({}) and could not be kept aside: {}", file.string(), why,
              aside.error().message());
    return std::unexpected(why);
  }
  KLOG_WARN("[Auto OCR] {:?} could not be read ({}); kept aside as {:?}; screen translation starts from its defaults",
            file.string(), why, aside->string());
  return ChatOcrRead{std::nullopt, std::move(*aside)};
}

std::expected<void, std::string> save_saved_chat_ocr(const std::filesystem::path& file, const SavedChatOcr& saved) {
  auto text = json::to_text(saved);
  if (!text) return std::unexpected(text.error().text());

  std::error_code ec;
  const bool present = std::filesystem::exists(std::filesystem::symlink_status(file, ec));
  if (present) {
    auto old = load_saved_chat_ocr(file);
    if (!old) {
      auto aside = fs::set_aside(file);
      if (!aside) return std::unexpected("cannot keep the unreadable " + file.filename().string() +
                                         " aside: " + aside.error().message());
      KLOG_WARN("[Auto OCR] {:?} was unreadable ({}); kept as {:?}", file.string(), old.error(), aside->string());
    }
  }
  auto written = fs::write_json_atomic(file, *text);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace kavrel::client
