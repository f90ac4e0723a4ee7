#include "client/records/streaming_prefs.h"

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::client::StreamingPrefs> {
  using T = kavrel::client::StreamingPrefs;
  static constexpr std::string_view name = "StreamingPrefs";
  static constexpr auto fields = std::tuple{
      field("enabled", &T::enabled),
      field("token", &T::token).secret(),
      field("port", &T::port),
  };
};
KAVREL_JSON_DEFINE(kavrel::client::StreamingPrefs);
