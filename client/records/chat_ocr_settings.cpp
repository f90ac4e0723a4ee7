#include "client/records/chat_ocr_settings.h"

#include "core/json/record.h"

using namespace kavrel::client;

template <>
struct kavrel::json::Describe<ChatOcrSettings> {
  using T = ChatOcrSettings;
  static constexpr std::string_view name = "ChatOcrSettings";
  static constexpr auto fields = std::tuple{
      field("config", &T::config),
      field("monitor", &T::monitor),
  };
};
KAVREL_JSON_DEFINE(ChatOcrSettings);
